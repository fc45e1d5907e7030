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

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using platform::SingleInstance;
using Args = std::vector<std::string>;
const std::string FFFD = "\xEF\xBF\xBD";

TEST(HandOverText, BuildsWorkingDirectoryThenBarArgumentsThenNul) {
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
  for (const auto& c : cases) {
    auto h = platform::parse_hand_over_text(c.bytes);
    EXPECT_EQ(h.cwd, c.cwd) << c.bytes;
    EXPECT_EQ(h.args, c.args) << c.bytes;
  }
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
  for (const auto& c : cases) EXPECT_EQ(platform::decode_utf8_lossy(c.in), c.out);
}

TEST(HandOverMessage, FramesTagAndSize) {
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
    first_.reset();
    for (const char* name : {"id-sim", "id-siw"}) g_remove((dir_ + "/" + name).c_str());
    g_rmdir(dir_.c_str());
  }

  // Runs fn on another thread (it blocks until the first instance answers) while this thread runs the
  // main loop.
  template <class F>
  auto off_main(F fn) {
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

  void start_first() {
    first_ = std::make_unique<SingleInstance>(dir_, "id");
    std::string warning;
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
  ASSERT_EQ(::stat(first_->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto outcome = off_main([&] {
    SingleInstance second(dir_, "id");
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
  EXPECT_EQ(off_main([&] { return platform::send_message(path, 7, std::string("/w|/p\0", 6)); }), true);
  EXPECT_EQ(off_main([&] { return platform::send_message(path, 1542, ""); }), true);  // empty text
  EXPECT_EQ(off_main([&] {  // claims more bytes than any hand-over could hold
              return platform::send_message(path, 1542, std::string(platform::kMaxMessageBytes + 1, 'x'));
            }), std::optional<bool>(false));
  // A sender that leaves mid-header, then one whose text is not UTF-8.
  off_main([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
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
  int fd = ::open((dir_ + "/id-sim").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  SingleInstance copy(dir_, "id");
  EXPECT_EQ(copy.acquire(nullptr, "x"), SingleInstance::Outcome::Unguarded);
  ::close(fd);
}

TEST_F(GuardTest, ReleaseRemovesTheSocketAndFreesTheLock) {
  start_first();
  first_->release();
  EXPECT_FALSE(g_file_test(first_->socket_path().c_str(), G_FILE_TEST_EXISTS));
  SingleInstance next(dir_, "id");
  EXPECT_EQ(next.acquire(nullptr, "x"), SingleInstance::Outcome::First);
  EXPECT_TRUE(g_file_test(next.socket_path().c_str(), G_FILE_TEST_EXISTS));
}

}  // namespace
