#include "host/services/fs_service.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "host/acl.h"
#include "host/services/path_service.h"
#include "host/services/service_args.h"
#include "platform/files.h"

namespace host {

namespace {

constexpr const char* kOp = "write_file";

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

constexpr const char* kSeveralLinks = "refused to write through a file with more than one hard link";

void close_keeping_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Opens the checked target for writing, beneath the Downloads folder when it lies there (else beneath
// the root), following no link on the way: a folder swapped for a link since the check makes the open
// fail instead of leading elsewhere. -1 with errno on failure.
int open_target(const std::string& target, const std::string& downloads) {
  std::string base = "/";
  std::string relative = target.substr(1);
  std::optional<std::string> folder = normalize_path(downloads);
  if (folder && *folder != "/" && target.compare(0, folder->size(), *folder) == 0 &&
      (target.size() == folder->size() || target[folder->size()] == '/')) {
    base = *folder;
    relative = target.substr(std::min(target.size(), folder->size() + 1));
  }
  int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return -1;
  int dir = base == "/" ? root : platform::open_beneath(root, base.substr(1), O_PATH | O_DIRECTORY, 0);
  if (dir != root) close_keeping_errno(root);
  if (dir < 0) return -1;
  // O_NONBLOCK: opening a pipe must not wait for a reader. Not truncated before the checks below.
  int fd = platform::open_beneath(dir, relative, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
  close_keeping_errno(dir);
  return fd;
}

// Writes the whole file; the error text on failure.
std::optional<std::string> write_all(const std::string& target, const std::string& downloads, const guchar* data,
                                     gsize size) {
  int fd = open_target(target, downloads);
  if (fd < 0) return errno == ENXIO ? std::string(platform::kNotRegularFile) : platform::os_error_text(errno);
  auto fail = [fd](std::string text) {
    close(fd);
    return std::optional<std::string>(std::move(text));
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(platform::kNotRegularFile);
  // Another name of the same file may lie outside the scope.
  if (st.st_nlink > 1) return fail(kSeveralLinks);
  if (ftruncate(fd, 0) != 0) return fail(platform::os_error_text(errno));
  gsize done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(platform::os_error_text(errno));
    done += static_cast<gsize>(n);
  }
  if (close(fd) != 0) return platform::os_error_text(errno);
  return std::nullopt;
}

}  // namespace

bool FsService::handle(const std::string& op, Invoke& call, const CallScopes& scopes) {
  if (op != kOp) return false;
  std::optional<std::string> path = path_arg(call, op, "path");
  if (!path) return true;
  std::optional<std::string> data = string_arg(call, op, "data");
  if (!data) return true;
  if (!is_base64(*data)) {
    call.responder->reject(invalid_args("data", op, "invalid Base64 data"));
    return true;
  }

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
      if (base->get<long long>() != kDirectoryDownload) {
        call.responder->reject("unknown path");
        return true;
      }
      // An absolute path replaces the base, as in any join, and the scope then judges it.
      target = join_paths({downloads, target});
    }
  }

  std::string error;
  std::optional<std::string> allowed = fs_scope_path(target, scopes, downloads, &error);
  if (!allowed) {
    call.responder->reject(error);
    return true;
  }
  gsize size = 0;
  guchar* bytes = g_base64_decode(data->c_str(), &size);
  std::optional<std::string> failure = write_all(*allowed, downloads, bytes, size);
  g_free(bytes);
  if (failure)
    call.responder->reject(*failure);
  else
    call.responder->resolve(nullptr);
  return true;
}

}  // namespace host
