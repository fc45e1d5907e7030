/*
 * Checks parse_accelerator against tables of accepted and refused texts: accepted ones must give
 * exactly the expected modifier set and the canonical key name, refused ones must give no value.
 */
#include <gtest/gtest.h>

#include "platform/accelerator.h"

using platform::kAlt;
using platform::kControl;
using platform::kShift;
using platform::kSuper;
using platform::parse_accelerator;
using platform::Shortcut;

struct ValidCase {
  const char* text;
  unsigned modifiers;
  const char* key;
};

TEST(Accelerator, ParsesValidTexts) {
  // Aliases and case fold together: CmdOrCtrl and its spellings give kControl, Cmd, Command and
  // Super give kSuper, Option gives kAlt, and letter keys come out uppercase.
  const ValidCase cases[] = {
      {"CmdOrCtrl+Shift+D", kControl | kShift, "D"},
      {"cmdorctrl+shift+d", kControl | kShift, "D"},
      {"  CmdOrCtrl  +  Shift +\td ", kControl | kShift, "D"},
      {"CmdOrCtrl\u3000+Shift+D", kControl | kShift, "D"},  // any Unicode white space is trimmed
      {"Alt+F9", kAlt, "F9"},
      {"CmdOrCtrl+Alt+Space", kControl | kAlt, "Space"},
      {"CmdOrCtrl+Shift+Alt+f24", kControl | kShift | kAlt, "F24"},
      {"Shift+Ctrl+Shift+CONTROL+a", kControl | kShift, "A"},  // repeats count once
      {"Option+Control+7", kAlt | kControl, "7"},
      {"Super+Cmd+Command+0", kSuper, "0"},
      {"CommandOrControl+CmdOrControl+CommandOrCtrl+F1", kControl, "F1"},
      {"Shift+F12", kShift, "F12"},
      {"D", 0, "D"},
      {"z", 0, "Z"},
      {"F5", 0, "F5"},
      {"space", 0, "Space"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, (Shortcut{c.modifiers, c.key})) << c.text;
  }
}

TEST(Accelerator, RejectsInvalidTexts) {
  // Function keys outside F1 to F24 or with a leading zero, unnamed keys such as Enter,
  // multi-letter keys, unknown modifiers and non-ASCII letters must all be refused.
  const char* cases[] = {
      "",                        // empty
      "CmdOrCtrl+Shift",         // modifiers only
      "Shift",                   // a modifier is no key
      "D+Shift",                 // key before a modifier
      "CmdOrCtrl+D+E",           // two keys
      "CmdOrCtrl++D",            // empty token
      "CmdOrCtrl+Shift+",        // ends in "+"
      "+D",                      // starts with "+"
      "CmdOrCtrl+ +D",           // token of blanks
      " D",                      // without "+" nothing is trimmed
      "CmdOrCtrl+F25", "CmdOrCtrl+F0", "CmdOrCtrl+F01",
      "CmdOrCtrl+Enter", "CmdOrCtrl+AB", "Hyper+D", "Ctrl+Shift+\u00e9",
  };
  // The text is printed in quotes so that failures on empty or blank cases stay readable.
  for (const char* text : cases) EXPECT_FALSE(parse_accelerator(text).has_value()) << '"' << text << '"';
}
