#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.h"
#include "host/json.h"

namespace zavri {

// A command's outcome: a value, or a Command error (the message the page's call fails with).
struct CommandResult {
  bool ok = false;
  host::Json value;
  std::string error;
  static CommandResult success(host::Json v) { return {true, std::move(v), {}}; }
  static CommandResult failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// The host's handler for the program's own commands; false when the name is none of them.
bool dispatch_command(host::App& app, host::Invoke& call);

// The whole file as text, or the system's error text / "stream did not contain valid UTF-8"; only
// regular files are read (blocking; run on a worker).
CommandResult read_text_file(const std::string& path);

// Recognises the text of an image file through the OCR web service. Reads the file on the calling thread
// (run it on a worker); done is called once the exchange has ended, from the transfer loop's thread.
using OcrDone = std::function<void(CommandResult)>;
void ocr_image(const std::string& path, OcrDone done);

// Replaces the registered hotkey; the error text on failure.
std::optional<std::string> set_hotkey(host::App& app, const std::string& accelerator);

// Registers Ctrl+Shift+D; a failure is only written to standard error.
void register_default_hotkey(host::App& app);

// What the dispatcher needs of the application; lets it run without a window system.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  virtual std::optional<std::string> set_hotkey(const std::string& accelerator) = 0;
  // Runs fn as a task on the asynchronous runtime.
  virtual void spawn(std::function<void()> fn) = 0;
};
bool dispatch_command(CommandHost& host, host::Invoke& call);

// A named string argument by the host's decoding rules; on failure *error holds the whole
// "invalid args `<key>` for command `<cmd>`: ..." text.
std::optional<std::string> decode_string_arg(const host::Invoke& call, std::string_view key, std::string* error);

// A JSON value as the JSON reader describes an unexpected one: integer `5`, floating point `1.5`, ...
std::string describe_json_value(const host::Json& value);

}  // namespace zavri
