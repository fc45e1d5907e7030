// Round trip of one translation request through the host's HTTP service, as the page makes it:
// fetch -> fetch_send -> fetch_read_body until done, against the local test back-end over HTTPS.
// Prints the median and spread in milliseconds. Usage: http_lookup <origin> [requests]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "http_call.h"

using bench::call;
using host::Json;

namespace {

std::string b64(const std::string& s) {
  gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
  std::string out(e);
  g_free(e);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <https origin of the test back-end> [requests]\n", argv[0]);
    return 2;
  }
  const std::string origin = argv[1];
  const int n = argc > 2 ? std::atoi(argv[2]) : 50;
  const std::string data_dir = bench::start(origin);
  const std::string url = origin + "/functions/v1/translate";
  const std::string body =
      Json{{"text", "The quick brown fox"}, {"target", "Simplified Chinese"}, {"clientDate", "2025-01-01"}}
          .dump();
  const Json headers = Json::array({Json::array({"content-type", "application/json"})});

  std::vector<double> ms;
  for (int i = 0; i < n + 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    Json rid = call("fetch", {{"clientConfig",
                               {{"method", "POST"}, {"url", url}, {"headers", headers}, {"data", b64(body)}}}});
    Json head = call("fetch_send", {{"rid", rid}});
    while (!call("fetch_read_body", {{"rid", head["rid"]}})["done"].get<bool>()) {
    }
    auto t1 = std::chrono::steady_clock::now();
    if (i >= 5) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  bench::service.stop_now();
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
  std::printf("translation request round trip through the host HTTP service (%d requests, HTTPS, "
              "connections kept between requests): median %.2f ms, p90 %.2f ms, min %.2f ms, max %.2f ms\n",
              n, at(0.5), at(0.9), ms.front(), ms.back());
  std::string rm = "rm -rf " + data_dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
