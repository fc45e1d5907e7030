// Memory of the host when the page gets error answers with large bodies that it does not read, as a
// translation pass does for a non-2xx status. Each look-up: fetch -> fetch_send of an answer with status
// 500 and a 5 MB body; then the page either leaves the body alone ("unread") or tells the host to drop
// it ("cancel"). Prints the process's resident memory before and after.
// Usage: http_unread_bodies <origin> <unread|cancel> [look-ups]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "http_call.h"

using bench::call;
using host::Json;

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <https origin of the test back-end> <unread|cancel> [look-ups]\n", argv[0]);
    return 2;
  }
  const std::string origin = argv[1];
  const bool cancel = std::string(argv[2]) == "cancel";
  const int n = argc > 3 ? std::atoi(argv[3]) : 50;
  const std::string data_dir = bench::start(origin);
  const std::string url = origin + "/big?status=500&bytes=" + std::to_string(5 << 20);

  const long before = rss_kib();
  for (int i = 0; i < n; ++i) {
    Json rid = call("fetch", {{"clientConfig", {{"method", "POST"}, {"url", url}, {"headers", Json::array()}}}});
    Json head = call("fetch_send", {{"rid", rid}});
    if (cancel) call("fetch_cancel_body", {{"rid", head["rid"]}});
  }
  // Whatever the host still takes in arrives within moments on loopback.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long after = rss_kib();
  std::printf("%d look-ups answered 500 with a 5 MB body, page %s: resident memory %.1f MB before, "
              "%.1f MB after (+%.1f MB)\n",
              n, cancel ? "drops the body" : "leaves the body unread", before / 1024.0, after / 1024.0,
              (after - before) / 1024.0);
  std::string rm = "rm -rf " + data_dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
