/*
 * Checks that bytes are strict UTF-8 and trims Unicode White_Space from both ends of valid UTF-8.
 * Trimming decodes code points forward from the start and, after stepping back over continuation
 * bytes, backward from the end, so no multi-byte character is ever cut in two.
 */
#include "platform/unicode_text.h"

#include <cstdint>

namespace platform {
namespace {

// The listed code points plus the range U+2000 to U+200A make up White_Space; U+200B and anything
// else answer false.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at text[i] of valid UTF-8; stores its length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t* length) {
  auto b = static_cast<unsigned char>(text[i]);
  // The lead byte alone sets the length and the continuation bytes go unchecked, so the result is
  // only meaningful for valid input.
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + n > text.size()) n = text.size() - i;  // only for invalid input
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  *length = n;
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // E0 and F0 raise the second byte's floor to reject overlong forms, ED and F4 lower its
    // ceiling; for example E0 80 80 fails because 0x80 is below 0xA0.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0, len = 0;
  while (begin < text.size() && is_white_space(decode_at(text, begin, &len))) begin += len;
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(text, start, &len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace platform
