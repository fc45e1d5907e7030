// Page calls into the host's HTTP service for the benchmarks: one service, its URL scope, and a call that
// waits for the answer (and ends the run when the call fails).
#pragma once
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include <glib.h>

#include "host/services/http_service.h"

namespace bench {

inline host::HttpService service;
inline host::CallScopes scopes;

inline host::Json call(const std::string& op, host::Json args) {
  std::promise<std::pair<bool, host::Json>> done;
  auto fut = done.get_future();
  host::Invoke inv;
  inv.cmd = "plugin:http|" + op;
  inv.args = std::move(args);
  inv.responder = std::make_shared<host::Responder>(
      [&done](bool ok, const host::Json& v) { done.set_value({ok, v}); });
  service.handle(op, inv, scopes);
  inv.responder.reset();
  auto [ok, value] = fut.get();
  if (!ok) {
    std::fprintf(stderr, "%s failed: %s\n", op.c_str(), value.dump().c_str());
    std::exit(1);
  }
  return value;
}

// Starts the service in a throwaway data folder, with every host under the origin's domain in scope.
inline std::string start(const std::string& origin) {
  char tmpl[] = "/tmp/zavri-bench-XXXXXX";
  std::string data_dir = mkdtemp(tmpl);
  if (auto err = service.start_with(data_dir)) {
    std::fprintf(stderr, "start failed: %s\n", err->c_str());
    std::exit(1);
  }
  scopes.command.allow.push_back(host::Json{{"url", origin.substr(0, origin.find("://") + 3) + "*." +
                                                        origin.substr(origin.find('.') + 1) + "/*"}});
  return data_dir;
}

}  // namespace bench
