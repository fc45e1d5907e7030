/*
 * Gives host tests real HTTPS peers. test_certs makes one temporary CA directory per process with
 * testtls.py and exports its ca.pem as CURL_CA_BUNDLE. TestServer forks a Python server script
 * pointed at that directory and reads the port the script reports. SilentListener accepts loopback
 * connections on a background thread and never writes to them. Both classes are non-copyable and
 * stop their process or thread in the destructor.
 */
#pragma once
// Starts one of the local HTTPS test servers of tests/servers/ on a free port and trusts its CA.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

inline std::string servers_dir() { return std::string(ZAVRI_SOURCE_DIR) + "/tests/servers"; }

// One throwaway CA and server certificate per test process; CURL_CA_BUNDLE points at the CA.
inline const std::string& test_certs() {
  // Built on the first call only; a static local's initialiser is thread-safe, so concurrent first
  // calls still run the script a single time.
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zavri-certs-XXXXXX";
    std::string d = mkdtemp(tmpl);
    std::string cmd = "/usr/bin/python3 " + servers_dir() + "/testtls.py " + d + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not make the test certificates";
    setenv("CURL_CA_BUNDLE", (d + "/ca.pem").c_str(), 1);
    return d;
  }();
  // Destroyed at process exit, which removes the certificate directory; it holds its own copy of
  // the path.
  static const struct Remover {
    std::string path;
    ~Remover() { std::filesystem::remove_all(path); }
  } remover{dir};
  return dir;
}

class TestServer {
 public:
  TestServer(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", servers_dir() + "/" + script, "--certs",
                                     test_certs()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int fds[2];
    // If the pipe fails, pid_ stays -1 and port_ stays 0, so the destructor kills nothing and
    // port() reports 0.
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child's stdout becomes the pipe's write end, so the script's first printed line
      // reaches the parent; exit status 127 marks a failed execv.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {0};
    // Blocks until the server prints its first line, expected as for example "PORT 43117"; any
    // other first line, or EOF, leaves port_ at 0.
    if (out && fgets(line, sizeof line, out)) std::sscanf(line, "PORT %d", &port_);
    if (out) fclose(out);
    if (port_ == 0) ADD_FAILURE() << "test server " << script << " did not start";
  }
  ~TestServer() {
    if (pid_ > 0) {
      // SIGTERM and then waitpid, so the child is reaped before the test ends.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  int port() const { return port_; }
  std::string origin(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback port that accepts connections, counts them and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in addr lets the kernel pick a free port; getsockname then writes the chosen one back
    // into the same addr.
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "could not listen";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // closed
        // Accepted sockets stay open and are never read or written, so each client sees a
        // connection that stays silent until the destructor closes it.
        std::lock_guard lock(mu_);
        held_.push_back(c);
        ++accepted_;
      }
    });
  }
  ~SilentListener() {
    // shutdown makes the accept4 blocked in the thread fail so the thread returns and can be
    // joined; held_ is read only after join, so it needs no lock.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_) close(c);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace testing_support
