#pragma once
// File access that decides on the object it opened, not on a path checked earlier.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The system's error text: "<message> (os error <code>)".
std::string os_error_text(int code);

// Answered for a path that holds a NUL character, which would silently cut it short.
inline constexpr const char* kNulInPath = "path contains a NUL character";
// Answered for a pipe, socket or device, which could block or never end.
inline constexpr const char* kNotRegularFile = "not a regular file";

inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Opens `relative` beneath the directory `dirfd` without following any symbolic link and without
// leaving the directory. Uses openat2 where the kernel has it, else opens one component at a time
// (`use_openat2` = false forces that). Returns the descriptor, or -1 with errno set.
int open_beneath(int dirfd, std::string_view relative, int flags, mode_t mode, bool use_openat2 = true);

// The whole of a regular file, read in one pass on the calling thread. Pipes, sockets and devices
// are refused without blocking; on failure, the error text.
std::optional<std::string> read_regular_file(const std::string& path, std::string& out);

}  // namespace platform
