/*
 * Builds the host's argument error texts and pulls named arguments out of an invocation. Each
 * getter either returns the value or has already rejected the call, so a caller only needs to
 * return on an empty result. path_arg builds on string_arg, which builds on require_arg, and the
 * rejection is made once, by the step that failed.
 */
#include "host/services/service_args.h"

#include "platform/files.h"

namespace host {

std::string invalid_type(const Json& found, std::string_view expected) {
  std::string what;
  switch (found.type()) {
    case Json::value_t::null: what = "null"; break;
    // Example: true checked against "a string" gives "invalid type: boolean `true`, expected a
    // string"; strings are shown through dump(), so with their quotes.
    case Json::value_t::boolean: what = std::string("boolean `") + (found.get<bool>() ? "true" : "false") + "`"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: what = "integer `" + found.dump() + "`"; break;
    case Json::value_t::number_float: what = "floating point `" + found.dump() + "`"; break;
    case Json::value_t::string: what = "string " + found.dump(); break;
    case Json::value_t::array: what = "sequence"; break;
    case Json::value_t::object: what = "map"; break;
    default: what = "value"; break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view text) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(text);
}

const Json* require_arg(Invoke& call, std::string_view command, std::string_view key) {
  std::string text;
  // A bytes payload carries no keys, so it is refused before args are looked at; args that are not
  // an object count as missing the key.
  if (call.bytes_payload) {
    text = "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
  } else if (call.args.is_object()) {
    auto it = call.args.find(std::string(key));
    // The pointer points into call.args and stays valid only while those args are left unchanged.
    if (it != call.args.end()) return &*it;
    text = "command " + std::string(command) + " missing required key " + std::string(key);
  } else {
    text = "command " + std::string(command) + " missing required key " + std::string(key);
  }
  call.responder->reject(invalid_args(key, command, text));
  return nullptr;
}

std::optional<std::string> string_arg(Invoke& call, std::string_view command, std::string_view key) {
  const Json* v = require_arg(call, command, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    call.responder->reject(invalid_args(key, command, invalid_type(*v, "a string")));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::string> path_arg(Invoke& call, std::string_view command, std::string_view key) {
  std::optional<std::string> path = string_arg(call, command, key);
  if (path && platform::has_nul(*path)) {
    call.responder->reject(platform::kNulInPath);
    return std::nullopt;
  }
  return path;
}

}  // namespace host
