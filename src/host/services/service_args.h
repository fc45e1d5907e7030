#pragma once
// Decoding of a service operation's named arguments, with the host's error texts.
#include <optional>
#include <string>
#include <string_view>

#include "host/invoke.h"

namespace host {

// "invalid type: <what was found>, expected <expected>"
std::string invalid_type(const Json& found, std::string_view expected);

// "invalid args `<key>` for command `<command>`: <text>"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view text);

// The named argument, or nullptr after rejecting the call (bytes payload, or the key is missing).
const Json* require_arg(Invoke& call, std::string_view command, std::string_view key);

// A string argument, or nullopt after rejecting the call with the decoding error.
std::optional<std::string> string_arg(Invoke& call, std::string_view command, std::string_view key);

// A string argument that names a file, or nullopt after rejecting the call: the decoding error, or
// a refusal of a path with a NUL character, which would name another file than the one given.
std::optional<std::string> path_arg(Invoke& call, std::string_view command, std::string_view key);

}  // namespace host
