/*
 * Tests the host's permission table and the checks built on it: how calls are routed or refused by
 * window, origin and frame, how the fs write scope confines paths to one Downloads folder, which
 * URLs the opener accepts, and how FsService answers write_file. The file tests build throwaway
 * trees under /tmp with symbolic links, hard links and FIFOs, including a race in which another
 * thread keeps swapping a folder for a link, and check that nothing is ever written outside.
 * Unless a case says otherwise, calls come from main_local, the top frame of the main window's
 * local page.
 */
#include "host/acl.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "host/context.h"
#include "host/deployment.h"
#include "host/services/fs_service.h"
#include "host/services/path_service.h"
#include "host/router.h"
#include "platform/files.h"

namespace {

// Built once per process from an empty asset table; the dynamic_cast to a reference throws
// std::bad_cast if the context's authority is some other type.
const host::Acl& acl() {
  static const host::AppContext ctx = host::build_app_context(host::AssetTable{});
  return dynamic_cast<const host::Acl&>(*ctx.authority);
}

host::Caller main_local() {
  host::Caller c;
  c.window_label = "main";
  c.webview_label = "main";
  c.top_frame = true;
  c.origin = host::Origin::Local;
  c.url = "zavri://localhost/index.html";
  return c;
}

// A refused operation records a test failure, then empty scopes are answered so the caller can go
// on and fail in its own checks.
host::CallScopes scopes_for(const std::string& op) {
  auto scopes = acl().check(op, main_local());
  EXPECT_TRUE(scopes) << op;
  return scopes.value_or(host::CallScopes{});
}

// A folder tree under a fresh temporary folder, removed at the end.
class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/zavri-acl-XXXXXX";
    // mkdtemp replaces the Xs in tmpl, and the result is copied into root_ before tmpl goes out of
    // scope.
    root_ = mkdtemp(tmpl);
  }
  ~TempTree() {
    // The quotes keep the path a single shell argument.
    std::string cmd = "rm -rf '" + root_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << root_;
  }
  const std::string& root() const { return root_; }
  std::string mkdir(const std::string& rel) const {
    std::string p = root_ + "/" + rel;
    EXPECT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
    return p;
  }
  void link(const std::string& target, const std::string& rel) const {
    EXPECT_EQ(symlink(target.c_str(), (root_ + "/" + rel).c_str()), 0) << rel;
  }

 private:
  std::string root_;
};

TEST(PermissionTable, CountsAndDoubleEntries) {
  const host::PermissionTable& t = acl().table();
  EXPECT_EQ(t.allowed.size(), 125u);
  // Three operations carry two entries each, so 125 operations give 125 + 3 = 128 entries.
  EXPECT_EQ(t.allowed_entry_count(), 128u);
  EXPECT_TRUE(t.denied.empty());
  std::set<std::string> doubles;
  for (const auto& [op, entries] : t.allowed) {
    if (entries.size() > 1) doubles.insert(op);
    for (const host::GrantEntry& e : entries) {
      // Every entry is granted to the main window only and names no webview.
      EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << op;
      EXPECT_TRUE(e.webviews.empty()) << op;
    }
  }
  EXPECT_EQ(doubles, (std::set<std::string>{"plugin:fs|write", "plugin:fs|write_file",
                                            "plugin:opener|reveal_item_in_dir"}));
  for (const auto& op : doubles) EXPECT_EQ(t.allowed.at(op).size(), 2u) << op;

  // Five command scopes, one per http operation, and the two global scopes.
  const std::string url = "https://*." + host::deployment().backend_domain + "/*";
  const char* http_ops[] = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"};
  ASSERT_EQ(t.command_scopes.size(), 5u);
  // Scope ids 1 to 5 follow the order of http_ops, so fetch uses scope 1 and fetch_cancel_body
  // scope 5.
  for (unsigned id = 1; id <= 5; ++id) {
    const auto& entries = t.allowed.at(std::string("plugin:http|") + http_ops[id - 1]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].scope_id, id);
    const host::ScopeSet& s = t.command_scopes.at(id);
    if (host::deployment().backend_domain.empty()) {
      EXPECT_TRUE(s.allow.empty());  // no back-end configured: no URL is allowed
    } else {
      ASSERT_EQ(s.allow.size(), 1u);
      EXPECT_EQ(s.allow[0], host::Json({{"url", url}}));
    }
    EXPECT_TRUE(s.deny.empty());
  }
  std::set<std::string> globals;
  for (const auto& [svc, s] : t.global_scopes) globals.insert(svc);
  EXPECT_EQ(globals, (std::set<std::string>{"fs", "opener"}));
  EXPECT_EQ(t.global_scopes.at("fs").allow.size(), 2u);
  EXPECT_EQ(t.global_scopes.at("opener").allow.size(), 4u);
}

