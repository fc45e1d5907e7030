/*
 * Decompresses Brotli-packed embedded assets by key, maps request paths to asset keys with
 * fallbacks, and picks a MIME type from a key's ending; serve builds candidate keys and asks get
 * for each in turn.
 */
#include "host/assets.h"

#include <brotli/decode.h>

namespace host {

// Scans entries in order and decodes the first whose key matches; nullopt when no key matches or
// decoding fails.
std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  for (const Asset& a : entries_) {
    if (a.key != key) continue;
    if (a.original_size > 0) {
      // One pass into a buffer of the file's own size: no regrowth and no copying of the 2 MB table.
      std::vector<std::uint8_t> out(a.original_size);
      size_t decoded = out.size();
      // Output shorter than original_size also fails.
      if (BrotliDecoderDecompress(a.size, a.data, &decoded, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
          decoded != out.size())
        return std::nullopt;
      return out;
    }
    // An original_size of zero means the size is unknown, so the output is streamed instead.
    std::vector<std::uint8_t> out;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    size_t avail_in = a.size;
    const std::uint8_t* next_in = a.data;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buf[1 << 16];
    // Loops only while the decoder wants more room; each pass appends up to 64 KiB, and any other
    // result ends the loop.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      size_t avail_out = sizeof buf;
      std::uint8_t* next_out = buf;
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), buf, next_out);
    }
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<AssetTable::Served> AssetTable::serve(std::string_view request_path) const {
  std::string path(request_path);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // For "/docs" this tries "/docs", "/docs.html", "/docs/index.html", then "/index.html", so
  // unknown paths fall back to the index page.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    std::string key = "/" + candidate;
    if (auto bytes = get(key)) return Served{key, std::move(*bytes)};
  }
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view key) {
  auto ends = [&](std::string_view s) { return key.size() >= s.size() && key.substr(key.size() - s.size()) == s; };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  // Keys with none of these endings, such as "/data.bin", get the generic binary type.
  return "application/octet-stream";
}

}  // namespace host
