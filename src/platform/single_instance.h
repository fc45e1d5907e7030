#pragma once
// Single-instance guard: the first instance holds an exclusive lock on "<identifier>-sim" and listens on
// the Unix stream socket "<identifier>-siw" in the same folder; a later copy that finds the lock held
// hands its start over through that socket.
//
// Wire format of the one message a second copy sends (integers little-endian):
//   u32 tag (1542 for a hand-over) | u32 byte count | the hand-over text's bytes, final NUL included
// The first instance answers with a u32 1 once its handler has run, whatever the tag.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::uint32_t kHandOverTag = 1542;
inline constexpr std::size_t kMessageHeaderSize = 8;
// Larger messages are not read (a command line is far below this).
inline constexpr std::uint32_t kMaxMessageBytes = 4u << 20;

// The working directory, then "|" and each argument, then one NUL.
std::string build_hand_over_text(std::string_view cwd, const std::vector<std::string>& args);

struct HandOver {
  std::string cwd;
  std::vector<std::string> args;
};

// Reads a hand-over text: the bytes up to the first NUL (all of them when there is none), decoded as
// UTF-8 with each invalid sequence replaced by U+FFFD, split at every "|".
HandOver parse_hand_over_text(std::string_view bytes);

// UTF-8 with each maximal invalid subpart replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Header + payload of one message.
std::string encode_message(std::uint32_t tag, std::string_view payload);

struct MessageHeader {
  std::uint32_t tag = 0;
  std::uint32_t size = 0;
};
// Decodes the first kMessageHeaderSize bytes; nullopt when there are fewer.
std::optional<MessageHeader> decode_header(std::string_view bytes);

// The working directory as text; empty when it cannot be read or is not valid UTF-8.
std::string current_dir_text();

// This process's command line as it was given (argv[0] first); arguments that are not valid UTF-8
// are carried with U+FFFD in place of the invalid bytes.
std::vector<std::string> process_arguments();

// The folder holding the lock and the socket: $XDG_RUNTIME_DIR, else `fallback` (created when missing).
std::string guard_folder(const std::string& fallback);

class SingleInstance {
 public:
  enum class Outcome {
    First,      // holds the lock (and, normally, listens for later copies)
    HandedOver, // another instance took the start over; this process should end with code 0
    Unguarded,  // the lock is held but nobody answers: run without the guard
  };
  // Called on the thread running the GLib default main context, once per hand-over.
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  SingleInstance(std::string folder, std::string identifier);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Runs the guard. A second copy sends `hand_over_text` (blocking until the answer) and gets HandedOver.
  // Problems that leave the guard incomplete are described in *warning (the outcome stays usable).
  Outcome acquire(Handler handler, std::string_view hand_over_text, std::string* warning = nullptr);

  // Stops listening, removes the socket and releases the lock (idempotent).
  void release();

  std::string lock_path() const;
  std::string socket_path() const;

 private:
  struct Listener;
  std::string folder_;
  std::string identifier_;
  int lock_fd_ = -1;
  std::unique_ptr<Listener> listener_;
};

// Sends one message to the socket at `path` and waits for the 4-byte answer. nullopt when no instance
// of this user could be reached; otherwise whether a complete answer came back.
std::optional<bool> send_message(const std::string& path, std::uint32_t tag, std::string_view payload);

}  // namespace platform
