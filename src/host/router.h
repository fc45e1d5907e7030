#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "host/authority.h"
#include "host/invoke.h"

namespace host {

// Refuses every service operation.
class DenyAll final : public Authority {
 public:
  std::optional<CallScopes> check(std::string_view, const Caller&) const override { return std::nullopt; }
};

// One command message of the page, type-checked: {"cmd": string, "args"?: any, "bytes"?: boolean}.
// Only an object in `args` names arguments; anything else there names none.
struct PageMessage {
  std::string cmd;
  Json args = Json::object();
  bool bytes_payload = false;
};

// Reads a command message as the page sent it (JSON text). On failure, the text the call fails with.
std::variant<PageMessage, std::string> parse_page_message(std::string_view text);

// Local when the URL is one of the program's own pages (served from the embedded page assets).
Origin origin_of_url(std::string_view url);

// Where one page call goes, decided before anything runs.
struct Route {
  enum class Kind { Service, Command, Refused } kind = Kind::Refused;
  std::string service;  // Service: the service's name
  std::string op;       // Service: the operation's name
  CallScopes scopes;    // Service: the scopes the operation applies
  std::string error;    // Refused: the text the call fails with
};

// Calls from anything but the top frame are refused. "plugin:<svc>|<op>" goes to a known service when
// the authority allows it; any other name is one of the program's own commands, accepted only from the
// window "main" showing the program's own page.
Route route_call(std::string_view cmd, const Caller& caller, const Authority& authority,
                 const std::function<bool(std::string_view)>& service_known);

}  // namespace host
