#pragma once
#include <string>
#include <string_view>

namespace platform {

// Clipboard bytes as text: cut at the first NUL; empty when they are not valid UTF-8.
std::string clipboard_text_from_bytes(std::string_view bytes);

// The text of the CLIPBOARD selection as UTF8_STRING, read on an X connection and a hidden window of
// its own (no GTK, so any thread may call it). Up to six attempts 5 ms apart while the owner does not
// answer; empty when there is no text.
std::string read_clipboard_text();

}  // namespace platform