TEST(PermissionTable, RoutesAndRefusals) {
  const std::set<std::string, std::less<>> services = {"http", "fs", "opener", "global-shortcut", "window", "event"};
  // Only these service names count as known to route_call.
  auto known = [&](std::string_view s) { return services.count(s) > 0; };
  host::Caller remote = main_local();
  remote.origin = host::Origin::Remote;
  remote.url = "https://example.com/";
  host::Caller other = main_local();
  other.window_label = "other";
  other.webview_label = "other";
  // A frame inside the program's page, whatever page it holds.
  host::Caller subframe = main_local();
  subframe.top_frame = false;

  struct Case {
    std::string cmd;
    host::Caller caller;
    host::Route::Kind kind;
    std::string error;
  };
  // The subframe cases show the order of checks: a subframe is refused by the ACL before the
  // plugin name is looked up, so plugin:nosuch gives a different error there than from the main
  // frame. A known service is still refused when its operation, such as fs read_file, has no
  // grant.
  const Case cases[] = {
      {"plugin:fs|read_file", main_local(), host::Route::Kind::Refused,
       "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:global-shortcut|register", main_local(), host::Route::Kind::Refused,
       "Command plugin:global-shortcut|register not allowed by ACL"},
      {"plugin:nosuch|open", main_local(), host::Route::Kind::Refused, "plugin nosuch not found"},
      {"plugin:window|hide", remote, host::Route::Kind::Refused, "Command plugin:window|hide not allowed by ACL"},
      {"plugin:window|hide", other, host::Route::Kind::Refused, "Command plugin:window|hide not allowed by ACL"},
      {"plugin:window|hide", main_local(), host::Route::Kind::Service, ""},
      {"plugin:event|listen", main_local(), host::Route::Kind::Service, ""},
      {"plugin:window|hide", subframe, host::Route::Kind::Refused, "Command plugin:window|hide not allowed by ACL"},
      {"plugin:nosuch|open", subframe, host::Route::Kind::Refused, "Command plugin:nosuch|open not allowed by ACL"},
      {"read_text_file", subframe, host::Route::Kind::Refused, "Command read_text_file not allowed by ACL"},
      {"set_hotkey", remote, host::Route::Kind::Refused, "Command set_hotkey not allowed by ACL"},
      {"set_hotkey", main_local(), host::Route::Kind::Command, ""},
      {"read_text_file", main_local(), host::Route::Kind::Command, ""},
      {"ocr_image", main_local(), host::Route::Kind::Command, ""},
  };
  for (const Case& c : cases) {
    host::Route r = host::route_call(c.cmd, c.caller, acl(), known);
    EXPECT_EQ(r.kind, c.kind) << c.cmd;
    EXPECT_EQ(r.error, c.error) << c.cmd;
  }

  // An allowed call carries its command scopes and its service's global scope.
  host::Route fetch = host::route_call("plugin:http|fetch", main_local(), acl(), known);
  ASSERT_EQ(fetch.kind, host::Route::Kind::Service);
  EXPECT_EQ(fetch.service, "http");
  EXPECT_EQ(fetch.op, "fetch");
  // Command scope 1 is the single table entry of plugin:http|fetch, as checked in
  // CountsAndDoubleEntries.
  EXPECT_EQ(fetch.scopes.command.allow, acl().table().command_scopes.at(1).allow);
  host::Route write = host::route_call("plugin:fs|write_file", main_local(), acl(), known);
  ASSERT_EQ(write.kind, host::Route::Kind::Service);
  // fs write_file has no command scope of its own, only the fs global scope.
  EXPECT_TRUE(write.scopes.command.allow.empty());
  EXPECT_EQ(write.scopes.global.allow, acl().table().global_scopes.at("fs").allow);
}

