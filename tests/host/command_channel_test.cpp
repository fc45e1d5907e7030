// The command channel's parser against malformed, hostile and random messages.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>

#include "host/json.h"
#include "host/router.h"
#include "host/services/service_args.h"

namespace {

using host::Json;

// Writes every opening piece first and then every closing piece, so nested(3) gives "[[[]]]" with
// a depth of 3. A two-token pair such as "{\"a\":[" with "]}" adds two levels for each repetition.
std::string nested(std::size_t levels, const std::string& open = "[", const std::string& close = "]") {
  std::string s;
  // The reserved size is exactly the final length, levels times the combined length of both
  // pieces.
  s.reserve(levels * (open.size() + close.size()));
  for (std::size_t i = 0; i < levels; ++i) s += open;
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s;
}

// Builds a chain of objects whose innermost value is a number, e.g. deep_object(2) gives
// {"a":{"a":1}}, so the number sits inside exactly `levels` objects.
std::string deep_object(std::size_t levels) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(levels, '}');
  return s;
}

// Exactly `limit` levels must parse and one more must not, for arrays and objects alike. Inputs
// tens of thousands of levels deep must also be refused with a text, while brackets inside string
// literals must not count as nesting.
TEST(BoundedJson, RefusesNestingPastTheLimit) {
  // The limit comes from the header, but the last check pins the error text to 256, so the
  // constant and the text must change together.
  const auto limit = host::kMaxJsonDepth;
  struct Case {
    std::string text;
    bool parsed;
  } cases[] = {
      {nested(limit), true},
      {nested(limit + 1), false},
      {deep_object(limit), true},
      {deep_object(limit + 1), false},
      {deep_object(200000), false},
      {"[" + nested(80000) + "]", false},
      {"\"" + std::string(100000, '[') + "\"", true},  // brackets inside a string are text
      {"[\"\\\"[[[\"]", true},                          // ... also after an escaped quote
      {"{\"a\":[1,2,{\"b\":null}]}", true},
      {"[1,", false},
      {"\"\xff\"", false},  // not UTF-8
      {"", false},
  };
  // A refused text must always come with a non-empty error. Only the first 40 characters are
  // printed, since some inputs are hundreds of thousands of bytes long.
  for (const Case& c : cases) {
    std::string error;
    auto value = host::parse_json(c.text, &error);
    EXPECT_EQ(value.has_value(), c.parsed) << c.text.substr(0, 40);
    if (!c.parsed) EXPECT_FALSE(error.empty());
  }
  std::string error;
  // 300 levels is past the limit, and the error text must be exactly this sentence.
  EXPECT_FALSE(host::parse_json(deep_object(300), &error));
  EXPECT_EQ(error, "JSON nested deeper than 256 levels");
}

// Each refusal starts with the same prefix, then names the offending field in backticks with the
// value found and the type expected. A top-level non-object or non-JSON text is described without
// a field. Unknown fields such as "extra" are ignored, and `bytes` may be true or false.
TEST(PageMessage, ChecksEveryField) {
  const std::string malformed = "malformed command message: ";
  struct Case {
    std::string text;
    std::string error;  // empty: parsed
  } cases[] = {
      {R"({"cmd":"plugin:app|name","bytes":1})", malformed + "`bytes`: invalid type: integer `1`, expected a boolean"},
      {R"({"cmd":"plugin:app|name","bytes":null})", malformed + "`bytes`: invalid type: null, expected a boolean"},
      {R"({"cmd":"plugin:app|name","bytes":"yes"})",
       malformed + "`bytes`: invalid type: string \"yes\", expected a boolean"},
      {R"({"cmd":5})", malformed + "`cmd`: invalid type: integer `5`, expected a string"},
      {R"({"cmd":null})", malformed + "`cmd`: invalid type: null, expected a string"},
      {R"({"args":{}})", malformed + "missing `cmd`"},
      {R"([1,2])", malformed + "invalid type: sequence, expected a map"},
      {R"("text")", malformed + "invalid type: string \"text\", expected a map"},
      {"not json", malformed + "invalid JSON"},
      {R"({"cmd":"x","args":)" + deep_object(80000) + "}", malformed + "JSON nested deeper than 256 levels"},
      {R"({"cmd":"x"})", ""},
      {R"({"cmd":"x","args":{"a":[1]},"extra":1})", ""},
      {R"({"cmd":"x","bytes":true})", ""},
      {R"({"cmd":"x","bytes":false,"args":{"k":"v"}})", ""},
  };
  for (const Case& c : cases) {
    auto parsed = host::parse_page_message(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<host::PageMessage>(parsed)) << c.text;
    } else {
      // ASSERT rather than EXPECT, because std::get on the wrong alternative would throw.
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text.substr(0, 60);
      EXPECT_EQ(std::get<std::string>(parsed), c.error);
    }
  }
  // With `bytes` false and object args, the args come through as given.
  auto ok = std::get<host::PageMessage>(host::parse_page_message(R"({"cmd":"x","bytes":false,"args":{"k":"v"}})"));
  EXPECT_EQ(ok.cmd, "x");
  EXPECT_EQ(ok.args, (Json{{"k", "v"}}));
  EXPECT_FALSE(ok.bytes_payload);
  // Array args are replaced by an empty object, and `bytes: true` is kept as bytes_payload.
  auto bytes = std::get<host::PageMessage>(host::parse_page_message(R"({"cmd":"x","bytes":true,"args":[]})"));
  EXPECT_TRUE(bytes.bytes_payload);
  EXPECT_EQ(bytes.args, Json::object());
}

