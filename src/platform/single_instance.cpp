#include "platform/single_instance.h"

#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>

namespace platform {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}


// The address for a socket path, or for an abstract name (leading NUL); 0 when it does not fit.
socklen_t fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return 0;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '\0' ? 0 : 1));
}

bool path_fits(const std::string& folder, const std::string& identifier) {
  sockaddr_un addr;
  return (folder + "/" + identifier + "-siw").size() < sizeof addr.sun_path;
}

void set_timeout(int fd, int option, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 1000) left = std::chrono::microseconds(1000);
  timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

std::string build_hand_over_text(std::string_view cwd, const std::vector<std::string>& args) {
  std::string text(cwd);
  for (const auto& a : args) {
    text.push_back('|');
    text += a;
  }
  text.push_back('\0');
  return text;
}

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < s.size() && byte(j) >= lo && byte(j) <= hi) {
      lo = 0x80, hi = 0xBF;
      ++j, ++got;
    }
    if (got == need)
      out.append(s.substr(i, j - i));
    else
      out += kReplacement;
    i = j;
  }
  return out;
}

HandOver parse_hand_over_text(std::string_view bytes) {
  auto nul = bytes.find('\0');
  std::string text = decode_utf8_lossy(bytes.substr(0, nul));
  HandOver h;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    auto bar = text.find('|', start);
    std::string piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (first)
      h.cwd = std::move(piece), first = false;
    else
      h.args.push_back(std::move(piece));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return h;
}

std::string encode_message(std::uint32_t tag, std::string_view payload) {
  std::string out;
  out.reserve(kMessageHeaderSize + payload.size());
  put_u32(out, tag);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  return out;
}

std::optional<MessageHeader> decode_header(std::string_view bytes) {
  if (bytes.size() < kMessageHeaderSize) return std::nullopt;
  return MessageHeader{get_u32(bytes.data()), get_u32(bytes.data() + 4)};
}

std::string current_dir_text() {
  std::string buf(256, '\0');
  while (true) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      break;
    }
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return g_utf8_validate(buf.data(), static_cast<gssize>(buf.size()), nullptr) ? buf : std::string();
}

std::vector<std::string> process_arguments() {
  gchar* data = nullptr;
  gsize len = 0;
  std::vector<std::string> args;
  if (!g_file_get_contents("/proc/self/cmdline", &data, &len, nullptr)) return args;
  std::string_view all(data, len);
  std::size_t start = 0;
  while (start < all.size()) {
    auto nul = all.find('\0', start);
    if (nul == std::string_view::npos) nul = all.size();
    args.push_back(decode_utf8_lossy(all.substr(start, nul - start)));
    start = nul + 1;
  }
  g_free(data);
  return args;
}

std::string guard_folder(const std::string& fallback, const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
      ::access(runtime, W_OK | X_OK) == 0 && path_fits(runtime, identifier))
    return runtime;
  // The data folder is shared with nobody: it must be ours and closed to everyone else.
  g_mkdir_with_parents(fallback.c_str(), 0700);
  if (!fallback.empty() && fallback[0] == '/' && ::lstat(fallback.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700 && ::access(fallback.c_str(), W_OK | X_OK) == 0 &&
      path_fits(fallback, identifier))
    return fallback;
  return {};
}

std::optional<bool> send_message(const std::string& path, std::uint32_t tag, std::string_view payload,
                                 unsigned timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  sockaddr_un addr;
  socklen_t len = fill_address(path, addr);
  if (!len) return std::nullopt;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // A listener whose queue is full makes connect() wait; the send timeout bounds that wait too.
  set_timeout(fd, SO_SNDTIMEO, deadline);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  while (rc < 0 && errno == EINTR && std::chrono::steady_clock::now() < deadline);
  if (rc < 0 && (errno == EAGAIN || errno == EINTR)) {
    ::close(fd);
    return false;  // an instance is there but did not take the message in time
  }
  // Only an instance of this same user may receive our command line.
  ucred peer{};
  socklen_t plen = sizeof peer;
  if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen) < 0 || peer.uid != ::getuid()) {
    ::close(fd);
    return std::nullopt;
  }
  std::string message = encode_message(tag, payload);
  std::size_t sent = 0;
  while (sent < message.size()) {
    set_timeout(fd, SO_SNDTIMEO, deadline);
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR && std::chrono::steady_clock::now() < deadline) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  char answer[4];
  std::size_t got = 0;
  while (got < sizeof answer) {
    set_timeout(fd, SO_RCVTIMEO, deadline);
    ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
    if (n < 0 && errno == EINTR && std::chrono::steady_clock::now() < deadline) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof answer;
}

