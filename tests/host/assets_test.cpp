/*
 * Tests the table that serves Brotli-compressed embedded web files, and the app context built from
 * it. Small tables are built from compressed text so each test can see which key a request
 * resolved to, and whether decoding keeps to the recorded size. The embedded-asset tests read
 * index.html through serve and split the .js files under /assets/ into the page's entry module and
 * its chunks. They then check the script hash and where the pronouncing table is stored. The last
 * test checks the window settings and the pixels of the default icon.
 */
#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "host/assets.h"
#include "host/context.h"

namespace {

std::vector<std::uint8_t> brotli(const std::string& text) {
  // BrotliEncoderMaxCompressedSize bounds the output for this input, and 16 spare bytes are added.
  // The encoder writes the real length back into size, and the resize keeps only that many bytes.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(AssetTable, ServingFallbacks) {
  const std::vector<std::string> keys = {"/index.html", "/about.html", "/docs/index.html", "/assets/app.js"};
  std::vector<std::vector<std::uint8_t>> blobs;
  // Each blob holds "file " plus its own key, so the decoded text shows which entry answered a
  // request.
  for (const std::string& k : keys) blobs.push_back(brotli("file " + k));
  std::vector<host::Asset> entries;
  for (size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], blobs[i].data(), blobs[i].size()});
  const host::AssetTable table(entries, "'sha256-x'");

  struct Case {
    const char* request;
    const char* key;
  };
  // Root and empty requests give index.html, a path without an extension gains .html, and a folder
  // gains /index.html. The leading slash is optional, and any unknown path, even one under
  // /assets/, falls back to index.html.
  const Case cases[] = {
      {"/", "/index.html"},          {"", "/index.html"},
      {"/index.html", "/index.html"}, {"/assets/app.js", "/assets/app.js"},
      {"/about", "/about.html"},      {"about", "/about.html"},
      {"/docs", "/docs/index.html"},  {"/nosuch", "/index.html"},
      {"/assets/gone.js", "/index.html"},
  };
  for (const Case& c : cases) {
    auto served = table.serve(c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(text_of(served->bytes), std::string("file ") + c.key);
  }

  // Without an index.html an unknown path fails.
  const host::AssetTable no_index(std::span<const host::Asset>(entries).subspan(1), "");
  EXPECT_FALSE(no_index.serve("/nosuch"));
  // Dropping only the first entry removes the fallback page, yet /about still resolves to
  // /about.html.
  EXPECT_TRUE(no_index.serve("/about"));
}

TEST(AssetTable, DecodesIntoTheRecordedSize) {
  const std::string text(100000, 'x');
  const std::vector<std::uint8_t> blob = brotli(text);
  struct Case {
    std::size_t original_size;
    bool served;
  };
  // 0: the size is unknown and the decoder grows its output as it goes.
  const Case cases[] = {{text.size(), true}, {0, true}, {text.size() - 1, false}, {text.size() + 1, false}};
  for (const Case& c : cases) {
    const host::Asset entry{"/index.html", blob.data(), blob.size(), c.original_size};
    const host::AssetTable table(std::span<const host::Asset>(&entry, 1), "");
    auto bytes = table.get("/index.html");
    EXPECT_EQ(bytes.has_value(), c.served) << c.original_size;
    if (bytes) EXPECT_EQ(text_of(*bytes), text);
  }
}

// The script module that index.html loads (the one the script hash covers) and the chunks it imports.
struct PageScripts {
  std::string entry;
  std::vector<std::string> chunks;
};

// Of the keys under /assets/ ending in .js, the one named in a src="..." attribute of the served
// index.html becomes the entry. The rest become chunks. If several matched, the last one seen
// would be kept as the entry.
PageScripts page_scripts(const host::AssetTable& table) {
  PageScripts out;
  auto index = table.serve("/");
  EXPECT_TRUE(index);
  const std::string html = index ? text_of(index->bytes) : "";
  for (const host::Asset& a : table.entries()) {
    std::string key(a.key);
    if (key.rfind("/assets/", 0) != 0 || key.size() <= 3 || key.substr(key.size() - 3) != ".js") continue;
    if (html.find("src=\"" + key + "\"") != std::string::npos)
      out.entry = key;
    else
      out.chunks.push_back(key);
  }
  return out;
}