// Arguments that are not an object name no key, so that every command decodes them as it decodes
// an empty object.
TEST(PageMessage, ArgumentsThatAreNotAnObjectNameNoKey) {
  // Every one of these wraps into a message that parses, whatever the args type, including empty
  // strings and empty arrays.
  for (const char* args : {R"("just a string")", "null", "[1,2]", "[]", "42", "-1.5", "true", "false", R"("")"}) {
    auto parsed = host::parse_page_message(std::string(R"({"cmd":"read_text_file","args":)") + args + "}");
    ASSERT_TRUE(std::holds_alternative<host::PageMessage>(parsed)) << args;
    host::Invoke call;
    call.cmd = "read_text_file";
    call.args = std::get<host::PageMessage>(parsed).args;
    std::string answer;
    // The responder captures `answer` by reference and is called inside string_arg, before the
    // next iteration.
    call.responder = std::make_shared<host::Responder>([&](bool, const Json& payload) { answer = payload.dump(); });
    // A missing key yields nullopt and also rejects the call through the responder with the
    // "invalid args" text checked next.
    EXPECT_EQ(host::string_arg(call, "read_text_file", "path"), std::nullopt) << args;
    EXPECT_EQ(answer, Json("invalid args `path` for command `read_text_file`: command read_text_file missing "
                           "required key path").dump()) << args;
  }
}

