/*
 * Parses accelerator texts like "CmdOrCtrl+Shift+D" into a Shortcut of modifier bits and one
 * canonical key name, and prints them back. Tokens are split on "+", trimmed and upper-cased in
 * ASCII; each must name a modifier or a key, and the key must be the last token. Command-key names
 * on this path fold into Control or Super, and a repeated modifier simply sets its bit again.
 */
#include "platform/accelerator.h"

#include <algorithm>
#include <vector>

#include "platform/unicode_text.h"

namespace platform {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<unsigned> modifier_of(const std::string& word) {
  if (word == "ALT" || word == "OPTION") return kAlt;
  if (word == "CTRL" || word == "CONTROL" || word == "CMDORCTRL" || word == "CMDORCONTROL" ||
      word == "COMMANDORCTRL" || word == "COMMANDORCONTROL")
    return kControl;
  if (word == "SHIFT") return kShift;
  if (word == "SUPER" || word == "CMD" || word == "COMMAND") return kSuper;
  return std::nullopt;
}

// The canonical key name of an upper-cased token, or nothing.
std::optional<std::string> key_of(const std::string& word) {
  if (word.size() == 1 && ((word[0] >= 'A' && word[0] <= 'Z') || (word[0] >= '0' && word[0] <= '9')))
    return word;
  if (word == "SPACE") return std::string("Space");
  // F1 to F24 only: "F0", "F05", "F25" and "F1A" all fail, while "F10" gives n = 10 and passes.
  if (word.size() >= 2 && word.size() <= 3 && word[0] == 'F' && word[1] >= '1' && word[1] <= '9') {
    int n = word[1] - '0';
    if (word.size() == 3) {
      if (word[2] < '0' || word[2] > '9') return std::nullopt;
      n = n * 10 + (word[2] - '0');
    }
    if (n <= 24) return word;
  }
  return std::nullopt;
}

}  // namespace

// Modifiers come out in a fixed order whatever the input order: "Shift+Ctrl+d" prints as
// "Ctrl+Shift+D".
std::string Shortcut::text() const {
  std::string out;
  if (modifiers & kControl) out += "Ctrl+";
  if (modifiers & kShift) out += "Shift+";
  if (modifiers & kAlt) out += "Alt+";
  if (modifiers & kSuper) out += "Super+";
  return out + key;
}

std::optional<Shortcut> parse_accelerator(std::string_view text) {
  // A text without "+" is a key alone and is not trimmed here, so " A" fails while "Ctrl+ A"
  // passes.
  if (text.find('+') == std::string_view::npos) {
    auto key = key_of(upper(text));
    if (!key) return std::nullopt;
    return Shortcut{0, *key};
  }
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    std::size_t plus = text.find('+', start);
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut shortcut;
  bool have_key = false;
  for (std::string_view raw : tokens) {
    std::string_view token = trim_white_space(raw);
    // An empty token rejects "Ctrl++", "+A" and "A+"; any token after the key rejects "A+Ctrl".
    if (token.empty() || have_key) return std::nullopt;
    std::string word = upper(token);
    if (auto mod = modifier_of(word)) {
      shortcut.modifiers |= *mod;
    } else if (auto key = key_of(word)) {
      shortcut.key = *key;
      have_key = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_key) return std::nullopt;
  return shortcut;
}

}  // namespace platform
