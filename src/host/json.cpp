#include "host/json.h"

namespace host {

namespace {
// The deepest nesting of arrays and objects in the text, stopping once it passes `limit`. Brackets
// inside strings do not count; for text that is not JSON the figure is only a guess, and the parser
// rejects that text anyway.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}
}  // namespace

std::optional<Json> parse_json(std::string_view text, std::string* error, std::size_t max_depth) {
  if (nesting_depth(text, max_depth) > max_depth) {
    if (error) *error = "JSON nested deeper than " + std::to_string(max_depth) + " levels";
    return std::nullopt;
  }
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    if (error) *error = "invalid JSON";
    return std::nullopt;
  }
  return value;
}

}  // namespace host