TEST(FsScope, PathsInsideDownloadsOnly) {
  TempTree tree;
  const std::string dl = tree.mkdir("Downloads");
  tree.mkdir("Downloads/sub");
  tree.mkdir("Downloads2");
  tree.mkdir("outside");
  tree.link(tree.root() + "/outside", "Downloads/out");         // a link out of the folder
  tree.link("sub", "Downloads/in");                             // a link that stays inside
  tree.link(tree.root() + "/outside/new.txt", "Downloads/dangling");  // to a file not yet there
  tree.link("../../outside", "Downloads/sub/up");               // relative link out
  // The write_file grant carries the fs global scope that fs_scope_path matches against the
  // Downloads folder it is given.
  const host::CallScopes scopes = scopes_for("plugin:fs|write_file");

  struct Case {
    std::string path;
    bool allowed;
  };
  // Paths are resolved through . and .. and through links before matching: a link that stays
  // inside passes, while a link out, a dangling link to a file outside, a relative link out, a
  // sibling folder whose name only starts with Downloads, a relative path and the empty path all
  // fail.
  const Case cases[] = {
      {dl + "/ZAVRI-1700000000000.png", true},
      {dl, true},
      {dl + "/", true},
      {dl + "/sub/deeper/still/poster.png", true},
      {dl + "/./sub/../poster.png", true},
      {dl + "/in/poster.png", true},
      {dl + "/../.bashrc", false},
      {dl + "/sub/../../outside/x", false},
      {dl + "/nothing/../../outside/x", false},
      {dl + "/out/.bashrc", false},
      {dl + "/out", false},
      {dl + "/dangling", false},
      {dl + "/sub/up/x.png", false},
      {tree.root() + "/Downloads2/poster.png", false},
      {tree.root() + "/Downloads2", false},
      {tree.root() + "/outside/poster.png", false},
      {"Downloads/poster.png", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string error;
    auto target = host::fs_scope_path(c.path, scopes, dl, &error);
    EXPECT_EQ(target.has_value(), c.allowed) << c.path;
    // An allowed path must come back resolved beneath the Downloads folder, starting with dl.
    if (c.allowed)
      EXPECT_EQ(target->rfind(dl, 0), 0u) << *target;
    else
      EXPECT_EQ(error, "forbidden path: " + c.path);
  }
  // The Downloads folder's own name is matched literally, glob characters and all.
  const std::string odd = tree.mkdir("D*");
  std::string error;
  // With odd as the Downloads folder, D* matches only itself and not the sibling Downloads.
  EXPECT_TRUE(host::fs_scope_path(odd + "/a.png", scopes, odd, &error));
  EXPECT_FALSE(host::fs_scope_path(dl + "/a.png", scopes, odd, &error));
}

TEST(OpenerScope, UrlPatterns) {
  const host::CallScopes scopes = scopes_for("plugin:opener|open_url");
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"mailto:someone@example.com", true}, {"tel:+4930123456", true},
      {"http://example.com/a/b?c=d", true},  {"https://example.com/", true},
      {"file:///etc/passwd", false},         {"javascript:alert(1)", false},
      {"ftp://example.com/", false},         {"HTTPS://example.com/", false},
      {"/home/user/Downloads", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host::opener_url_allowed(c.url, scopes), c.allowed) << c.url;
}

