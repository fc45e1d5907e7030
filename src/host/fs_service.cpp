/*
 * Handles the write_file operation. The path and the Base64 data arguments are checked first. When
 * options.baseDir names the downloads folder, the path is taken relative to it. The resulting path
 * must pass the file-system scope check, and then the decoded bytes replace the file's contents.
 * Each outcome is answered through the call's responder, and any other operation name is left to
 * other services.
 */
#include "host/fs_service.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "host/acl.h"
#include "host/path_service.h"
#include "host/service_args.h"

namespace host {

namespace {

// The only operation this service claims.
constexpr const char* kOp = "write_file";

// Checks the shape only: the length must be a multiple of 4, at most two trailing '=' are allowed,
// and everything before them must be in the standard alphabet. Example: "QUI=" passes; "Q==="
// stops counting padding at two and then fails on the '=' at index 1.
bool is_base64(const std::string& s) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < s.size() - pad; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!g_ascii_isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

// The system's message followed by the errno number in parentheses.
std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Writes the whole file; the system's error text on failure.
std::optional<std::string> write_all(const std::string& path, const guchar* data, gsize size) {
  // The scope check resolved every link up to here; a link put in place since is not followed.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  // Mode 0666 is further narrowed by the process umask; O_TRUNC replaces an existing file's
  // contents.
  if (fd < 0) return os_error(errno);
  gsize done = 0;
  // write may accept fewer bytes than asked, so the loop resumes from the offset reached; an EINTR
  // interruption is simply retried.
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      close(fd);
      return os_error(code);
    }
    done += static_cast<gsize>(n);
  }
  // An error from close is reported as well, since a failed close can mean the data did not reach
  // the file.
  if (close(fd) != 0) return os_error(errno);
  return std::nullopt;
}

}  // namespace

// Returns false only for other operations; once the name matches, every outcome, including a
// missing argument, counts as handled.
bool FsService::handle(const std::string& op, Invoke& call, const CallScopes& scopes) {
  if (op != kOp) return false;
  std::optional<std::string> path = string_arg(call, op, "path");
  if (!path) return true;
  std::optional<std::string> data = string_arg(call, op, "data");
  if (!data) return true;
  if (!is_base64(*data)) {
    call.responder->reject(invalid_args("data", op, "invalid Base64 data"));
    return true;
  }

  // An empty configured downloads folder falls back to downloads_dir().
  const std::string downloads = downloads_.empty() ? downloads_dir() : downloads_;
  std::string target = *path;
  auto options = call.args.find("options");
  if (options != call.args.end() && !options->is_null()) {
    if (!options->is_object()) {
      call.responder->reject(invalid_args("options", op, invalid_type(*options, "a map")));
      return true;
    }
    auto base = options->find("baseDir");
    if (base != options->end() && !base->is_null()) {
      if (!base->is_number_integer()) {
        call.responder->reject(invalid_args("options", op, invalid_type(*base, "u16")));
        return true;
      }
      // Any baseDir value other than the downloads directory is refused, rather than writing to
      // the plain path.
      if (base->get<long long>() != kDirectoryDownload) {
        call.responder->reject("unknown path");
        return true;
      }
      // The joined path is still passed to the scope check below, so a relative path cannot reach
      // outside what the scopes allow.
      target = downloads + "/" + target;
    }
  }

  std::string error;
  // The scope check either returns the path that may be written, or fills error with the refusal
  // text.
  std::optional<std::string> allowed = fs_scope_path(target, scopes, downloads, &error);
  if (!allowed) {
    call.responder->reject(error);
    return true;
  }
  gsize size = 0;
  guchar* bytes = g_base64_decode(data->c_str(), &size);
  // The decoded buffer is freed right after the write, whatever its outcome.
  std::optional<std::string> failure = write_all(*allowed, bytes, size);
  g_free(bytes);
  if (failure)
    call.responder->reject(*failure);
  else
    call.responder->resolve(nullptr);
  return true;
}

}  // namespace host
