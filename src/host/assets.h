#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// One file of the built page, Brotli-compressed, compiled into the program (never copied).
struct Asset {
  std::string_view key;  // "/" + the path relative to the page folder
  const std::uint8_t* data;
  std::size_t size;
  std::size_t original_size = 0;  // the file's own size, when the build recorded it
};

// The page-asset table: the host's asset source for every page it serves.
class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::span<const Asset> entries, std::string_view script_hash)
      : entries_(entries), script_hash_(script_hash) {}

  // The file's bytes, decompressed, or nothing when there is no such key (or it does not decode).
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  std::span<const Asset> entries() const { return entries_; }
  // "'sha256-<base64>'" of the script module; the same for every page.
  std::string_view script_hash() const { return script_hash_; }

  struct Served {
    std::string key;
    std::vector<std::uint8_t> bytes;
  };
  // Serves a request path: the exact key, then path + ".html", path + "/index.html", then "index.html".
  std::optional<Served> serve(std::string_view request_path) const;

 private:
  std::span<const Asset> entries_;
  std::string_view script_hash_;
};

// MIME type by file name, for serving.
std::string_view mime_type_for(std::string_view key);

}  // namespace host
