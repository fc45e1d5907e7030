#pragma once
#include <string>
#include <string_view>

namespace platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. NUL bytes are valid.
bool is_valid_utf8(std::string_view bytes);

// The text without the Unicode White_Space characters at either end. Expects valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace platform
