// Dependencies point one way, program -> host -> OS layer: no file of a lower layer includes a header
// of a higher one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(Layering, NoLayerIncludesAHigherOne) {
  const fs::path src = fs::path(ZAVRI_SOURCE_DIR) / "src";
  struct Layer {
    const char* folder;
    std::vector<std::string> above;  // include prefixes of the layers above it
  } layers[] = {
      {"platform", {"host/", "app/"}},
      {"host", {"app/"}},
  };
  for (const Layer& layer : layers) {
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src / layer.folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        if (line.rfind("#include \"", 0) != 0) continue;
        for (const std::string& prefix : layer.above)
          EXPECT_NE(line.compare(10, prefix.size(), prefix), 0)
              << fs::relative(entry.path(), src).string() << ":" << number << ": " << line;
      }
    }
    EXPECT_GT(files, 0u) << layer.folder;
  }
}

}  // namespace
