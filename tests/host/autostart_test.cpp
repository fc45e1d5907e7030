/*
 * Tests the autostart service against an in-memory registry and against the XDG registry, which
 * keeps login entries in a configuration folder. Enabling writes a Run value holding the program
 * path and an approval value beside it, and the enabled state is judged from both. Calls that
 * return an optional error are empty on success, so ASSERT_FALSE marks a step that must succeed.
 * Each fixture test starts with both keys present and the service configured with a fixed path and
 * name.
 */
#include "host/services/autostart_service.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/registry.h"

namespace {

using platform::MemoryRegistry;
using platform::RegType;
using Bytes = std::vector<std::uint8_t>;

const std::string kRun(platform::kRunKey);
const std::string kApproved(platform::kStartupApprovedRunKey);
const Bytes kApprovedBytes = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class AutostartTest : public ::testing::Test {
 protected:
  // Indexing the map creates empty Run and approval keys with no values in them.
  void SetUp() override {
    reg_->keys[kRun];
    reg_->keys[kApproved];
    ASSERT_FALSE(svc_.configure("/opt/zavri/zavri", "ZAVRI"));
  }
  // Checks that is_enabled yields either a value or an error text, never both and never neither.
  std::optional<bool> enabled() {
    std::string error;
    auto on = svc_.is_enabled(&error);
    EXPECT_EQ(on.has_value(), error.empty());
    return on;
  }
  std::shared_ptr<MemoryRegistry> reg_ = std::make_shared<MemoryRegistry>();
  host::AutostartService svc_{reg_};
};

TEST_F(AutostartTest, EnableWritesPathWithBlankAndApprovalTwice) {
  // Two passes show that enable overwrites the same two values instead of failing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(svc_.enable());
    const auto& run = reg_->keys[kRun].at("ZAVRI");
    EXPECT_EQ(run.type, RegType::String);
    EXPECT_EQ(std::string(run.data.begin(), run.data.end()), "/opt/zavri/zavri ");
    const auto& ok = reg_->keys[kApproved].at("ZAVRI");
    EXPECT_EQ(ok.type, RegType::Binary);
    EXPECT_EQ(ok.data, kApprovedBytes);
  }
  EXPECT_EQ(enabled(), true);
}

TEST_F(AutostartTest, DisableDeletesOnlyTheRunValueAndFailsWhenMissing) {
  ASSERT_FALSE(svc_.enable());
  EXPECT_FALSE(svc_.disable());
  EXPECT_FALSE(reg_->keys[kRun].contains("ZAVRI"));
  EXPECT_TRUE(reg_->keys[kApproved].contains("ZAVRI"));
  EXPECT_EQ(enabled(), false);
  // A second disable finds no Run value and returns the operating system's not-found text.
  auto err = svc_.disable();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "No such file or directory (os error 2)");
}

TEST_F(AutostartTest, IsEnabledFollowsTheRunValueAndTheApprovalBytes) {
  struct Case {
    const char* what;
    std::optional<RegType> run;  // type of the Run value, none = missing
    bool approved_key;
    std::optional<Bytes> approval;
    bool expected;
  } cases[] = {
      {"no run value", std::nullopt, true, kApprovedBytes, false},
      {"run value of another type", RegType::Binary, true, std::nullopt, false},
      {"expandable string, no approval key", RegType::ExpandString, false, std::nullopt, true},
      {"approval value missing", RegType::String, true, std::nullopt, true},
      {"approval shorter than 8 bytes", RegType::String, true, Bytes{3, 1, 1, 1, 1, 1, 1}, true},
      {"approved", RegType::String, true, kApprovedBytes, true},
      {"last 8 bytes zero after a disabled flag", RegType::String, true, Bytes{3, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0},
       true},
      {"disabled with a time stamp", RegType::String, true, Bytes{3, 0, 0, 0, 0x10, 0x2a, 0, 0, 0, 0, 0, 0}, false},
      {"exactly 8 bytes, last one set", RegType::String, true, Bytes{0, 0, 0, 0, 0, 0, 0, 1}, false},
  };
  // Each case rebuilds the keys from nothing. Per these cases, a Run value of string type is
  // needed. The approval value turns the state off only when it is at least 8 bytes long and its
  // last 8 bytes are not all zero.
  for (const auto& c : cases) {
    reg_->keys.clear();
    reg_->keys[kRun];
    if (c.run) reg_->keys[kRun]["ZAVRI"] = {*c.run, Bytes{'/', 'x', ' '}};
    if (c.approved_key) reg_->keys[kApproved];
    if (c.approved_key && c.approval) reg_->keys[kApproved]["ZAVRI"] = {RegType::Binary, *c.approval};
    EXPECT_EQ(enabled(), c.expected) << c.what;
  }
}

TEST_F(AutostartTest, EnableAfterADisabledApprovalApprovesAgain) {
  ASSERT_FALSE(svc_.enable());
  // Approval bytes whose last eight are nonzero turn the state off, and a fresh enable writes the
  // approval value again.
  reg_->keys[kApproved]["ZAVRI"].data = {3, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0};
  EXPECT_EQ(enabled(), false);
  EXPECT_FALSE(svc_.enable());
  EXPECT_EQ(enabled(), true);
}

