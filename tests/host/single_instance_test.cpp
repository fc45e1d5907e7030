/*
 * Tests platform::SingleInstance, where the first copy of a program holds a lock and listens on a
 * Unix socket, and later copies send it their working directory and arguments. The pure helpers
 * come first: the hand-over text is the cwd and arguments joined by | and ended by NUL, parsing
 * decodes it lossily as UTF-8, and each message carries an 8-byte header of tag and size.
 * GuardTest runs real instances in a private folder. The first instance serves on the GLib main
 * loop, so each blocking second copy runs through off_main on another thread.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using platform::SingleInstance;
using Args = std::vector<std::string>;
// UTF-8 bytes of U+FFFD, the replacement character substituted for invalid input.
const std::string FFFD = "\xEF\xBF\xBD";

TEST(HandOverText, BuildsWorkingDirectoryThenBarArgumentsThenNul) {
  // 29 bytes: 7 for "/home/u", 1 for "|", 14 for "/usr/bin/zavri", 1 for "|", 5 for "a.txt" and
  // the trailing NUL. The explicit length keeps that NUL in the string.
  EXPECT_EQ(platform::build_hand_over_text("/home/u", {"/usr/bin/zavri", "a.txt"}),
            std::string("/home/u|/usr/bin/zavri|a.txt\0", 29));
  EXPECT_EQ(platform::build_hand_over_text("", {"/usr/bin/zavri"}), std::string("|/usr/bin/zavri\0", 16));
}

TEST(HandOverText, Parses) {
  struct Case {
    std::string bytes;
    std::string cwd;
    Args args;
  } cases[] = {
      {std::string("/w|/p|a|b\0", 10), "/w", {"/p", "a", "b"}},  // an argument holding "|" splits
      {std::string("|/p\0", 4), "", {"/p"}},                     // unreadable working directory
      {std::string("/w|/p\0|ignored", 14), "/w", {"/p"}},        // text ends at the first NUL
      {"/w|/p", "/w", {"/p"}},                                   // no NUL at all
      {"", "", {}},
      {"|", "", {""}},
      {"d\xFF|\xE2\x82|ok", "d" + FFFD, {FFFD, "ok"}},  // invalid UTF-8
  };
  // An empty input gives no arguments, but a lone | gives one empty argument; the field before the
  // first | is the working directory.
  for (const auto& c : cases) {
    auto h = platform::parse_hand_over_text(c.bytes);
    EXPECT_EQ(h.cwd, c.cwd) << c.bytes;
    EXPECT_EQ(h.args, c.args) << c.bytes;
  }
  // Round trip: spaces are not separators and survive in both the cwd and the arguments.
  auto round = platform::parse_hand_over_text(platform::build_hand_over_text("/a b", {"/p", "x y"}));
  EXPECT_EQ(round.cwd, "/a b");
  EXPECT_EQ(round.args, (Args{"/p", "x y"}));
}

TEST(HandOverText, InvalidSequencesBecomeOneReplacementEach) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80z"},
      {"\xC0\x80", FFFD + FFFD},
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},  // surrogate
      {"\xE2\x82", FFFD},                    // truncated
      {"\xE2\x82x", FFFD + "x"},
      {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
      {"\x80", FFFD},
  };
  // Each byte of an overlong, surrogate or out-of-range sequence gets its own U+FFFD, but a
  // truncated, well-started prefix such as E2 82 becomes a single one.
  for (const auto& c : cases) EXPECT_EQ(platform::decode_utf8_lossy(c.in), c.out);
}

TEST(HandOverMessage, FramesTagAndSize) {
  // 1542 is 0x0606, so the tag's four bytes are 06 06 00 00, and size 2 gives 02 00 00 00; with
  // the text that makes 10 bytes. A 7-byte prefix is too short to decode.
  std::string m = platform::encode_message(1542, std::string("x\0", 2));
  ASSERT_EQ(m.size(), 10u);
  EXPECT_EQ(m.substr(0, 8), std::string("\x06\x06\0\0\x02\0\0\0", 8));
  auto h = platform::decode_header(m);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->tag, 1542u);
  EXPECT_EQ(h->size, 2u);
  EXPECT_FALSE(platform::decode_header(m.substr(0, 7)));
}

// A folder of its own, and the main loop that the first instance listens on.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* d = g_dir_make_tmp("zavri-si-XXXXXX", nullptr);
    ASSERT_TRUE(d);
    dir_ = d;
    g_free(d);
  }
  void TearDown() override {
    // The instance is destroyed first so it releases its files before id-sim and id-siw, the names
    // the tests below also create by hand, are removed.
    first_.reset();
    for (const char* name : {"id-sim", "id-siw"}) g_remove((dir_ + "/" + name).c_str());
    g_rmdir(dir_.c_str());
  }

  // Runs fn on another thread (it blocks until the first instance answers) while this thread runs the
  // main loop.
  template <class F>
  auto off_main(F fn) {
    // result is written on the worker thread and read only after join. The loop keeps running,
    // serving the first instance, until the worker queues an idle source that quits it after fn
    // returns.
    decltype(fn()) result{};
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread t([&] {
      result = fn();
      g_idle_add(+[](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
                 loop);
    });
    g_main_loop_run(loop);
    t.join();
    g_main_loop_unref(loop);
    return result;
  }

  void start_first(platform::GuardLimits limits = {}) {
    first_ = std::make_unique<SingleInstance>(dir_, "id", limits);
    std::string warning;
    // The callback records each hand-over and clears on_main_ if it ever runs on a thread other
    // than the one that built the fixture.
    ASSERT_EQ(first_->acquire(
                  [this](Args args, std::string cwd) {
                    calls_.push_back({std::move(cwd), std::move(args)});
                    on_main_ = on_main_ && std::this_thread::get_id() == main_id_;
                  },
                  "", &warning),
              SingleInstance::Outcome::First);
    EXPECT_EQ(warning, "");
  }

  std::string dir_;
  std::unique_ptr<SingleInstance> first_;
  std::vector<platform::HandOver> calls_;
  std::thread::id main_id_ = std::this_thread::get_id();
  bool on_main_ = true;
};

TEST_F(GuardTest, SecondCopyHandsOverAndTheFirstRunsTheCallbackOnItsLoop) {
  start_first();
  struct stat st;
  // The socket lives in the fixture folder with mode 0600.
  ASSERT_EQ(::stat(first_->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto outcome = off_main([&] {
    SingleInstance second(dir_, "id");
    // An argument containing | is split on the receiving side into a and b.
    return second.acquire(nullptr, platform::build_hand_over_text("/work", {"/bin/zavri", "a|b"}));
  });
  EXPECT_EQ(outcome, SingleInstance::Outcome::HandedOver);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].cwd, "/work");
  EXPECT_EQ(calls_[0].args, (Args{"/bin/zavri", "a", "b"}));
  EXPECT_TRUE(on_main_);
}

TEST_F(GuardTest, OtherTagsAndGarbageAreAnsweredAndIgnored) {
  start_first();
  const std::string path = first_->socket_path();
  // Tag 7 is answered but never reaches the callback. The empty 1542 text does reach it, with an
  // empty cwd and no arguments, which becomes calls_[0].
  EXPECT_EQ(off_main([&] { return platform::send_message(path, 7, std::string("/w|/p\0", 6)); }), true);
  EXPECT_EQ(off_main([&] { return platform::send_message(path, 1542, ""); }), true);  // empty text
  EXPECT_EQ(off_main([&] {  // claims more bytes than any hand-over could hold (and than a socket buffers)
              return platform::send_message(path, 1542, std::string(64 * platform::kMaxMessageBytes + 1, 'x'));
            }), std::optional<bool>(false));
  // A sender that leaves mid-header, then one whose text is not UTF-8.
  off_main([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    // Only three of the eight header bytes are sent before closing; nothing must reach the
    // callback.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) (void)!::write(fd, "\x06\x06\0", 3);
    ::close(fd);
    return 0;
  });
  EXPECT_EQ(off_main([&] { return platform::send_message(path, 1542, "\xFF|\xFE"); }), true);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].cwd, "");
  EXPECT_EQ(calls_[0].args, Args{});
  EXPECT_EQ(calls_[1].cwd, FFFD);
  EXPECT_EQ(calls_[1].args, Args{FFFD});
}

TEST_F(GuardTest, LockHeldWithoutSocketStartsUnguarded) {
  // A foreign flock on id-sim with no socket present, so the copy can neither hand over nor become
  // First.
  int fd = ::open((dir_ + "/id-sim").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  SingleInstance copy(dir_, "id");
  EXPECT_EQ(copy.acquire(nullptr, "x"), SingleInstance::Outcome::Unguarded);
  ::close(fd);
}

TEST_F(GuardTest, ReleaseRemovesTheSocketAndFreesTheLock) {
  start_first();
  // After release the socket file is gone and the lock is free, so a fresh instance becomes First
  // and recreates the socket.
  first_->release();
  EXPECT_FALSE(g_file_test(first_->socket_path().c_str(), G_FILE_TEST_EXISTS));
  SingleInstance next(dir_, "id");
  EXPECT_EQ(next.acquire(nullptr, "x"), SingleInstance::Outcome::First);
  EXPECT_TRUE(g_file_test(next.socket_path().c_str(), G_FILE_TEST_EXISTS));
}

// A client connection to the first instance's socket, left as the test says.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  // An abstract name starts with NUL and is passed without a terminator; a filesystem path counts
  // its terminating NUL, which the zeroed a supplies.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] ? 1 : 0));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs the main loop until the peer of fd answers or closes; what it sent (nullopt: nothing came in
// 20 s, so the instance holds the connection).
std::optional<std::string> loop_until_closed(int fd) {
  std::string got;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    g_main_context_iteration(nullptr, FALSE);
    char buf[64];
    // MSG_DONTWAIT lets the loop keep iterating between reads. A return of 0, or any error except
    // EAGAIN, counts as closed, and the 1 ms sleep when nothing arrived keeps the wait from
    // spinning.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN)) return got;
    if (n < 0) g_usleep(1000);
  }
  return std::nullopt;
}

TEST_F(GuardTest, IdleAndOversizedConnectionsAreLetGo) {
  platform::GuardLimits limits;
  // The 100 ms read timeout makes the instance drop idle and half-sent clients quickly, so
  // loop_until_closed sees an empty close instead of nullopt.
  limits.read_timeout_ms = 100;
  start_first(limits);
  const std::string one("\x01\0\0\0", 4);
  int idle = connect_to(first_->socket_path());
  ASSERT_GE(idle, 0);
  EXPECT_EQ(loop_until_closed(idle), std::optional<std::string>(""));  // dropped unanswered
  ::close(idle);
  int half = connect_to(first_->socket_path());  // stops in the middle of its message
  // Sends 10 of the 13 bytes: the 8-byte header and 2 of the 5 announced text bytes.
  ASSERT_EQ(::send(half, platform::encode_message(1542, "/w|/p").data(), 10, 0), 10);
  EXPECT_EQ(loop_until_closed(half), std::optional<std::string>(""));
  ::close(half);
  int big = connect_to(first_->socket_path());  // announces 1 MiB: answered without being read
  std::string header = platform::encode_message(1542, "").substr(0, 4);
  // The first four bytes are the tag. The size bytes 00 00 10 00, read little-endian, are
  // 0x100000, one MiB.
  header += std::string("\0\0\x10\0", 4);
  ASSERT_EQ(::send(big, header.data(), header.size(), 0), 8);
  EXPECT_EQ(loop_until_closed(big), std::optional<std::string>(one));
  ::close(big);
  // None of the three connections reached the callback.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(GuardTest, ConnectionsBeyondTheCapWaitTheirTurn) {
  platform::GuardLimits limits;
  limits.max_connections = 2;
  limits.read_timeout_ms = 100;
  start_first(limits);
  std::vector<int> idle;
  // Six idle clients against a cap of two; the second copy's connection still gets served once
  // timeouts free slots.
  for (int i = 0; i < 6; ++i) idle.push_back(connect_to(first_->socket_path()));
  auto outcome = off_main([&] {
    SingleInstance second(dir_, "id", limits);
    return second.acquire(nullptr, platform::build_hand_over_text("/w", {"/p"}));
  });
  EXPECT_EQ(outcome, SingleInstance::Outcome::HandedOver);
  EXPECT_EQ(calls_.size(), 1u);
  for (int fd : idle) ::close(fd);
}

// Out of file descriptors, accepting pauses instead of being retried at once, over and over.
TEST_F(GuardTest, AcceptFailuresDoNotSpinTheLoop) {
  platform::GuardLimits limits;
  // A 60 s retry delay, so after one failed accept the listener stays paused for the rest of this
  // test.
  limits.accept_retry_ms = 60000;
  start_first(limits);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // Calling dup(0) until it fails fills the table lowered to 64 descriptors.
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ::close(filler.back());  // room for the client's socket, none for the accepted one
  filler.pop_back();
  int client = connect_to(first_->socket_path());
  ASSERT_GE(client, 0);
  int busy = 0;
  // Of 200 non-blocking iterations, at most 5 may dispatch anything, so the failing accept is not
  // retried on every pass.
  for (int i = 0; i < 200; ++i) busy += g_main_context_iteration(nullptr, FALSE) ? 1 : 0;
  EXPECT_LE(busy, 5);
  ::close(client);
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// A lock holder whose socket never takes the message: the second copy stops waiting and counts the
// start as handed over.
TEST_F(GuardTest, SecondCopyGivesUpOnASilentInstance) {
  int lock = ::open((dir_ + "/id-sim").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, (dir_ + "/id-siw").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Backlog 0 plus four non-blocking connects fill the accept queue, so the copy's connect cannot
  // complete within its 200 ms reply timeout.
  ASSERT_EQ(::listen(sock, 0), 0);
  std::vector<int> queued;  // fill the queue so that a connect has to wait
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) queued.push_back(fd); else ::close(fd);
  }
  platform::GuardLimits limits;
  limits.reply_timeout_ms = 200;
  SingleInstance copy(dir_, "id", limits);
  EXPECT_EQ(copy.acquire(nullptr, "x"), SingleInstance::Outcome::HandedOver);
  // One that was let in but never answered.
  for (int fd : queued) ::close(fd);
  queued.clear();
  // With the queue emptied the connect goes through, but nothing ever accepts or answers it, and
  // the timeout still ends in HandedOver.
  SingleInstance again(dir_, "id", limits);
  EXPECT_EQ(again.acquire(nullptr, "x"), SingleInstance::Outcome::HandedOver);
  ::close(sock);
  ::close(lock);
}

TEST_F(GuardTest, AbstractNameWhenNoFolderServes) {
  // An empty folder selects an abstract socket name, so socket_path() starts with NUL; the pid in
  // the id keeps concurrent test runs apart.
  first_ = std::make_unique<SingleInstance>("", "zavri-test-" + std::to_string(::getpid()));
  ASSERT_EQ(first_->acquire([this](Args args, std::string cwd) { calls_.push_back({std::move(cwd), std::move(args)}); },
                            ""),
            SingleInstance::Outcome::First);
  EXPECT_EQ(first_->socket_path()[0], '\0');
  auto outcome = off_main([&] {
    SingleInstance second("", "zavri-test-" + std::to_string(::getpid()));
    return second.acquire(nullptr, platform::build_hand_over_text("/w", {"/p"}));
  });
  EXPECT_EQ(outcome, SingleInstance::Outcome::HandedOver);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].cwd, "/w");
  // Release also frees the abstract name, so the next instance becomes First.
  first_->release();
  SingleInstance next("", "zavri-test-" + std::to_string(::getpid()));
  EXPECT_EQ(next.acquire(nullptr, "x"), SingleInstance::Outcome::First);
}

TEST_F(GuardTest, FolderFallsBackWhenTheRuntimeFolderCannotServe) {
  const std::string data = dir_ + "/data";
  const std::string file = dir_ + "/file";
  g_file_set_contents(file.c_str(), "x", 1, nullptr);
  const std::string long_dir = dir_ + "/" + std::string(100, 'l');
  g_mkdir(long_dir.c_str(), 0700);
  // The original value is kept here and restored at the end, because every case overwrites the
  // variable.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* runtime;  // nullptr: unset
    std::string folder;
  } cases[] = {
      {dir_.c_str(), dir_},
      {nullptr, data},
      {"", data},
      {"relative", data},
      {"/nonexistent-zavri-runtime", data},
      {file.c_str(), data},
      {long_dir.c_str(), data},  // the socket's path would not fit
  };
  // Only an existing absolute directory, short enough for the socket path, is taken. Unset, empty,
  // relative, missing, a file or the long folder all fall back to data, which ends up with mode
  // 0700.
  for (const Case& c : cases) {
    if (c.runtime)
      g_setenv("XDG_RUNTIME_DIR", c.runtime, TRUE);
    else
      g_unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::guard_folder(data, "id"), c.folder) << (c.runtime ? c.runtime : "(unset)");
  }
  struct stat st;
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  g_unsetenv("XDG_RUNTIME_DIR");
  // A data folder open to others, or one whose socket path would not fit: the abstract name.
  ::chmod(data.c_str(), 0755);
  // An empty result is the folder value AbstractNameWhenNoFolderServes passes to select the
  // abstract name.
  EXPECT_EQ(platform::guard_folder(data, "id"), "");
  EXPECT_EQ(platform::guard_folder(long_dir, "id"), "");
  if (saved) g_setenv("XDG_RUNTIME_DIR", keep.c_str(), TRUE);
  g_remove(file.c_str());
  g_rmdir(data.c_str());
  g_rmdir(long_dir.c_str());
}

}  // namespace
