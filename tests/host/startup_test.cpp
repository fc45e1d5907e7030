#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "host/web_helpers.h"
#include "app/app.h"

namespace {

class StartupPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    char* d = g_dir_make_tmp("zavri-start-XXXXXX", nullptr);
    ASSERT_TRUE(d);
    dir_ = d;
    g_free(d);
  }
  void TearDown() override {
    gchar* argv[] = {const_cast<gchar*>("rm"), const_cast<gchar*>("-rf"), dir_.data(), nullptr};
    g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void file(const std::string& name, int mode) {
    std::string path = dir_ + "/" + name;
    g_file_set_contents(path.c_str(), "#!/bin/sh\n", -1, nullptr);
    g_chmod(path.c_str(), mode);
  }
  std::string dir_;
};

TEST_F(StartupPaths, MissingOrNotExecutableWebHelpersAreNamed) {
  const std::string prefix = "the web view's helper program " + dir_ + "/";
  EXPECT_EQ(host::missing_web_helper(dir_), prefix + "WebKitWebProcess is missing");
  file("WebKitWebProcess", 0755);
  EXPECT_EQ(host::missing_web_helper(dir_), prefix + "WebKitNetworkProcess is missing");
  g_mkdir((dir_ + "/WebKitNetworkProcess").c_str(), 0755);  // a folder is no program
  EXPECT_EQ(host::missing_web_helper(dir_), prefix + "WebKitNetworkProcess is missing");
  g_rmdir((dir_ + "/WebKitNetworkProcess").c_str());
  file("WebKitNetworkProcess", 0644);
  EXPECT_EQ(host::missing_web_helper(dir_), prefix + "WebKitNetworkProcess is not executable");
  g_chmod((dir_ + "/WebKitNetworkProcess").c_str(), 0755);
  EXPECT_EQ(host::missing_web_helper(dir_), std::nullopt);
  // The installed WebKit has its helpers where the build found them.
  EXPECT_EQ(host::missing_web_helper(host::web_helper_dir()), std::nullopt);
}

TEST_F(StartupPaths, TheDataPathAtFault) {
  const std::string data = dir_ + "/data";
  struct Case {
    const char* what;
    std::string setup;  // "file", "dir", "missing"
    std::string expected;
  } cases[] = {
      {"data folder is a file", "file", data},
      {"data folder missing (could not be created)", "missing", data},
      {"data folder usable: its cookie file failed", "dir", data + "/.cookies"},
  };
  for (const Case& c : cases) {
    g_remove(data.c_str());
    g_rmdir(data.c_str());
    if (c.setup == "file") g_file_set_contents(data.c_str(), "x", 1, nullptr);
    if (c.setup == "dir") g_mkdir(data.c_str(), 0700);
    EXPECT_EQ(zavri::data_path_at_fault(data), c.expected) << c.what;
  }
}

}  // namespace
