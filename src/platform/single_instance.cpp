#include "platform/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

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

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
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

std::string guard_folder(const std::string& fallback) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return runtime;
  g_mkdir_with_parents(fallback.c_str(), 0700);
  return fallback;
}

std::optional<bool> send_message(const std::string& path, std::uint32_t tag, std::string_view payload) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) return std::nullopt;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc < 0 && errno == EINTR);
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
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  char answer[4];
  std::size_t got = 0;
  while (got < sizeof answer) {
    ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof answer;
}

// --- the first instance's listener ---------------------------------------------------------------

namespace {
struct HandlerState {
  SingleInstance::Handler handler;
  bool active = true;
};
}  // namespace

struct SingleInstance::Listener {
  GSocketService* service = nullptr;
  GCancellable* cancel = nullptr;
  std::shared_ptr<HandlerState> shared;
};

namespace {

struct Connection {
  GSocketConnection* conn;
  GCancellable* cancel;
  std::function<void(std::uint32_t tag, std::string_view payload)> on_message;
  char header[kMessageHeaderSize];
  std::string payload;
  MessageHeader head;
  char answer[4];

  ~Connection() {
    g_object_unref(conn);
    g_object_unref(cancel);
  }
  GInputStream* in() { return g_io_stream_get_input_stream(G_IO_STREAM(conn)); }
  GOutputStream* out() { return g_io_stream_get_output_stream(G_IO_STREAM(conn)); }
};

void on_answer_written(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Connection> c(static_cast<Connection*>(data));
  g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
}

void answer(Connection* c) {
  std::string one;
  put_u32(one, 1);
  std::memcpy(c->answer, one.data(), 4);
  g_output_stream_write_all_async(c->out(), c->answer, 4, G_PRIORITY_DEFAULT, c->cancel, on_answer_written, c);
}

void on_payload_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  gsize n = 0;
  if (!g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &n, nullptr) || n < c->payload.size()) {
    delete c;  // the sender went away mid-message
    return;
  }
  c->on_message(c->head.tag, c->payload);
  answer(c);
}

void on_header_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  gsize n = 0;
  if (!g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &n, nullptr) || n < kMessageHeaderSize) {
    delete c;
    return;
  }
  c->head = *decode_header(std::string_view(c->header, kMessageHeaderSize));
  if (c->head.size > kMaxMessageBytes) {
    answer(c);  // never read: too large to be a hand-over
    return;
  }
  c->payload.assign(c->head.size, '\0');
  if (c->payload.empty()) {
    c->on_message(c->head.tag, c->payload);
    answer(c);
    return;
  }
  g_input_stream_read_all_async(c->in(), c->payload.data(), c->payload.size(), G_PRIORITY_DEFAULT, c->cancel,
                                on_payload_read, c);
}

bool same_user(GSocketConnection* conn) {
  GCredentials* cred = g_socket_get_credentials(g_socket_connection_get_socket(conn), nullptr);
  if (!cred) return false;
  uid_t uid = g_credentials_get_unix_user(cred, nullptr);
  g_object_unref(cred);
  return uid == ::getuid();
}

struct IncomingContext {
  std::weak_ptr<HandlerState> shared;
  GCancellable* cancel;
};

void free_incoming_context(gpointer data, GClosure*) { delete static_cast<IncomingContext*>(data); }

gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
  auto* ctx = static_cast<IncomingContext*>(data);
  if (!same_user(conn)) return TRUE;  // dropped unanswered
  auto* c = new Connection{static_cast<GSocketConnection*>(g_object_ref(conn)),
                           static_cast<GCancellable*>(g_object_ref(ctx->cancel)), {}, {}, {}, {}, {}};
  c->on_message = [weak = ctx->shared](std::uint32_t tag, std::string_view payload) {
    auto shared = weak.lock();
    if (!shared || !shared->active || tag != kHandOverTag) return;
    HandOver h = parse_hand_over_text(payload);
    shared->handler(std::move(h.args), std::move(h.cwd));
  };
  g_input_stream_read_all_async(c->in(), c->header, kMessageHeaderSize, G_PRIORITY_DEFAULT, c->cancel,
                                on_header_read, c);
  return TRUE;
}

}  // namespace

SingleInstance::SingleInstance(std::string folder, std::string identifier)
    : folder_(std::move(folder)), identifier_(std::move(identifier)) {}

SingleInstance::~SingleInstance() { release(); }

std::string SingleInstance::lock_path() const { return folder_ + "/" + identifier_ + "-sim"; }
std::string SingleInstance::socket_path() const { return folder_ + "/" + identifier_ + "-siw"; }

SingleInstance::Outcome SingleInstance::acquire(Handler handler, std::string_view hand_over_text,
                                                std::string* warning) {
  auto warn = [&](std::string text) {
    if (warning) *warning = std::move(text);
  };
  lock_fd_ = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) {
    warn("cannot open " + lock_path() + ": " + os_error(errno));
    return Outcome::Unguarded;
  }
  int rc;
  do rc = ::flock(lock_fd_, LOCK_EX | LOCK_NB);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    if (errno != EWOULDBLOCK) {
      warn("cannot lock " + lock_path() + ": " + os_error(errno));
      return Outcome::Unguarded;
    }
    // Another instance holds the lock; the lock handle stays open, not owned, until the process ends.
    return send_message(socket_path(), kHandOverTag, hand_over_text) ? Outcome::HandedOver : Outcome::Unguarded;
  }

  // First instance. A socket file left here belongs to an instance that ended without cleaning up,
  // since we hold the lock now.
  sockaddr_un addr;
  const std::string path = socket_path();
  if (!fill_address(path, addr)) {
    warn("socket path too long: " + path);
    return Outcome::First;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    warn("cannot create socket: " + os_error(errno));
    return Outcome::First;
  }
  ::unlink(path.c_str());
  // chmod before listen(): nobody can connect before then, so the wider mode from bind() never matters.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::chmod(path.c_str(), 0600) < 0 ||
      ::listen(fd, 16) < 0) {
    warn("cannot listen on " + path + ": " + os_error(errno));
    ::close(fd);
    ::unlink(path.c_str());
    return Outcome::First;
  }
  GError* error = nullptr;
  GSocket* sock = g_socket_new_from_fd(fd, &error);
  if (!sock) {
    warn("cannot listen on " + path + ": " + error->message);
    g_error_free(error);
    ::close(fd);
    ::unlink(path.c_str());
    return Outcome::First;
  }
  listener_ = std::make_unique<Listener>();
  listener_->service = g_socket_service_new();
  listener_->cancel = g_cancellable_new();
  listener_->shared = std::make_shared<HandlerState>();
  listener_->shared->handler = std::move(handler);
  if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(listener_->service), sock, nullptr, &error)) {
    warn("cannot listen on " + path + ": " + error->message);
    g_error_free(error);
  }
  g_object_unref(sock);

  auto* ctx = new IncomingContext{listener_->shared, listener_->cancel};
  g_signal_connect_data(listener_->service, "incoming", G_CALLBACK(on_incoming), ctx, free_incoming_context,
                        GConnectFlags(0));
  g_socket_service_start(listener_->service);
  return Outcome::First;
}

void SingleInstance::release() {
  if (listener_) {
    listener_->shared->active = false;
    g_cancellable_cancel(listener_->cancel);
    g_socket_service_stop(listener_->service);
    g_socket_listener_close(G_SOCKET_LISTENER(listener_->service));
    g_object_unref(listener_->service);
    g_object_unref(listener_->cancel);
    listener_.reset();
    ::unlink(socket_path().c_str());
  }
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace platform
