#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum Modifier : unsigned { kAlt = 1u, kControl = 2u, kShift = 4u, kSuper = 8u };

// A key combination: modifiers and one main key, named "A".."Z", "0".."9", "F1".."F24" or "Space".
struct Shortcut {
  unsigned modifiers = 0;
  std::string key;
  bool operator==(const Shortcut&) const = default;
  // "Ctrl+Shift+D" style, for error texts.
  std::string text() const;
};

// Parses an accelerator text such as "CmdOrCtrl+Shift+D"; nothing when the text is not one.
std::optional<Shortcut> parse_accelerator(std::string_view text);

}  // namespace platform
