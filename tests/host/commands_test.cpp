/*
 * Tests the application's command dispatcher against a fake host that records hotkey requests and
 * queues spawned work instead of running it. Each Call wraps an Invoke whose responder stores the
 * single answer it receives. `dispatch` hands the call over, runs the queued tasks, and returns
 * that answer. The cases cover argument decoding errors and their texts, names that must be
 * ignored, the hotkey command, and file reading. Reading is checked for pipes, devices, NUL
 * characters in paths, unknown-size files and non-UTF-8 content, using a fresh temporary directory
 * per test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "app/commands.h"

namespace {

namespace fs = std::filesystem;
using host::Json;

// One recorded reply: whether the call succeeded and the JSON it carried.
struct Answer {
  bool ok = false;
  Json payload;
};

struct Call {
  host::Invoke invoke;
  // Held through a shared pointer, so the responder's callback and the Call see the same slot
  // however the Call object is passed around.
  std::shared_ptr<std::optional<Answer>> answer = std::make_shared<std::optional<Answer>>();

  Call(std::string cmd, Json args, bool bytes = false) {
    invoke.cmd = std::move(cmd);
    invoke.args = std::move(args);
    invoke.bytes_payload = bytes;
    // The lambda captures the shared slot rather than `this`, so the callback does not depend on
    // where the Call lives.
    auto slot = answer;
    invoke.responder = std::make_shared<host::Responder>([slot](bool ok, const Json& payload) {
      // A second answer to one call fails the test, but the later answer still overwrites the
      // first.
      if (slot->has_value()) ADD_FAILURE() << "answered twice";
      *slot = Answer{ok, payload};
    });
  }
};

// Fake host: set_hotkey records every accelerator and returns `hotkey_error`, where nullopt means
// success. spawn only queues, so each test decides when background work runs.
class FakeHost : public zavri::CommandHost {
 public:
  std::optional<std::string> hotkey_error;
  std::vector<std::string> accelerators;
  std::vector<std::function<void()>> tasks;
  std::optional<std::string> set_hotkey(const std::string& accelerator) override {
    accelerators.push_back(accelerator);
    return hotkey_error;
  }
  void spawn(std::function<void()> fn) override { tasks.push_back(std::move(fn)); }
};

// Dispatches the call, which must be handled and answered once its tasks have run.
Answer dispatch(FakeHost& host, Call call) {
  // The dispatcher must claim the command, returning true.
  EXPECT_TRUE(zavri::dispatch_command(host, call.invoke));
  // Moves the queued tasks out and leaves the host's queue empty for the next dispatch. Only tasks
  // queued before this point are run.
  for (auto& task : std::exchange(host.tasks, {})) task();
  EXPECT_TRUE(call.answer->has_value());
  // Falls back to a default failed Answer when nothing arrived, so the test reports a failure
  // instead of throwing.
  return call.answer->value_or(Answer{});
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place and creates the directory, so each test gets its own
    // folder.
    char tmpl[] = "/tmp/zavri-commands-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    // Binary mode writes the bytes unchanged, including "\r\n" and embedded NULs.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

// Each reason is appended to "invalid args `path` for command `read_text_file`: ". A key differing
// only in case and a non-object args value both count as missing. A bytes payload gets its own
// reason.
TEST(CommandArgs, DecodingErrorsAreTheHostTexts) {
  const struct {
    Json args;
    bool bytes;
    const char* reason;
  } cases[] = {
      {Json::object(), false, "command read_text_file missing required key path"},
      {Json{{"Path", "x"}}, false, "command read_text_file missing required key path"},
      {Json::array({"x"}), false, "command read_text_file missing required key path"},
      {Json::object(), true,
       "command read_text_file expected a value for key path but the IPC call used a bytes payload"},
      {Json{{"path", 5}}, false, "invalid type: integer `5`, expected a string"},
      {Json{{"path", -7}}, false, "invalid type: integer `-7`, expected a string"},
      {Json{{"path", 1.5}}, false, "invalid type: floating point `1.5`, expected a string"},
      {Json{{"path", true}}, false, "invalid type: boolean `true`, expected a string"},
      {Json{{"path", nullptr}}, false, "invalid type: null, expected a string"},
      {Json{{"path", Json::array({"a"})}}, false, "invalid type: sequence, expected a string"},
      {Json{{"path", Json{{"a", 1}}}}, false, "invalid type: map, expected a string"},
  };
  FakeHost host;
  for (const auto& c : cases) {
    Answer a = dispatch(host, Call("read_text_file", c.args, c.bytes));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, std::string("invalid args `path` for command `read_text_file`: ") + c.reason);
  }
}

// Whole values keep ".0", and 1e15 is still written out in full. From 1e16 the exponent form is
// used, and negative zero keeps its sign.
TEST(CommandArgs, DescribesFloatsAsTheJsonReaderPrintsThem) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},       {0.1, "0.1"},       {-0.0, "-0.0"},    {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {0.001, "0.001"},   {1.5e-7, "1.5e-7"}, {123456.789e20, "1.23456789e25"},
  };
  for (auto [value, text] : cases)
    EXPECT_EQ(zavri::describe_json_value(Json(value)), std::string("floating point `") + text + "`");
  // The largest unsigned 64-bit value is described as an integer, not as a floating point.
  EXPECT_EQ(zavri::describe_json_value(Json(18446744073709551615ull)), "integer `18446744073709551615`");
  // Strings are shown in double quotes with the quote and newline escaped.
  EXPECT_EQ(zavri::describe_json_value(Json("a\"b\n")), "string \"a\\\"b\\n\"");
}

// Only exact names are handled: a case change, a trailing space, a plural, a plugin-style name or
// the empty name all return false. None of these answers the call, sets a hotkey or spawns a task.
TEST(Dispatch, OtherNamesAreNotHandledAndNotAnswered) {
  FakeHost host;
  for (const char* name : {"Read_text_file", "read_text_file ", "set_hotkeys", "plugin:fs|read", ""}) {
    Call call(name, Json{{"path", "/"}});
    EXPECT_FALSE(zavri::dispatch_command(host, call.invoke)) << name;
    EXPECT_FALSE(call.answer->has_value()) << name;
  }
  EXPECT_TRUE(host.accelerators.empty());
  EXPECT_TRUE(host.tasks.empty());
}

TEST(Dispatch, SetHotkeyAnswersNullOrTheError) {
  FakeHost host;
  // Extra keys are ignored, and success answers null.
  Answer ok = dispatch(host, Call("set_hotkey", Json{{"accelerator", "Alt+F9"}, {"extra", 1}}));
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.payload.is_null());
  // The host's error text becomes the rejection payload unchanged.
  host.hotkey_error = "无法解析热键";
  Answer failed = dispatch(host, Call("set_hotkey", Json{{"accelerator", "x+"}}));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.payload, "无法解析热键");
  // A missing accelerator is rejected before the host is asked, so the host records only two
  // accelerators.
  Answer missing = dispatch(host, Call("set_hotkey", Json::object()));
  EXPECT_EQ(missing.payload,
            "invalid args `accelerator` for command `set_hotkey`: command set_hotkey missing required key accelerator");
  EXPECT_EQ(host.accelerators, (std::vector<std::string>{"Alt+F9", "x+"}));
}

// Argument decoding for ocr_image happens inside the spawned task, so dispatch returns without
// answering even for a bad path.
TEST(Dispatch, OcrImageRunsAsATaskThatDecodesItsPath) {
  FakeHost host;
  Call call("ocr_image", Json{{"path", 3}});
  EXPECT_TRUE(zavri::dispatch_command(host, call.invoke));
  EXPECT_FALSE(call.answer->has_value());
  ASSERT_EQ(host.tasks.size(), 1u);
  host.tasks[0]();
  ASSERT_TRUE(call.answer->has_value());
  EXPECT_EQ((*call.answer)->payload,
            "invalid args `path` for command `ocr_image`: invalid type: integer `3`, expected a string");
}

// A missing file is answered with the system message followed by the errno number in parentheses.
TEST(Dispatch, ReadTextFileRunsAsATask) {
  FakeHost host;
  Call call("read_text_file", Json{{"path", "/nonexistent/x"}});
  EXPECT_TRUE(zavri::dispatch_command(host, call.invoke));
  EXPECT_FALSE(call.answer->has_value());
  ASSERT_EQ(host.tasks.size(), 1u);
  host.tasks[0]();
  ASSERT_TRUE(call.answer->has_value());
  EXPECT_EQ((*call.answer)->payload, "No such file or directory (os error 2)");
}

using ReadTextFile = TempDir;

// The real file name is followed by a NUL byte and "/nonexistent". A read that stopped at the NUL
// would succeed, so both commands must refuse the whole string.
TEST_F(ReadTextFile, RefusesAPathWithANulCharacter) {
  const std::string real = write("bom.txt", "text");
  FakeHost host;
  for (const char* command : {"read_text_file", "ocr_image"}) {
    Answer a = dispatch(host, Call(command, Json{{"path", real + std::string("\0/nonexistent", 13)}}));
    EXPECT_FALSE(a.ok) << command;
    EXPECT_EQ(a.payload, "path contains a NUL character") << command;
  }
}

// Runs the read on a thread of its own, so that a read that blocks fails the test instead of hanging it;
// `unblock` then ends the blocked read.
zavri::CommandResult read_without_hanging(const std::string& path, const std::function<void()>& unblock) {
  // The promise is shared with the detached thread, so it stays valid even when this function
  // returns before the read finishes.
  auto done = std::make_shared<std::promise<zavri::CommandResult>>();
  auto result = done->get_future();
  // The thread is detached, so a read that never returns cannot hold up the test. It gets its own
  // copy of the path.
  std::thread([path, done] { done->set_value(zavri::read_text_file(path)); }).detach();
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << path << " blocked";
    // Unblocking lets the detached read finish, which is what makes result.get() return.
    unblock();
  }
  return result.get();
}

TEST_F(ReadTextFile, RefusesPipesAndDevicesWithoutBlocking) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening and at once closing a non-blocking write end lets a reader waiting to open the FIFO
  // proceed and then see end of file.
  auto open_writer = [&] { close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); };
  // A FIFO and the character device /dev/null must both be refused by file type, without being
  // read.
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    auto result = read_without_hanging(path, open_writer);
    EXPECT_FALSE(result.ok) << path;
    EXPECT_EQ(result.error, "not a regular file") << path;
  }
}

// A reader that trusted the reported size would return nothing here, so the content must be read
// to its end.
TEST_F(ReadTextFile, ReadsAFileWhoseSizeIsNotKnownUpFront) {
  // Files of the proc file system report a size of 0 and still have content.
  auto result = zavri::read_text_file("/proc/self/status");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_NE(result.value.get<std::string>().find("Name:"), std::string::npos);
}

// A byte order mark, CRLF line ends, an empty file and an embedded NUL all come back byte for
// byte. The extra "other" key is ignored.
TEST_F(ReadTextFile, AnswersTheTextUnchanged) {
  FakeHost host;
  const std::pair<const char*, std::string> cases[] = {
      {"bom.txt", "\xEF\xBB\xBFhello\r\nworld"},
      {"empty.txt", ""},
      {"nul.txt", std::string("a\0b", 3)},
  };
  for (const auto& [name, bytes] : cases) {
    Answer a = dispatch(host, Call("read_text_file", Json{{"path", write(name, bytes)}, {"other", false}}));
    EXPECT_TRUE(a.ok) << name;
    EXPECT_EQ(a.payload, bytes) << name;
  }
}

// UTF-16 with its byte order mark and a Latin-1 byte are both refused as invalid UTF-8. The system
// failures are reported with their errno numbers, 2 and 21.
TEST_F(ReadTextFile, FailsWithTheSystemErrorOrInvalidUtf8) {
  const std::string utf16("\xFF\xFEh\0i\0", 6);
  const std::pair<std::string, const char*> cases[] = {
      {write("utf16.txt", utf16), "stream did not contain valid UTF-8"},
      {write("latin1.txt", "caf\xE9"), "stream did not contain valid UTF-8"},
      {(dir_ / "missing.txt").string(), "No such file or directory (os error 2)"},
      {dir_.string(), "Is a directory (os error 21)"},
  };
  for (const auto& [path, error] : cases) {
    auto result = zavri::read_text_file(path);
    EXPECT_FALSE(result.ok) << path;
    EXPECT_EQ(result.error, error) << path;
  }
}

}  // namespace
