#include "host/router.h"

namespace host {

namespace {
Route refuse(std::string text) {
  Route r;
  r.kind = Route::Kind::Refused;
  r.error = std::move(text);
  return r;
}
}  // namespace

Route route_call(std::string_view cmd, const Caller& caller, const Authority& authority,
                 const std::function<bool(std::string_view)>& service_known) {
  constexpr std::string_view prefix = "plugin:";
  if (cmd.substr(0, prefix.size()) == prefix) {
    std::string_view rest = cmd.substr(prefix.size());
    auto bar = rest.find('|');
    std::string_view service = rest.substr(0, bar);
    std::string_view op = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    if (!service_known(service)) return refuse("plugin " + std::string(service) + " not found");
    auto scopes = authority.check(cmd, caller);
    if (!scopes) return refuse("Command " + std::string(cmd) + " not allowed by ACL");
    Route r;
    r.kind = Route::Kind::Service;
    r.service = std::string(service);
    r.op = std::string(op);
    r.scopes = std::move(*scopes);
    return r;
  }
  // The program's own commands bypass the permission table, so they are kept to its own page.
  if (caller.window_label != "main" || caller.origin != Origin::Local)
    return refuse("Command " + std::string(cmd) + " not allowed by ACL");
  Route r;
  r.kind = Route::Kind::Command;
  return r;
}

}  // namespace host