// Random and hostile texts: every one is parsed or refused with a text, each call is answered once,
// and what is parsed is safe to copy and write out again.
TEST(PageMessage, SurvivesRandomAndHostileMessages) {
  // A fixed seed makes every run generate the same 20000 texts, so a failure can be reproduced.
  std::mt19937 rng(20261217);
  // pick(n) returns a value in [0, n-1], so n must be at least 1.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // Besides real command names, the list holds an empty name, malformed plugin names and a name
  // with an invalid UTF-8 byte.
  const std::string cmds[] = {"plugin:app|name", "read_text_file", "set_hotkey", "plugin:event|emit",
                              "plugin:http|fetch_read_body", "plugin:fs|write_file", "", "plugin:", "|", "x\xff"};
  // Produces random JSON text. Beyond depth 6 only cases 0 to 4 (scalars and a lone surrogate) can
  // be chosen, so recursion always ends.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (depth > 6 ? pick(5) : pick(8)) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      // A value in the signed 32-bit range; one time in three ".5e300" is appended, giving an
      // extreme exponent.
      case 2: return std::to_string(static_cast<long long>(rng()) - (1ll << 31)) + (pick(3) ? "" : ".5e300");
      // Up to 19 copies of one lowercase letter, made into a quoted JSON string by Json::dump.
      case 3: return Json(std::string(pick(20), static_cast<char>('a' + pick(26)))).dump();
      case 4: return "\"\\ud800\"";  // a lone surrogate
      // Between 1 and 400 bracket levels, so roughly a third of these exceed the nesting limit.
      case 5: return nested(1 + pick(400));
      case 6: {
        std::string s = "[";
        // From 0 to 3 elements. The last one gets no comma, so the array stays well-formed apart
        // from its values.
        for (std::size_t i = pick(4); i > 0; --i) s += value(depth + 1) + (i > 1 ? "," : "");
        return s + "]";
      }
      default: {
        std::string s = "{";
        // Keys count down, e.g. three members give "k3", "k2", "k1".
        for (std::size_t i = pick(4); i > 0; --i) s += Json("k" + std::to_string(i)).dump() + ":" + value(depth + 1) + (i > 1 ? "," : "");
        return s + "}";
      }
    }
  };
  // Every call is routed for the top frame of window "main" with a local origin. DenyAll is the
  // permission set, and the lambda accepts only the name "app".
  const host::DenyAll deny;
  host::Caller caller;
  caller.window_label = "main";
  caller.top_frame = true;
  caller.origin = host::Origin::Local;
  std::size_t parsed = 0, refused = 0;
  // Each iteration picks one of four text shapes at random.
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    switch (pick(4)) {
      case 0:  // a message with random fields
        // Three times in four `cmd` is a listed name, dumped with the replace handler so the name
        // with the invalid byte can still be written. Otherwise it is a random value that may not
        // be a string at all.
        text = "{\"cmd\":" + (pick(4) ? Json(cmds[pick(std::size(cmds))]).dump(-1, ' ', false, Json::error_handler_t::replace) : value(5)) +
               (pick(2) ? ",\"args\":" + value(0) : "") + (pick(3) ? "" : ",\"bytes\":" + value(5)) + "}";
        break;
      case 1:  // random bytes
        // From 0 to 63 random bytes.
        for (std::size_t n = pick(64); n > 0; --n) text.push_back(static_cast<char>(rng()));
        break;
      case 2: {  // a valid message cut or with a byte flipped
        text = R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":[1,{"a":"b"}]}})";
        // Either truncates the message to a shorter length (possibly empty) or overwrites one byte
        // at a random position.
        if (pick(2))
          text.resize(pick(text.size()));
        else
          text[pick(text.size())] = static_cast<char>(rng());
        break;
      }
      default:  // deep nesting in every place a value can go
        // The payload repeats "{\"a\":[" 1000 to about 101000 times, which is at least 2000
        // levels. `rid` adds up to 1999 bracket levels of its own.
        text = "{\"cmd\":\"plugin:event|emit\",\"args\":{\"payload\":" + nested(1000 + pick(100000), "{\"a\":[", "]}") +
               ",\"rid\":" + nested(pick(2000)) + "}}";
        break;
    }
    // Counts every call to the responder's callback, whichever path answers.
    int answers = 0;
    {
      // The payload is written out with the replace handler, so an answer carrying invalid UTF-8
      // still serialises.
      auto responder = std::make_shared<host::Responder>([&](bool, const Json& payload) {
        ++answers;
        (void)payload.dump(-1, ' ', false, Json::error_handler_t::replace);
      });
      auto result = host::parse_page_message(text);
      if (auto* error = std::get_if<std::string>(&result)) {
        ++refused;
        // A refused message is answered with the parser's error text.
        responder->reject(*error);
      } else {
        ++parsed;
        auto& message = std::get<host::PageMessage>(result);
        Json copy = message.args;  // a service copies and writes out what it is given
        (void)copy.dump(-1, ' ', false, Json::error_handler_t::replace);
        // A route that is not Refused gets no explicit answer here; it is left to the responder's
        // end of life at the close of the block.
        auto route = host::route_call(message.cmd, caller, deny, [](std::string_view s) { return s == "app"; });
        if (route.kind == host::Route::Kind::Refused) responder->reject(route.error);
      }
    }  // a call left unanswered is answered as its responder goes
    // Each text, refused, routed or left unanswered, must produce exactly one answer.
    EXPECT_EQ(answers, 1) << text.substr(0, 80);
  }
  // Both outcomes must be common, so the generator really exercises the parser and the routing.
  EXPECT_GT(parsed, 1000u);
  EXPECT_GT(refused, 1000u);
}

}  // namespace
