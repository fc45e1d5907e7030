#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace host {
using Json = nlohmann::json;

// Nesting allowed in JSON from outside the program. Copying, comparing and writing a value recurse once
// per level, so deeper input would let a page or a server overflow the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses JSON that comes from outside (a page, a server). nullopt when the text is not JSON or nests
// deeper than max_depth; *error then says which.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr,
                               std::size_t max_depth = kMaxJsonDepth);

}  // namespace host