TEST_F(AutostartTest, MovedProgramStillCountsAsEnabled) {
  ASSERT_FALSE(svc_.enable());
  // The stored path need not match the newly configured one for is_enabled to report true.
  ASSERT_FALSE(svc_.configure("/elsewhere/zavri", "ZAVRI"));
  EXPECT_EQ(enabled(), true);
}

TEST_F(AutostartTest, MissingKeys) {
  reg_->keys.erase(kApproved);
  EXPECT_FALSE(svc_.enable());  // no approval entry, still a success
  EXPECT_EQ(enabled(), true);
  // Without the Run key, enable and disable both fail and is_enabled returns no value.
  reg_->keys.erase(kRun);
  EXPECT_TRUE(svc_.enable());
  EXPECT_TRUE(svc_.disable());
  EXPECT_EQ(enabled(), std::nullopt);
}

TEST_F(AutostartTest, StartFailsWithoutAProgramPath) {
  EXPECT_TRUE(svc_.configure(std::nullopt, "ZAVRI"));
}

TEST(XdgRegistry, ExecLineQuotesAndEscapes) {
  struct Case {
    const char* data;
    const char* exec;
  } cases[] = {
      {"/usr/bin/zavri ", "/usr/bin/zavri"},
      {"/opt/My Apps/zavri ", "\"/opt/My Apps/zavri\""},
      {"/a$b\\c\"d`e ", "\"/a\\$b\\\\c\\\"d\\`e\""},
      {"/100%/zavri ", "/100%%/zavri"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::XdgRegistry::exec_line(c.data), c.exec) << c.data;
}

// The real layer, in a configuration folder of its own.
TEST(XdgRegistry, LaunchAtLoginRoundTrip) {
  char* tmp = g_dir_make_tmp("zavri-xdg-XXXXXX", nullptr);
  ASSERT_TRUE(tmp);
  const std::string config = tmp;
  g_free(tmp);
  // XDG_CONFIG_HOME points at a fresh temporary folder, so the entries this test reads and writes
  // live under it. The old value is restored at the end.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  auto reg = std::make_shared<platform::XdgRegistry>();
  host::AutostartService svc(reg);
  ASSERT_FALSE(svc.configure("/opt/My Apps/zavri", "ZAVRI"));
  std::string error;
  EXPECT_EQ(svc.is_enabled(&error), false);  // no autostart folder yet

  const std::string entry = config + "/autostart/ZAVRI.desktop";
  // Returns one key of the desktop entry, or <no entry> when the file will not load and <missing>
  // when the key is absent.
  auto read_entry = [&](const char* key) {
    GKeyFile* kf = g_key_file_new();
    std::string value = "<no entry>";
    if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
      gchar* v = g_key_file_get_string(kf, "Desktop Entry", key, nullptr);
      value = v ? v : "<missing>";
      g_free(v);
    }
    g_key_file_free(kf);
    return value;
  };

  ASSERT_FALSE(svc.enable());
  EXPECT_EQ(read_entry("Exec"), "\"/opt/My Apps/zavri\"");
  EXPECT_EQ(read_entry("Type"), "Application");
  EXPECT_EQ(read_entry("Hidden"), "false");
  EXPECT_EQ(svc.is_enabled(&error), true);
  auto run = reg->open(platform::kRunKey, platform::RegAccess::Read, &error);
  ASSERT_TRUE(run);
  // The Run key gives back the path with its trailing blank, while the Exec line holds it quoted
  // and without one.
  EXPECT_EQ(run->read_string("ZAVRI"), "/opt/My Apps/zavri ");
  auto approved = reg->open(platform::kStartupApprovedRunKey, platform::RegAccess::Read, &error);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->read_bytes("ZAVRI"), kApprovedBytes);
  // A key opened for reading refuses the write, so set_binary returns an error.
  EXPECT_TRUE(approved->set_binary("ZAVRI", kApprovedBytes));  // opened for reading only

  // Marked disabled elsewhere: the desktop must not start it either.
  auto writer = reg->open(platform::kStartupApprovedRunKey, platform::RegAccess::SetValue, &error);
  ASSERT_TRUE(writer);
  // Writing the approval value through the registry rewrites the desktop entry as hidden.
  ASSERT_FALSE(writer->set_binary("ZAVRI", Bytes{3, 0, 0, 0, 7, 7, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(read_entry("Hidden"), "true");
  EXPECT_EQ(read_entry("X-GNOME-Autostart-enabled"), "false");
  EXPECT_EQ(svc.is_enabled(&error), false);

  ASSERT_FALSE(svc.enable());
  EXPECT_EQ(read_entry("Hidden"), "false");
  EXPECT_EQ(svc.is_enabled(&error), true);

  ASSERT_FALSE(svc.disable());
  EXPECT_EQ(read_entry("Exec"), "<no entry>");
  // Disable removes the desktop entry but keeps the .approved file, which the cleanup below
  // deletes before removing the folders.
  EXPECT_TRUE(g_file_test((config + "/autostart/ZAVRI.approved").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(svc.is_enabled(&error), false);
  EXPECT_TRUE(svc.disable());

  g_remove((config + "/autostart/ZAVRI.approved").c_str());
  g_rmdir((config + "/autostart").c_str());
  g_rmdir(config.c_str());
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