// --- the first instance's listener ---------------------------------------------------------------
//
// Plain file descriptors on the GLib main context: the listener stops watching its socket while it
// serves as many connections as it may (the rest wait in the kernel's queue) and for a moment after
// an accept failed for want of resources, so a flood of connections can neither spin the loop nor
// pin memory; each connection is dropped when its message has not come in time.

struct SingleInstance::Listener {
  struct Connection {
    int fd = -1;
    guint watch = 0, timer = 0;
    char header[kMessageHeaderSize];
    std::size_t got = 0;
    MessageHeader head;
    std::string payload;
  };

  int fd = -1;
  GuardLimits limits;
  Handler handler;
  guint accept_watch = 0, retry_timer = 0;
  std::map<int, Connection> connections;  // by fd

  ~Listener() {
    for (auto& [fd, c] : connections) forget(c);
    connections.clear();
    if (accept_watch) g_source_remove(accept_watch);
    if (retry_timer) g_source_remove(retry_timer);
    if (fd >= 0) ::close(fd);
  }

  void watch_socket() {
    if (!accept_watch && !retry_timer && connections.size() < limits.max_connections)
      accept_watch = g_unix_fd_add(fd, G_IO_IN, on_acceptable, this);
  }

  static gboolean on_acceptable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    while (self->connections.size() < self->limits.max_connections) {
      int c = ::accept4(self->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        self->serve(c);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        self->accept_watch = 0;
        self->retry_timer = g_timeout_add(self->limits.accept_retry_ms, on_retry, self);
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;  // EAGAIN: nothing more waiting
    }
    self->accept_watch = 0;  // full: the next ones wait until a connection ends
    return G_SOURCE_REMOVE;
  }

  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<Listener*>(data);
    self->retry_timer = 0;
    self->watch_socket();
    return G_SOURCE_REMOVE;
  }

  void serve(int c) {
    ucred peer{};
    socklen_t plen = sizeof peer;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &plen) < 0 || peer.uid != ::getuid()) {
      ::close(c);  // dropped unanswered
      return;
    }
    Connection& conn = connections[c];
    conn.fd = c;
    conn.watch = g_unix_fd_add_full(G_PRIORITY_DEFAULT, c, G_IO_IN, on_readable, new Ref{this, c},
                                    [](gpointer p) { delete static_cast<Ref*>(p); });
    conn.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, limits.read_timeout_ms, on_too_slow, new Ref{this, c},
                                    [](gpointer p) { delete static_cast<Ref*>(p); });
  }

  struct Ref {
    Listener* self;
    int fd;
  };

  static void forget(Connection& c) {
    if (c.watch) g_source_remove(c.watch);
    if (c.timer) g_source_remove(c.timer);
    c.watch = c.timer = 0;
    ::close(c.fd);
  }

  void drop(int c) {
    auto it = connections.find(c);
    if (it == connections.end()) return;
    forget(it->second);
    connections.erase(it);
    watch_socket();
  }

  static gboolean on_too_slow(gpointer data) {
    auto* ref = static_cast<Ref*>(data);
    auto it = ref->self->connections.find(ref->fd);
    if (it != ref->self->connections.end()) it->second.timer = 0;  // this source ends as we return
    ref->self->drop(ref->fd);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* ref = static_cast<Ref*>(data);
    Listener* self = ref->self;
    const int fd = ref->fd;
    auto it = self->connections.find(fd);
    if (it == self->connections.end()) return G_SOURCE_REMOVE;
    Connection& c = it->second;
    while (true) {
      const bool in_header = c.got < kMessageHeaderSize;
      char* into = in_header ? c.header + c.got : c.payload.data() + (c.got - kMessageHeaderSize);
      std::size_t want = in_header ? kMessageHeaderSize - c.got : c.payload.size() - (c.got - kMessageHeaderSize);
      if (want > 0) {
        ssize_t n = ::recv(fd, into, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
        if (n <= 0) break;  // the sender went away mid-message
        c.got += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < want) continue;
      }
      if (in_header) {
        c.head = *decode_header(std::string_view(c.header, kMessageHeaderSize));
        if (c.head.size > self->limits.max_message_bytes) {  // never read: too large to be a hand-over
          self->answer(c);
          break;
        }
        c.payload.assign(c.head.size, '\0');
        if (!c.payload.empty()) continue;
      }
      // The whole message is in.
      if (c.head.tag == kHandOverTag && self->handler) {
        HandOver h = parse_hand_over_text(c.payload);
        c.payload.clear();
        self->handler(std::move(h.args), std::move(h.cwd));
      }
      self->answer(c);
      break;
    }
    auto at = self->connections.find(fd);
    if (at != self->connections.end()) at->second.watch = 0;  // this source ends as we return
    self->drop(fd);
    return G_SOURCE_REMOVE;
  }

  // The answer is 4 bytes on a socket that has not been written to: it fits its buffer at once.
  void answer(Connection& c) {
    std::string one;
    put_u32(one, 1);
    (void)!::send(c.fd, one.data(), one.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
};

SingleInstance::SingleInstance(std::string folder, std::string identifier, GuardLimits limits)
    : folder_(std::move(folder)), identifier_(std::move(identifier)), limits_(limits) {}

SingleInstance::~SingleInstance() { release(); }

std::string SingleInstance::lock_path() const { return folder_.empty() ? std::string() : folder_ + "/" + identifier_ + "-sim"; }

std::string SingleInstance::socket_path() const {
  if (folder_.empty()) return std::string(1, '\0') + identifier_ + "-siw-" + std::to_string(::getuid());
  return folder_ + "/" + identifier_ + "-siw";
}

SingleInstance::Outcome SingleInstance::acquire(Handler handler, std::string_view hand_over_text,
                                                std::string* warning) {
  auto warn = [&](std::string text) {
    if (warning) *warning = std::move(text);
  };
  if (folder_.empty()) {
    // Abstract namespace: the name itself is the lock.
    Outcome first = listen_here(std::move(handler), warning);
    if (listener_ || first != Outcome::Unguarded) return first;
    if (errno != EADDRINUSE) return Outcome::Unguarded;
    if (warning) warning->clear();
    return send_message(socket_path(), kHandOverTag, hand_over_text, limits_.reply_timeout_ms)
               ? Outcome::HandedOver
               : Outcome::Unguarded;
  }
  lock_fd_ = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) {
    warn("cannot open " + lock_path() + ": " + os_error_text(errno));
    return Outcome::Unguarded;
  }
  int rc;
  do rc = ::flock(lock_fd_, LOCK_EX | LOCK_NB);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    if (errno != EWOULDBLOCK) {
      warn("cannot lock " + lock_path() + ": " + os_error_text(errno));
      return Outcome::Unguarded;
    }
    // Another instance holds the lock; the lock handle stays open, not owned, until the process ends.
    return send_message(socket_path(), kHandOverTag, hand_over_text, limits_.reply_timeout_ms)
               ? Outcome::HandedOver
               : Outcome::Unguarded;
  }
  // First instance. A socket file left here belongs to an instance that ended without cleaning up,
  // since we hold the lock now.
  listen_here(std::move(handler), warning);
  return Outcome::First;
}

