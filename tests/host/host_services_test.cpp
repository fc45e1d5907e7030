/*
 * Tests the path, opener and dialog services by passing them Invoke objects whose responder writes
 * the rejection text into a string, or empty on success. Each service's handle must claim the
 * operations it knows and answer bad arguments with the shared "invalid args" texts. Paths holding
 * a NUL character must be refused.
 */
#include <gtest/gtest.h>

#include "host/services/dialog_service.h"
#include "host/services/opener_service.h"
#include "host/services/path_service.h"
#include "host/services/service_args.h"

namespace {

// On success the error string is cleared; on failure it receives the payload, which must then be a
// string. The pointed-to string must outlive the call's answer.
host::Invoke call_with(host::Json args, std::string* error) {
  host::Invoke call;
  call.args = std::move(args);
  call.responder = std::make_shared<host::Responder>([error](bool ok, const host::Json& v) {
    *error = ok ? "" : v.get<std::string>();
  });
  return call;
}

// A trailing slash is not doubled, and an absolute piece discards everything before it, so "a",
// "/abs", "b" gives "/abs/b". No pieces give an empty path.
TEST(PathService, JoinsPieces) {
  struct Case {
    std::vector<std::string> in;
    std::string out;
  } cases[] = {
      {{"/home/u/Downloads", "ZAVRI-1.png"}, "/home/u/Downloads/ZAVRI-1.png"},
      {{"/home/u/Downloads/", "ZAVRI-1.png"}, "/home/u/Downloads/ZAVRI-1.png"},
      {{"a", "/abs", "b"}, "/abs/b"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host::join_paths(c.in), c.out);
}

// A directory number that decodes but names no known directory is answered with "unknown path"
// instead of an argument error.
TEST(PathService, ArgumentErrors) {
  host::PathService svc;
  struct Case {
    const char* op;
    host::Json args;
    std::string error;
  } cases[] = {
      {"join", host::Json::object(), "invalid args `paths` for command `join`: command join missing required key paths"},
      {"join", {{"paths", "x"}}, "invalid args `paths` for command `join`: invalid type: string \"x\", expected a sequence"},
      {"join", {{"paths", {"a", 1}}}, "invalid args `paths` for command `join`: invalid type: integer `1`, expected a string"},
      {"resolve_directory", {{"directory", true}},
       "invalid args `directory` for command `resolve_directory`: invalid type: boolean `true`, expected u16"},
      {"resolve_directory", {{"directory", 1}}, "unknown path"},
      {"join", {{"paths", {"/tmp", std::string("a.png\0.txt", 10)}}}, "path contains a NUL character"},
  };
  for (auto& c : cases) {
    // The marker stays in place if the service never answers, so a silent call shows up in the
    // comparison.
    std::string error = "<unanswered>";
    host::Invoke call = call_with(c.args, &error);
    EXPECT_TRUE(svc.handle(c.op, call, {}));
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  host::Invoke call = call_with({}, &error);
  // An operation the service does not know returns false.
  EXPECT_FALSE(svc.handle("basename", call, {}));
}

TEST(OpenerService, RefusesToRevealAPathWithANulCharacter) {
  host::OpenerService svc;
  const std::string cut("/tmp\0/etc", 9);
  for (const host::Json& args : {host::Json{{"path", cut}}, host::Json{{"paths", {"/tmp", cut}}}}) {
    std::string error = "<unanswered>";
    host::Invoke call = call_with(args, &error);
    EXPECT_TRUE(svc.handle("reveal_item_in_dir", call, {}));
    EXPECT_EQ(error, "path contains a NUL character") << args;
  }
}

TEST(DialogService, ExtensionPatternsIgnoreCase) {
  // Each letter becomes a bracket pair of its lower and upper case, digits stay as they are, and
  // "*" is passed through unchanged.
  EXPECT_EQ(host::extension_pattern("png"), "*.[pP][nN][gG]");
  EXPECT_EQ(host::extension_pattern("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(host::extension_pattern("*"), "*");
}

}  // namespace
