/*
 * Opens paths confined beneath a directory descriptor, and reads regular files whole. open_beneath
 * rejects absolute and NUL-bearing paths, then uses openat2 with RESOLVE_BENEATH and no symlinks;
 * once the kernel reports openat2 missing or forbidden, a process-wide flag sends this and every
 * later call to a component-by-component openat walk with O_NOFOLLOW that refuses "..".
 * read_regular_file opens without blocking, refuses anything but a regular file and keeps reading
 * past the size it first saw.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// Once set it stays set for the process; atomic so concurrent callers may read and set it.
std::atomic<bool> g_no_openat2{false};  // the kernel said it has none

int openat2_beneath(int dirfd, const std::string& relative, int flags, mode_t mode) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  // openat2 rejects a non-zero mode unless the call can create a file.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    // An empty path opens the directory itself.
    long fd = syscall(SYS_openat2, dirfd, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EAGAIN || errno == EINTR) continue;  // a rename raced the look-up: try again
    // Other errors, such as ENOENT, or ELOOP for a symlink, leave the flag clear, so open_beneath
    // returns them instead of falling back.
    if (errno == ENOSYS || errno == EPERM) g_no_openat2 = true;  // EPERM: a seccomp filter
    return -1;
  }
#else
  (void)dirfd, (void)relative, (void)flags, (void)mode;
  errno = ENOSYS;
  g_no_openat2 = true;
  return -1;
#endif
}

int open_by_components(int dirfd, std::string_view relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  // Example: "a//./b" yields parts "a" and "b"; "a/../b" fails with EXDEV at ".."; a trailing
  // slash adds nothing.
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t slash = std::min(relative.find('/', start), relative.size());
    std::string_view part = relative.substr(start, slash - start);
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  // An empty path or "./" opens "." relative to dirfd, with the caller's flags.
  if (parts.empty()) parts.emplace_back(".");
  int current = dirfd;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // Middle components are opened as O_PATH directories with O_NOFOLLOW, so a symlink there is
    // not followed and the walk fails.
    int fd = last ? openat(current, parts[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                  : openat(current, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, so the failing openat's error is saved around it.
    int saved = errno;
    // Each intermediate descriptor is closed once the next is open; dirfd itself is never closed.
    if (current != dirfd) close(current);
    errno = saved;
    if (fd < 0) return -1;
    current = fd;
  }
  return current;
}

}  // namespace

std::string os_error_text(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

int open_beneath(int dirfd, std::string_view relative, int flags, mode_t mode, bool use_openat2) {
  if (has_nul(relative) || (!relative.empty() && relative.front() == '/')) {
    errno = EINVAL;
    return -1;
  }
  if (use_openat2 && !g_no_openat2) {
    int fd = openat2_beneath(dirfd, std::string(relative), flags | O_CLOEXEC, mode);
    // A success, or any error other than openat2 being unavailable, is final; only the flag just
    // set falls through to the walk.
    if (fd >= 0 || !g_no_openat2) return fd;
  }
  return open_by_components(dirfd, relative, flags, mode);
}

std::optional<std::string> read_regular_file(const std::string& path, std::string& out) {
  if (has_nul(path)) return std::string(kNulInPath);
  // Without O_NONBLOCK, opening a pipe would wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os_error_text(errno);
  struct stat st {};
  std::optional<std::string> error;
  if (::fstat(fd, &st) != 0) {
    error = os_error_text(errno);
  } else if (S_ISDIR(st.st_mode)) {
    // A directory gets the EISDIR text; FIFOs, sockets and devices get kNotRegularFile.
    error = os_error_text(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    error = kNotRegularFile;
  } else {
    // Read straight into the answer: its size, then whatever the file grew by since.
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    char more[1 << 14];
    for (;;) {
      bool full = done == out.size();
      ssize_t n = full ? ::read(fd, more, sizeof more) : ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = os_error_text(errno);
        break;
      }
      if (n == 0) break;
      if (full) out.append(more, static_cast<std::size_t>(n));
      done += static_cast<std::size_t>(n);
    }
    // On a read error out is left empty rather than partly filled.
    out.resize(error ? 0 : done);
  }
  ::close(fd);
  return error;
}

}  // namespace platform