// Listens on the socket; First when it does (or when only the socket failed, the lock being held),
// Unguarded with errno set when an abstract name could not be bound.
SingleInstance::Outcome SingleInstance::listen_here(Handler handler, std::string* warning) {
  auto warn = [&](std::string text) {
    if (warning) *warning = std::move(text);
  };
  const bool abstract = folder_.empty();
  const Outcome failed = abstract ? Outcome::Unguarded : Outcome::First;
  sockaddr_un addr;
  const std::string path = socket_path();
  const std::string shown = abstract ? "@" + path.substr(1) : path;
  socklen_t len = fill_address(path, addr);
  if (!len) {
    warn("socket path too long: " + shown);
    errno = ENAMETOOLONG;
    return failed;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    warn("cannot create socket: " + os_error_text(e));
    errno = e;
    return failed;
  }
  if (!abstract) ::unlink(path.c_str());
  // chmod before listen(): nobody can connect before then, so the wider mode from bind() never matters.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) < 0 || (!abstract && ::chmod(path.c_str(), 0600) < 0) ||
      ::listen(fd, 16) < 0) {
    int e = errno;
    warn("cannot listen on " + shown + ": " + os_error_text(e));
    ::close(fd);
    if (!abstract) ::unlink(path.c_str());
    errno = e;
    return failed;
  }
  listener_ = std::make_unique<Listener>();
  listener_->fd = fd;
  listener_->limits = limits_;
  listener_->handler = std::move(handler);
  listener_->watch_socket();
  return Outcome::First;
}

void SingleInstance::release() {
  if (listener_) {
    listener_.reset();
    if (!folder_.empty()) ::unlink(socket_path().c_str());
  }
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace platform
