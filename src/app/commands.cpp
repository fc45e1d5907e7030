/*
 * Handles the program's own page commands: read_text_file, set_hotkey and ocr_image.
 * dispatch_command matches on the command name. File reading and OCR run as tasks through the
 * CommandHost's spawn, while set_hotkey runs inline. Each command answers through the call's
 * responder, if it has one. Argument errors are worded like the host's own decoder, so the file
 * also holds a JSON value describer with its own float layout and string quoting.
 */
#include "app/commands.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>

#include "platform/files.h"
#include "platform/unicode_text.h"

namespace zavri {
namespace {

// Shortest round-trip digits, laid out the way the JSON reader prints a float.
std::string format_float(double v) {
  // Zero keeps its sign, so -0.0 prints "-0.0".
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Scientific form without a precision gives the shortest round-trip digits, e.g. 1234.5 becomes
  // "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  std::string out;
  if (s[0] == '-') {
    out = "-";
    s.erase(0, 1);
  }
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int length = static_cast<int>(digits.size());
  // For 1234.5: digits "12345", exponent 3, so kk = 4 and k = -1, and the second branch gives
  // "1234.5".
  int kk = std::stoi(s.substr(e + 1)) + 1;  // v = 0.<digits> * 10^kk
  int k = kk - length;
  // For 100.0: digits "1", kk = 3, k = 2, giving "100.0". For 0.001: kk = -2, giving "0.001". For
  // 1e20: kk = 21 is past 16, giving "1e20". For 1.5e-7, the last branch gives "1.5e-7".
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(k, '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(-kk, '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void answer(const host::Invoke& call, const CommandResult& result) {
  // A call without a responder gets no answer, and the result is dropped.
  if (!call.responder) return;
  if (result.ok) {
    call.responder->resolve(result.value);
  } else {
    call.responder->reject(result.error);
  }
}

class AppCommandHost : public CommandHost {
 public:
  explicit AppCommandHost(host::App& app) : app_(app) {}
  std::optional<std::string> set_hotkey(const std::string& accelerator) override {
    return zavri::set_hotkey(app_, accelerator);
  }
  void spawn(std::function<void()> fn) override { app_.spawn(std::move(fn)); }

 private:
  host::App& app_;
};

}  // namespace

std::string describe_json_value(const host::Json& value) {
  switch (value.type()) {
    case host::Json::value_t::null: return "null";
    // Example outputs: 5 gives "integer `5`", and a string is given with its quoted, escaped text.
    // The default case covers the remaining value type as a byte array.
    case host::Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case host::Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case host::Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case host::Json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
    case host::Json::value_t::string: return "string " + quoted(value.get<std::string>());
    case host::Json::value_t::array: return "sequence";
    case host::Json::value_t::object: return "map";
    default: return "byte array";
  }
}

std::optional<std::string> decode_string_arg(const host::Invoke& call, std::string_view key, std::string* error) {
  std::string reason;
  // A bytes payload is refused before the arguments are looked at.
  if (call.bytes_payload) {
    reason = "command " + call.cmd + " expected a value for key " + std::string(key) +
             " but the IPC call used a bytes payload";
  } else if (!call.args.is_object() || !call.args.contains(std::string(key))) {
    reason = "command " + call.cmd + " missing required key " + std::string(key);
  } else {
    const host::Json& value = call.args.find(std::string(key)).value();
    if (value.is_string()) return value.get<std::string>();
    reason = "invalid type: " + describe_json_value(value) + ", expected a string";
  }
  *error = "invalid args `" + std::string(key) + "` for command `" + call.cmd + "`: " + reason;
  return std::nullopt;
}

CommandResult read_text_file(const std::string& path) {
  std::string bytes;
  // The read error text becomes the command's error. The content must also be valid UTF-8, since
  // it is returned as a JSON string.
  if (auto error = platform::read_regular_file(path, bytes)) return CommandResult::failure(*error);
  if (!platform::is_valid_utf8(bytes)) return CommandResult::failure("stream did not contain valid UTF-8");
  return CommandResult::success(host::Json(std::move(bytes)));
}

bool dispatch_command(CommandHost& host, host::Invoke& call) {
  std::string error;
  if (call.cmd == "read_text_file") {
    // A large file or a slow drive must not hold up the window, the tray and the hotkey.
    host.spawn([call = std::move(call)] {
      std::string error;
      auto path = decode_string_arg(call, "path", &error);
      answer(call, path ? read_text_file(*path) : CommandResult::failure(error));
    });
    return true;
  }
  if (call.cmd == "set_hotkey") {
    // set_hotkey runs on the calling thread; success is answered with null.
    auto accelerator = decode_string_arg(call, "accelerator", &error);
    if (!accelerator) {
      answer(call, CommandResult::failure(error));
    } else if (auto failed = host.set_hotkey(*accelerator)) {
      answer(call, CommandResult::failure(*failed));
    } else {
      answer(call, CommandResult::success(nullptr));
    }
    return true;
  }
  if (call.cmd == "ocr_image") {
    host.spawn([call = std::move(call)] {
      std::string error;
      auto path = decode_string_arg(call, "path", &error);
      // answer returns void, so its call can be returned directly from the task.
      if (!path) return answer(call, CommandResult::failure(error));
      try {
        // Each callback holds its own copy of the call, so the responder stays reachable after
        // this task ends. An exception thrown while starting the exchange becomes a failure
        // answer.
        ocr_image(*path, [call](CommandResult result) { answer(call, result); });
      } catch (const std::exception& e) {
        answer(call, CommandResult::failure(e.what()));
      }
    });
    return true;
  }
  // False tells the caller the name is none of these commands.
  return false;
}

bool dispatch_command(host::App& app, host::Invoke& call) {
  // Wraps the application so that the testable overload can do the work.
  AppCommandHost host(app);
  return dispatch_command(host, call);
}

}  // namespace zavri
