#include "host/router.h"

#include "host/services/service_args.h"

namespace host {

namespace {
Route refuse(std::string text) {
  Route r;
  r.kind = Route::Kind::Refused;
  r.error = std::move(text);
  return r;
}

std::string not_allowed(std::string_view cmd) { return "Command " + std::string(cmd) + " not allowed by ACL"; }

constexpr std::string_view kMalformed = "malformed command message";
}  // namespace

std::variant<PageMessage, std::string> parse_page_message(std::string_view text) {
  std::string error;
  auto parsed = parse_json(text, &error);
  if (!parsed) return std::string(kMalformed) + ": " + error;
  if (!parsed->is_object()) return std::string(kMalformed) + ": " + invalid_type(*parsed, "a map");
  const Json& message = *parsed;
  auto field_error = [](std::string_view key, const Json& found, std::string_view expected) {
    return std::string(kMalformed) + ": `" + std::string(key) + "`: " + invalid_type(found, expected);
  };
  PageMessage out;
  auto cmd = message.find("cmd");
  if (cmd == message.end()) return std::string(kMalformed) + ": missing `cmd`";
  if (!cmd->is_string()) return field_error("cmd", *cmd, "a string");
  out.cmd = cmd->get<std::string>();
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_boolean()) return field_error("bytes", *bytes, "a boolean");
    out.bytes_payload = bytes->get<bool>();
  }
  // Arguments that are not an object name no key: a command that needs one reports it missing, and
  // one that needs none answers as usual.
  if (auto args = message.find("args"); args != message.end() && args->is_object() && !out.bytes_payload)
    out.args = std::move(*args);
  return out;
}

Origin origin_of_url(std::string_view url) {
  constexpr std::string_view own = "zavri://localhost/";
  return url.substr(0, own.size()) == own ? Origin::Local : Origin::Remote;
}

Route route_call(std::string_view cmd, const Caller& caller, const Authority& authority,
                 const std::function<bool(std::string_view)>& service_known) {
  // A frame inside the page may hold anyone's content; only the top frame speaks for the window.
  if (!caller.top_frame) return refuse(not_allowed(cmd));
  constexpr std::string_view prefix = "plugin:";
  if (cmd.substr(0, prefix.size()) == prefix) {
    std::string_view rest = cmd.substr(prefix.size());
    auto bar = rest.find('|');
    std::string_view service = rest.substr(0, bar);
    std::string_view op = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    if (!service_known(service)) return refuse("plugin " + std::string(service) + " not found");
    auto scopes = authority.check(cmd, caller);
    if (!scopes) return refuse(not_allowed(cmd));
    Route r;
    r.kind = Route::Kind::Service;
    r.service = std::string(service);
    r.op = std::string(op);
    r.scopes = std::move(*scopes);
    return r;
  }
  // The program's own commands bypass the permission table, so they are kept to its own page.
  if (caller.window_label != "main" || caller.origin != Origin::Local) return refuse(not_allowed(cmd));
  Route r;
  r.kind = Route::Kind::Command;
  return r;
}

}  // namespace host