TEST(FsService, WriteFile) {
  TempTree tree;
  const std::string dl = tree.mkdir("Downloads");
  host::FsService fs(dl);
  const host::CallScopes scopes = scopes_for("plugin:fs|write_file");

  struct Answer {
    bool ok = false;
    host::Json payload;
  };
  // Answers whether the service took the operation; the result itself arrives through the
  // responder, which copies ok and payload into answer.
  auto call = [&](const std::string& op, host::Json args, Answer* answer) {
    host::Invoke inv;
    inv.cmd = "plugin:fs|" + op;
    inv.args = std::move(args);
    inv.caller = main_local();
    inv.responder = std::make_shared<host::Responder>([answer](bool ok, const host::Json& p) {
      answer->ok = ok;
      answer->payload = p;
    });
    return fs.handle(op, inv, scopes);
  };
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };

  Answer a;
  // A relative path with baseDir set to the download directory lands in dl, and a successful write
  // answers null.
  ASSERT_TRUE(call("write_file",
                   {{"path", "ZAVRI-1.png"}, {"data", "AAEC/w=="}, {"options", {{"baseDir", host::kDirectoryDownload}}}}, &a));
  EXPECT_TRUE(a.ok) << a.payload;
  EXPECT_TRUE(a.payload.is_null());
  EXPECT_EQ(read(dl + "/ZAVRI-1.png"), std::string("\x00\x01\x02\xff", 4));

  // An absolute path inside dl needs no baseDir.
  ASSERT_TRUE(call("write_file", {{"path", dl + "/plain.txt"}, {"data", "aGk="}}, &a));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(read(dl + "/plain.txt"), "hi");

  const std::string outside = tree.root() + "/outside.txt";
  struct Refusal {
    host::Json args;
    std::string error;
  };
  // Each refusal is still taken (call returns true) and answered with ok false: a path outside, a
  // .. escape that the message shows joined to dl, a relative path without baseDir, an unknown
  // baseDir, a missing path, a non-string data and undecodable Base64.
  const Refusal refusals[] = {
      {{{"path", outside}, {"data", "aGk="}}, "forbidden path: " + outside},
      {{{"path", "../outside.txt"}, {"data", "aGk="}, {"options", {{"baseDir", host::kDirectoryDownload}}}},
       "forbidden path: " + dl + "/../outside.txt"},
      {{{"path", "x.txt"}, {"data", "aGk="}}, "forbidden path: x.txt"},
      {{{"path", "x.txt"}, {"data", "aGk="}, {"options", {{"baseDir", 3}}}}, "unknown path"},
      {{{"data", "aGk="}},
       "invalid args `path` for command `write_file`: command write_file missing required key path"},
      {{{"path", dl + "/x.txt"}, {"data", 5}},
       "invalid args `data` for command `write_file`: invalid type: integer `5`, expected a string"},
      {{{"path", dl + "/x.txt"}, {"data", "not base64!"}},
       "invalid args `data` for command `write_file`: invalid Base64 data"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_TRUE(call("write_file", r.args, &a));
    EXPECT_FALSE(a.ok) << r.args;
    EXPECT_EQ(a.payload, r.error);
  }
  // No refused write may have created its file, in dl or outside it.
  EXPECT_FALSE(g_file_test(outside.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_FALSE(g_file_test((dl + "/x.txt").c_str(), G_FILE_TEST_EXISTS));

  Answer none;
  // The service declines read_file, so call returns false and nothing is answered.
  EXPECT_FALSE(call("read_file", {{"path", dl + "/plain.txt"}}, &none));
}

struct FsAnswer {
  bool ok = false;
  host::Json payload;
};

// One write_file call through the service, answered at once.
FsAnswer write_file(host::FsService& fs, host::Json args) {
  // The scopes come from the same shared table for every call, so they are looked up once.
  static const host::CallScopes scopes = scopes_for("plugin:fs|write_file");
  FsAnswer answer;
  host::Invoke inv;
  inv.cmd = "plugin:fs|write_file";
  inv.args = std::move(args);
  inv.caller = main_local();
  // answer is captured by reference, so the answer must arrive before write_file returns.
  inv.responder = std::make_shared<host::Responder>([&answer](bool ok, const host::Json& p) {
    answer.ok = ok;
    answer.payload = p;
  });
  EXPECT_TRUE(fs.handle("write_file", inv, scopes));
  return answer;
}

host::Json in_downloads(const std::string& path, const std::string& base64 = "aGk=") {
  return {{"path", path}, {"data", base64}, {"options", {{"baseDir", host::kDirectoryDownload}}}};
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// g_dir_read_name skips . and .., and a folder that cannot be opened counts as empty.
std::size_t entries_in(const std::string& folder) {
  std::size_t n = 0;
  if (GDir* dir = g_dir_open(folder.c_str(), 0, nullptr)) {
    while (g_dir_read_name(dir)) ++n;
    g_dir_close(dir);
  }
  return n;
}

TEST(FsService, WritesNothingOutsideWhileAFolderIsSwappedForALink) {
  TempTree tree;
  const std::string dl = tree.mkdir("Downloads");
  tree.mkdir("Downloads/sub");
  const std::string outside = tree.mkdir("outside");
  host::FsService fs(dl);
  const std::string sub = dl + "/sub", kept = dl + "/sub.real";

  // Another process of the user swaps the folder for a link out and back, as fast as it can.
  auto swap_until = [&](const std::atomic<bool>& stop) {
    while (!stop) {
      if (rename(sub.c_str(), kept.c_str()) != 0) continue;
      if (symlink(outside.c_str(), sub.c_str()) == 0) unlink(sub.c_str());
      rename(kept.c_str(), sub.c_str());
    }
  };
  // The same race against each way of opening: the service, and the one-component-at-a-time form used
  // where the kernel has no openat2.
  const std::pair<const char*, std::function<bool(int)>> writers[] = {
      {"service", [&](int i) { return write_file(fs, in_downloads("sub/s" + std::to_string(i) + ".txt")).ok; }},
      {"components", [&](int i) {
         // open_beneath's last argument false selects the one-component-at-a-time form instead of
         // openat2.
         int dir = open(dl.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
         int fd = platform::open_beneath(dir, "sub/c" + std::to_string(i) + ".txt", O_WRONLY | O_CREAT, 0644, false);
         close(dir);
         if (fd >= 0) close(fd);
         return fd >= 0;
       }},
  };
  constexpr int kWrites = 3000;
  int total = 0;
  // Both writers fill the same sub folder, so total accumulates across the loop and the expected
  // entry count grows by each writer's successes.
  for (const auto& [name, write] : writers) {
    std::atomic<bool> stop{false};
    std::thread swapper(swap_until, std::cref(stop));
    int written = 0;
    for (int i = 0; i < kWrites; ++i) written += write(i) ? 1 : 0;
    stop = true;
    swapper.join();
    std::size_t escaped = entries_in(outside);
    std::cout << name << ": " << written << " of " << kWrites << " writes done, " << escaped << " outside\n";
    // Writes may fail while sub is away, but none may land in outside, and at least one must
    // succeed so that the race does not pass by refusing everything.
    EXPECT_EQ(escaped, 0u) << name;
    total += written;
    EXPECT_EQ(entries_in(sub), static_cast<std::size_t>(total)) << name;
    EXPECT_GT(written, 0) << name;
  }
}

TEST(FsService, RefusesFilesThatLeadOutOrCannotBeWrittenAtOnce) {
  TempTree tree;
  const std::string dl = tree.mkdir("Downloads");
  host::FsService fs(dl);
  const std::string outside = tree.root() + "/outside.txt";
  // outside.txt gets a second name inside dl through a hard link, which the service must refuse to
  // write through.
  std::ofstream(outside) << "keep";
  ASSERT_EQ(link(outside.c_str(), (dl + "/hard.txt").c_str()), 0);
  ASSERT_EQ(mkfifo((dl + "/fifo").c_str(), 0600), 0);

  struct Case {
    host::Json args;
    std::string error;
  };
  const Case cases[] = {
      {in_downloads("hard.txt"), "refused to write through a file with more than one hard link"},
      {{{"path", dl + "/hard.txt"}, {"data", "aGk="}}, "refused to write through a file with more than one hard link"},
      {in_downloads("fifo"), "not a regular file"},
      {in_downloads(outside), "forbidden path: " + outside},
      {in_downloads("/etc/x"), "forbidden path: /etc/x"},
      {in_downloads(std::string(300, 'x')), "File name too long (os error 36)"},
      {in_downloads(std::string(300, 'x') + "/a.txt"), "File name too long (os error 36)"},
      {in_downloads(std::string("a.txt\0/../../outside.txt", 24)), "path contains a NUL character"},
      {{{"path", dl + std::string("/a.txt\0x", 8)}, {"data", "aGk="}}, "path contains a NUL character"},
      {in_downloads("missing/a.txt"), "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // A write that blocks fails the case instead of hanging the test: a reader then ends it.
    auto answer = std::async(std::launch::async, [&] { return write_file(fs, c.args); });
    int reader = -1;
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.args << " blocked";
      reader = open((dl + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
    }
    FsAnswer a = answer.get();
    if (reader >= 0) close(reader);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.payload, c.error) << c.args;
  }
  EXPECT_EQ(contents(outside), "keep");
  // dl holds only hard.txt and fifo, so no refused case created a file.
  EXPECT_EQ(entries_in(dl), 2u);
}

TEST(FsPaths, OpenBeneathFollowsNoLinkAndStaysInside) {
  TempTree tree;
  const std::string dl = tree.mkdir("Downloads");
  tree.mkdir("Downloads/sub");
  tree.mkdir("outside");
  tree.link(tree.root() + "/outside", "Downloads/out");
  tree.link("sub", "Downloads/in");
  std::ofstream(dl + "/sub/file.txt") << "x";
  tree.link("file.txt", "Downloads/sub/alias.txt");
  struct Case {
    const char* relative;
    bool opens;
  };
  // open_beneath follows no symbolic link, even one that stays inside (in, alias.txt), and refuses
  // .., absolute paths and escapes, while repeated slashes and . are accepted.
  const Case cases[] = {
      {"sub/file.txt", true},   {"sub//./file.txt", true},       {"out/new.txt", false},
      {"in/file.txt", false},   {"sub/alias.txt", false},        {"../outside/new.txt", false},
      {"sub/../../x", false},   {"/etc/passwd", false},
  };
  int dir = open(dl.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Each case runs with both ways of opening, openat2 and one component at a time.
  for (bool openat2 : {true, false})
    for (const Case& c : cases) {
      int fd = platform::open_beneath(dir, c.relative, O_WRONLY | O_CREAT, 0644, openat2);
      if (fd >= 0) close(fd);
      EXPECT_EQ(fd >= 0, c.opens) << c.relative << (openat2 ? " openat2" : " components");
    }
  close(dir);
  // No attempt, opened or refused, may have created a file in outside.
  EXPECT_EQ(entries_in(tree.root() + "/outside"), 0u);
}

}  // namespace