TEST(EmbeddedAssets, ScriptHashMatchesServedModule) {
  const host::AssetTable table = host::embedded_assets();
  const PageScripts scripts = page_scripts(table);
  ASSERT_FALSE(scripts.entry.empty());
  auto served = table.serve(scripts.entry);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, scripts.entry);

  // The hash is taken over the decoded bytes exactly as served. 32 digest bytes give 44 base64
  // characters, and adding the 8 of 'sha256- and the closing quote makes 53.
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, served->bytes.data(), static_cast<gssize>(served->bytes.size()));
  std::uint8_t digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  const std::string expected = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  EXPECT_EQ(table.script_hash(), expected);
  EXPECT_EQ(table.script_hash().size(), 53u);
}

// The first frame needs only the pop-up's code: the pronouncing table (a text of every headword) is a
// data file of its own, fetched by a chunk that the script module imports, and every embedded file is
// served.
TEST(EmbeddedAssets, PronouncingTableIsAFileOfItsOwn) {
  const host::AssetTable table = host::embedded_assets();
  const PageScripts scripts = page_scripts(table);
  ASSERT_FALSE(scripts.entry.empty());
  const auto entry = table.serve(scripts.entry);
  ASSERT_TRUE(entry);
  // A headword that starts a block of the table, where it is written whole, next to nothing else.
  const std::string headwords = "\nable-bodied!";
  // Strips the /assets/ prefix so a file can be searched for by its bare name inside another
  // script's text.
  const auto base_name = [](const std::string& key) { return key.substr(std::string("/assets/").size()); };

  std::vector<std::string> holding_table;
  // Every entry must be served under its own key and not through the index.html fallback. Only one
  // entry may contain the marker.
  for (const host::Asset& a : table.entries()) {
    auto served = table.serve(a.key);
    ASSERT_TRUE(served) << a.key;
    EXPECT_EQ(served->key, a.key);
    if (text_of(served->bytes).find(headwords) != std::string::npos) holding_table.emplace_back(a.key);
  }
  ASSERT_EQ(holding_table.size(), 1u);
  const std::string& file = holding_table[0];
  EXPECT_NE(file, scripts.entry);
  EXPECT_NE(file.substr(file.size() - 3), ".js") << "the table is data, not script source";

  // Counts the chunks whose text names the table file. Exactly one may do so, and the entry module
  // must in turn name that chunk.
  int fetching = 0;
  for (const std::string& chunk : scripts.chunks) {
    if (text_of(table.serve(chunk)->bytes).find(base_name(file)) == std::string::npos) continue;
    ++fetching;
    EXPECT_NE(text_of(entry->bytes).find(base_name(chunk)), std::string::npos)
        << "the script module imports " << chunk;
  }
  EXPECT_EQ(fetching, 1);
}

TEST(AppContext, ConfigurationAndDefaultIcon) {
  const host::AppContext ctx = host::build_app_context(host::embedded_assets());
  EXPECT_EQ(ctx.product_name, "ZAVRI");
  EXPECT_EQ(ctx.version, "0.1.0");
  EXPECT_EQ(ctx.identifier, "com.quendraval.zavridesktop");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const host::WindowConfig& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.width, 440.0);
  EXPECT_EQ(w.height, 340.0);
  EXPECT_TRUE(w.center && w.transparent && w.always_on_top && w.skip_taskbar);
  EXPECT_FALSE(w.decorations);

  // A 16 by 16 icon at four bytes per pixel is 16 × 16 × 4 = 1024 bytes.
  ASSERT_EQ(ctx.default_icon.size(), 1024u);
  EXPECT_EQ(ctx.default_icon_width, 16u);
  EXPECT_EQ(ctx.default_icon_height, 16u);
  std::ifstream in(ZAVRI_SOURCE_DIR "/icons/window-16x16.rgba", std::ios::binary);
  std::vector<std::uint8_t> source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(source.size(), 1024u);
  // The first 64 bytes are the top row of 16 pixels, compared with the raw icon file.
  EXPECT_TRUE(std::equal(ctx.default_icon.begin(), ctx.default_icon.begin() + 64, source.begin()));
  // Anti-aliased edges: some pixels are neither transparent nor opaque.
  int partial = 0;
  // Starting at 3 and stepping by 4 visits the fourth byte of every pixel, the alpha of RGBA.
  for (size_t i = 3; i < 1024; i += 4) partial += ctx.default_icon[i] > 0 && ctx.default_icon[i] < 255;
  EXPECT_GT(partial, 0);
}

}  // namespace
