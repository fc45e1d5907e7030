#pragma once
// Single-instance guard: the first instance holds an exclusive lock on "<identifier>-sim" and listens on
// the Unix stream socket "<identifier>-siw" in the same folder; a later copy that finds the lock held
// hands its start over through that socket. Where no usable folder exists, the socket has a per-user
// name in the abstract namespace instead, and binding that name is the lock.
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
inline constexpr std::uint32_t kMaxMessageBytes = 64u << 10;

// What the guard spends on other processes. Anyone of this user can connect, so the first instance
// serves a few connections at a time, each for a few seconds, and a second copy waits a bounded time.
struct GuardLimits {
  std::size_t max_connections = 8;
  std::uint32_t max_message_bytes = kMaxMessageBytes;
  unsigned read_timeout_ms = 3000;   // a connection that has not sent its message by then is dropped
  unsigned reply_timeout_ms = 5000;  // a second copy's wait to connect, send and be answered
  unsigned accept_retry_ms = 250;    // pause after an accept failed for want of resources
};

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

// The folder holding the lock and the socket: $XDG_RUNTIME_DIR when it is a folder this process can
// write to and the socket's path fits; else `fallback` (created when missing) when it is this user's
// own with mode 0700 and the path fits; else "" (the abstract socket name).
std::string guard_folder(const std::string& fallback, const std::string& identifier);

class SingleInstance {
 public:
  enum class Outcome {
    First,      // holds the lock (and, normally, listens for later copies)
    HandedOver, // another instance took the start over; this process should end with code 0
    Unguarded,  // the lock is held but nobody answers: run without the guard
  };
  // Called on the thread running the GLib default main context, once per hand-over.
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // An empty folder puts the socket in the abstract namespace.
  SingleInstance(std::string folder, std::string identifier, GuardLimits limits = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Runs the guard. A second copy sends `hand_over_text` (blocking until the answer) and gets HandedOver.
  // Problems that leave the guard incomplete are described in *warning (the outcome stays usable).
  Outcome acquire(Handler handler, std::string_view hand_over_text, std::string* warning = nullptr);

  // Stops listening, removes the socket and releases the lock (idempotent).
  void release();

  std::string lock_path() const;
  // In the abstract namespace: the name, starting with a NUL byte.
  std::string socket_path() const;

 private:
  struct Listener;
  Outcome listen_here(Handler handler, std::string* warning);
  std::string folder_;
  std::string identifier_;
  GuardLimits limits_;
  int lock_fd_ = -1;
  std::unique_ptr<Listener> listener_;
};

// Sends one message to the socket at `path` (a leading NUL: an abstract name) and waits for the 4-byte
// answer, all within timeout_ms. nullopt when no instance of this user listens there; otherwise whether
// a complete answer came back (false also when the instance was too busy to take the message in time).
std::optional<bool> send_message(const std::string& path, std::uint32_t tag, std::string_view payload,
                                 unsigned timeout_ms = GuardLimits{}.reply_timeout_ms);

}  // namespace platform
