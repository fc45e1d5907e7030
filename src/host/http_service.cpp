/*
 * Implements a fetch-style HTTP client for the page over libcurl through five operations keyed by
 * resource ids. fetch checks the URL against the merged scopes, validates the method, headers and
 * Base64 body, and stores a prepared request under a new rid. fetch_send runs perform on a spawned
 * worker; its callbacks re-check the scope for every hop, resolve the send with the response head
 * and move the request into the bodies map under a second rid. fetch_read_body then drains the
 * buffered body, parking one reader while the buffer is empty, and both cancel operations set
 * flags that curl's callbacks poll. Cookies live in a curl share, guarded by per-kind mutexes, and
 * are flushed to a private file after each transfer and on stop.
 */
#include "host/http_service.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "host/app.h"
#include "host/curl_env.h"
#include "host/url_pattern.h"

namespace host {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// strerror's text followed by the errno number in parentheses.
std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string scope_refusal(const std::string& url) {
  return "url not allowed on the configured scope: " + url;
}

// Empty input returns an empty string without calling GLib.
std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string s(enc);
  g_free(enc);
  return s;
}

// Strict RFC 4648 (standard alphabet, padded); GLib's decoder accepts anything.
std::optional<std::string> base64_decode(const std::string& text) {
  // Stricter than GLib's decoder: a wrong length or a stray character makes the whole body
  // invalid. Example: "QQ==" passes.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // '=' may appear only in the last two positions, and nothing but '=' may follow one. Examples:
  // "QQ=A" fails at 'A', and "====" fails at index 0.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = g_ascii_isalnum(c) || c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      ++pad;
    } else if (!alpha || pad) {
      return std::nullopt;
    }
  }
  // An empty text is a valid, empty body.
  if (text.empty()) return std::string();
  gsize len = 0;
  guchar* raw = g_base64_decode(text.c_str(), &len);
  std::string out(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  return out;
}

// The HTTP token alphabet. The explicit NUL test is needed because strchr also matches the
// string's terminating NUL.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (g_ascii_isalnum(c)) continue;
    if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

// Control characters other than tab, and DEL, are refused, which keeps CR and LF out of the header
// lines that perform builds.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Codes not listed here give an empty statusText.
const char* canonical_reason(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Opens or creates the cookie file, readable and writable by the user only.
std::optional<std::string> ensure_private_file(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link at the path, and a file that is not a regular file yields
  // EINVAL. An existing file with any other mode is narrowed, for example from 0644 to 0600; the
  // 07777 mask includes setuid, setgid and sticky bits, so those are cleared as well.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error_text(errno);
  struct stat st {};
  std::optional<std::string> error;
  if (::fstat(fd, &st) != 0) {
    error = os_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = os_error_text(EINVAL);
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    error = os_error_text(errno);
  }
  ::close(fd);
  return error;
}

}  // namespace

// One request from "fetch" until its body is released. Fields below `url` are guarded by State::mu.
struct Request {
  // url is only stored; href, the parser's normalised form, is what goes to curl and to error
  // texts.
  std::string url;       // as the page gave it
  std::string href;      // as checked and sent
  std::string method;
  HeaderList headers;
  std::optional<std::string> body;
  ScopeSet scope;
  uint32_t rid = 0;

  // Prepared means stored by fetch; Sending means handed to perform; Streaming means the head has
  // been reported and the request now lives in bodies.
  enum class Phase { Prepared, Sending, Streaming } phase = Phase::Prepared;
  // Atomic because curl's progress callback reads it without taking the mutex.
  std::atomic<bool> cancelled{false};
  ResponderPtr send_responder;
  // Set by the pre-request check; when set, it decides the rejection text before the cancelled
  // flag does.
  std::string refused_url;  // a redirect hop outside the scope

  long status = 0;
  HeaderList response_headers;
  bool head_done = false;
  // Drawn from the same counter as request ids, so a body rid never equals a request rid.
  uint32_t body_rid = 0;
  // Once set, the next body chunk makes on_body return 0, which aborts the transfer.
  bool body_released = false;
  // Chunks received but not yet read; a parked reader always empties it entirely.
  std::string buffer;
  bool finished = false;
  std::optional<std::string> failure;
  // At most one reader, parked only while the buffer is empty and the transfer is still running.
  ResponderPtr pending_read;
};

struct HttpService::State {
  std::mutex mu;
  uint32_t next_rid = 1;
  // A request stays in requests until its head is reported or perform ends; it sits in bodies from
  // its head until the body is released.
  std::map<uint32_t, std::shared_ptr<Request>> requests;  // prepared or awaiting their head
  std::map<uint32_t, std::shared_ptr<Request>> bodies;    // response bodies
  Spawner spawn;

  std::string cookie_path;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by the curl_lock_data value curl passes to the
  // callbacks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex flush_mu;
  // An easy handle attached to the share that is never performed; it only loads and flushes the
  // cookie jar.
  CURL* flusher = nullptr;

  ~State() {
    if (flusher) curl_easy_cleanup(flusher);
    if (share) curl_share_cleanup(share);
  }

  // flush_mu serialises flushes from concurrent transfers and from stop.
  void flush_cookies() {
    std::lock_guard lock(flush_mu);
    if (!flusher) return;
    // The jar is written through a temporary file that takes over the existing file's mode, so the
    // file is made private before and checked after.
    ensure_private_file(cookie_path);
    curl_easy_setopt(flusher, CURLOPT_COOKIELIST, "FLUSH");
    ::chmod(cookie_path.c_str(), 0600);
  }
};

namespace {

using State = HttpService::State;

// The access kind is ignored, so shared and exclusive requests both take the same mutex.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<State*>(user)->share_locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<State*>(user)->share_locks[data].unlock();
}

// statusText comes from the fixed table; rid is the body's id, which the page uses for reading.
Json head_json(const Request& r, const std::string& final_url) {
  Json headers = Json::array();
  for (const auto& [k, v] : r.response_headers) headers.push_back(Json::array({k, v}));
  return Json{{"status", r.status},
              {"statusText", canonical_reason(r.status)},
              {"headers", headers},
              {"url", final_url},
              {"rid", r.body_rid}};
}

// Lives on perform's stack; every curl callback receives its address, which stays valid because
// curl_easy_perform returns before the frame does.
struct Transfer {
  std::shared_ptr<State> state;
  std::shared_ptr<Request> req;
  CURL* easy = nullptr;
};

// With FOLLOWLOCATION on, curl moves on after a 3xx that carries a non-empty Location header, so
// that head is not reported. Example: a 302 with a location is skipped, while 304 is not in the
// list and is reported.
bool followed_redirect(const Request& r) {
  switch (r.status) {
    case 300: case 301: case 302: case 303: case 307: case 308:
      for (const auto& [k, v] : r.response_headers)
        if (k == "location" && !v.empty()) return true;
      return false;
    default:
      return false;
  }
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Request& r = *t->req;
  std::string_view line(data, size * n);
  // Each response, including interim 1xx and redirect hops, starts with a status line, so the
  // headers collected so far are cleared. Example: "HTTP/2 200" parses as 200; a line without a
  // space parses as 0.
  if (line.starts_with("HTTP/")) {
    r.response_headers.clear();
    size_t sp = line.find(' ');
    r.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  // A blank line ends a header block; interim 1xx heads and followed redirects are passed over and
  // wait for the next block.
  if (line == "\r\n" || line == "\n") {
    if (r.status < 200 || followed_redirect(r)) return size * n;
    char* eff = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &eff);
    ResponderPtr answer;
    Json head;
    {
      std::lock_guard lock(t->state->mu);
      r.head_done = true;
      r.phase = Request::Phase::Streaming;
      // The request moves from requests to bodies under a fresh rid in the same locked step, so
      // readers and cancels never see it in both maps.
      r.body_rid = t->state->next_rid++;
      t->state->requests.erase(r.rid);
      t->state->bodies[r.body_rid] = t->req;
      head = head_json(r, eff ? eff : r.href);
      // The responder is taken out under the lock and resolved after it, so the send is answered
      // at most once and without holding the mutex.
      answer = std::move(r.send_responder);
    }
    if (answer) answer->resolve(head);
    return size * n;
  }
  // Lines without a colon are ignored; names are stored lowercased, and values are trimmed.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    r.response_headers.emplace_back(lower_ascii(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Returning fewer bytes than curl handed over makes curl end the transfer with a write error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Request& r = *t->req;
  ResponderPtr reader;
  std::string chunk;
  {
    std::lock_guard lock(t->state->mu);
    if (r.body_released) return 0;  // nobody reads it any more: stop the transfer
    r.buffer.append(data, size * n);
    // A parked reader is resolved with everything buffered, including this chunk, and the buffer
    // is left empty.
    if (r.pending_read) {
      reader = std::move(r.pending_read);
      chunk.swap(r.buffer);
    }
  }
  if (reader) reader->resolve(Json{{"data", base64_encode(chunk)}, {"done", false}});
  return size * n;
}

// A non-zero result makes curl abort the transfer, which ends with a callback-abort code.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->req->cancelled.load() ? 1 : 0;
}

// Every hop, redirects included, must lie inside the scope before anything is sent on it.
int on_prereq(void* user, char*, char*, int, int) {
  // curl calls this before each request, redirect hops included; the effective URL is that of the
  // hop about to be sent, so a redirect out of the scope aborts before any byte goes out.
  auto* t = static_cast<Transfer*>(user);
  char* eff = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &eff);
  std::string url = eff ? eff : "";
  auto parsed = parse_url(url);
  if (!parsed || !url_allowed(t->req->scope, *parsed)) {
    std::lock_guard lock(t->state->mu);
    t->req->refused_url = url;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Runs on a spawned worker and blocks there for the whole transfer, including redirects.
void perform(std::shared_ptr<State> state, std::shared_ptr<Request> req) {
  curl_init_once();
  // An easy handle that fails to initialise leaves rc as CURLE_FAILED_INIT, and the send is then
  // rejected below.
  Transfer t{state, req, curl_easy_init()};
  CURLcode rc = CURLE_FAILED_INIT;
  curl_slist* headers = nullptr;
  if (t.easy) {
    CURL* h = t.easy;
    curl_easy_setopt(h, CURLOPT_URL, req->href.c_str());
    // Only http and https may be used, both for the first request and for any redirect target.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // With more than 10 redirects curl gives up, and an unreported head leads to the generic send
    // error.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Attaching the share gives every transfer the same cookie jar; an empty cookie file name
    // turns the engine on without reading a file.
    curl_easy_setopt(h, CURLOPT_SHARE, state->share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on; the jar lives in the share
    apply_ca_roots(h);

    bool has_content_type = false, has_expect = false;
    for (const auto& [k, v] : req->headers) {
      has_content_type |= k == "content-type";
      has_expect |= k == "expect";
      // In curl's header syntax "name;" sends a header with an empty value, while "name: value"
      // sends it as given.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers = curl_slist_append(headers, line.c_str());
    }
    // No header of curl's own choosing beyond what HTTP needs.
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    // A bare "Name:" removes that header from curl's defaults; without it, curl could add Expect
    // and wait for a 100 Continue before sending a body.
    if (!has_expect) headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    // Examples: GET without a body uses HTTPGET; PUT with a body sets the body and a custom PUT
    // verb; DELETE without a body gets only the custom verb; a GET with a body takes the last
    // branch.
    if (req->method == "GET" && !req->body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req->method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (req->method == "POST" || req->body) {
        // curl reads the body while the transfer runs: it must point into the request itself.
        const curl_off_t size = req->body ? static_cast<curl_off_t>(req->body->size()) : 0;
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req->body ? req->body->data() : "");
      }
      // POST needs no custom verb, because setting POSTFIELDS already makes the request a POST.
      if (req->method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req->method.c_str());
    }

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    // Blocks until the transfer ends; every callback above runs on this thread meanwhile.
    rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
  }
  curl_slist_free_all(headers);
  // Cookies are flushed after every transfer, whether it succeeded or failed, so the file follows
  // the shared jar.
  state->flush_cookies();

  ResponderPtr to_reject, to_resolve;
  std::string error;
  Json chunk;
  {
    std::lock_guard lock(state->mu);
    // The head was never reported, so the send is rejected: a scope refusal first, then
    // cancellation, otherwise a generic sending error.
    if (!req->head_done) {
      state->requests.erase(req->rid);
      to_reject = std::move(req->send_responder);
      if (!req->refused_url.empty()) error = scope_refusal(req->refused_url);
      else if (req->cancelled) error = "Request cancelled";
      else error = "error sending request for url (" + req->href + ")";
    } else {
      // After the head, a non-OK result becomes the body's failure, which the next read reports
      // once the buffer has been drained.
      req->finished = true;
      if (rc != CURLE_OK)
        req->failure = req->cancelled ? "Request cancelled"
                                      : "error decoding response body for url (" + req->href + ")";
      if (req->pending_read) {
        // The reader waits only while the buffer is empty.
        state->bodies.erase(req->body_rid);
        if (req->failure) {
          to_reject = std::move(req->pending_read);
          error = *req->failure;
        } else {
          to_resolve = std::move(req->pending_read);
          chunk = Json{{"data", ""}, {"done", true}};
        }
      }
    }
  }
  if (to_reject) to_reject->reject(error);
  if (to_resolve) to_resolve->resolve(chunk);
}

// Accepts only a non-negative integer that fits in 32 bits. Example: 4294967296 or -1 gives
// nullopt.
std::optional<uint32_t> rid_arg(const Json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  auto v = it->get<uint64_t>();
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Echoes the rid argument as JSON text, or "undefined" when it is absent.
std::string bad_rid(const Json& args) {
  auto it = args.find("rid");
  return "resource id " + (it == args.end() ? std::string("undefined") : it->dump()) + " is invalid";
}

}  // namespace

HttpService::HttpService() : state_(std::make_shared<State>()) {}
HttpService::~HttpService() = default;

// Workers are spawned through the application, and the cookie file goes in its data folder.
std::optional<std::string> HttpService::start(App& app) {
  return start_with(app.data_dir(), [&app](std::function<void()> fn) { app.spawn(std::move(fn)); });
}

// The folder is created with mode 0700, and the cookie file is made private before curl reads it.
// The share must exist before the flusher is attached to it.
std::optional<std::string> HttpService::start_with(const std::string& data_dir, Spawner spawn) {
  State& s = *state_;
  s.spawn = std::move(spawn);
  if (g_mkdir_with_parents(data_dir.c_str(), 0700) != 0) return os_error_text(errno);
  s.cookie_path = data_dir + "/.cookies";
  if (auto error = ensure_private_file(s.cookie_path)) return error;

  curl_init_once();
  s.share = curl_share_init();
  s.flusher = curl_easy_init();
  // Either a null share or a null flusher fails the start.
  if (!s.share || !s.flusher) return std::string("failed to initialise the HTTP client");
  curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(s.share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(s.share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // The lock callbacks reach the mutexes through this pointer; State is heap-allocated and owned
  // by a shared_ptr, so its address does not move.
  curl_share_setopt(s.share, CURLSHOPT_USERDATA, &s);
  curl_easy_setopt(s.flusher, CURLOPT_SHARE, s.share);
  curl_easy_setopt(s.flusher, CURLOPT_COOKIEFILE, s.cookie_path.c_str());
  curl_easy_setopt(s.flusher, CURLOPT_COOKIEJAR, s.cookie_path.c_str());
  // RELOAD reads the file named by CURLOPT_COOKIEFILE into the shared jar.
  curl_easy_setopt(s.flusher, CURLOPT_COOKIELIST, "RELOAD");  // cookies of earlier runs
  return std::nullopt;
}

void HttpService::stop(App&) { stop_now(); }

// Only flushes the cookies; requests still in flight are not stopped.
void HttpService::stop_now() { state_->flush_cookies(); }

// Returns false for unknown operations; every known one answers through its responder and returns
// true.
bool HttpService::handle(const std::string& op, Invoke& call, const CallScopes& scopes) {
  State& s = *state_;
  const Json& args = call.args;
  ResponderPtr responder = call.responder;

  if (op == "fetch") {
    auto cfg_it = args.find("clientConfig");
    auto invalid = [&](const std::string& why) {
      responder->reject("invalid args `clientConfig` for command `fetch`: " + why);
    };
    // The comma expression rejects the call and then returns true, meaning handled.
    if (cfg_it == args.end() || !cfg_it->is_object()) return invalid("expected an object"), true;
    const Json& cfg = *cfg_it;
    auto url_it = cfg.find("url");
    if (url_it == cfg.end() || !url_it->is_string()) return invalid("`url` must be a string"), true;
    const std::string url = url_it->get<std::string>();

    // The scope decides first: nothing about a refused request is looked at or sent.
    ScopeSet scope = scopes.command;
    // The command's scope and the global scope are merged into one set, so a single check covers
    // both allow and deny lists.
    scope.allow.insert(scope.allow.end(), scopes.global.allow.begin(), scopes.global.allow.end());
    scope.deny.insert(scope.deny.end(), scopes.global.deny.begin(), scopes.global.deny.end());
    auto parsed = parse_url(url);
    if (!parsed || !url_allowed(scope, *parsed)) return responder->reject(scope_refusal(url)), true;

    auto req = std::make_shared<Request>();
    req->url = url;
    req->href = parsed->href;
    req->scope = std::move(scope);
    auto m = cfg.find("method");
    // The method must be a token and is uppercased, so "patch" is sent as "PATCH".
    if (m == cfg.end() || !m->is_string() || !is_token(m->get<std::string>()))
      return invalid("`method` must be an HTTP method"), true;
    req->method = m->get<std::string>();
    for (char& c : req->method) c = g_ascii_toupper(c);
    auto hs = cfg.find("headers");
    if (hs != cfg.end() && !hs->is_null()) {
      if (!hs->is_array()) return invalid("`headers` must be a list of pairs"), true;
      for (const Json& pair : *hs) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          return invalid("`headers` must be a list of pairs"), true;
        std::string k = pair[0].get<std::string>(), v = pair[1].get<std::string>();
        if (!is_token(k) || !valid_header_value(v)) return invalid("invalid header " + k), true;
        // Header names are stored lowercased, which the content-type and expect lookups in perform
        // depend on.
        req->headers.emplace_back(lower_ascii(k), trim(v));
      }
    }
    auto d = cfg.find("data");
    if (d != cfg.end() && !d->is_null()) {
      if (!d->is_string()) return invalid("`data` must be Base64 text or null"), true;
      auto bytes = base64_decode(d->get<std::string>());
      if (!bytes) return invalid("`data` is not valid Base64"), true;
      req->body = std::move(*bytes);
    }
    uint32_t rid;
    {
      std::lock_guard lock(s.mu);
      // The rid is taken and the request is stored under the same lock, so no two requests share
      // an id.
      rid = req->rid = s.next_rid++;
      s.requests[rid] = req;
    }
    // The page gets only the rid; nothing is sent until fetch_send.
    responder->resolve(rid);
    return true;
  }

  if (op == "fetch_send") {
    auto rid = rid_arg(args);
    std::shared_ptr<Request> req;
    {
      std::lock_guard lock(s.mu);
      auto it = rid ? s.requests.find(*rid) : s.requests.end();
      // Only a prepared request can be sent, so a second fetch_send with the same rid is rejected
      // as an invalid resource id.
      if (it != s.requests.end() && it->second->phase == Request::Phase::Prepared) {
        req = it->second;
        req->phase = Request::Phase::Sending;
        req->send_responder = responder;
      }
    }
    if (!req) return responder->reject(bad_rid(args)), true;
    // The worker holds the state and the request through shared pointers, so both outlive this
    // call.
    s.spawn([state = state_, req] { perform(state, req); });
    return true;
  }

  if (op == "fetch_read_body") {
    auto rid = rid_arg(args);
    std::optional<Json> answer;
    std::optional<std::string> error;
    {
      std::lock_guard lock(s.mu);
      auto it = rid ? s.bodies.find(*rid) : s.bodies.end();
      if (it == s.bodies.end()) {
        error = bad_rid(args);
      } else {
        Request& r = *it->second;
        // A second read while one is parked is refused instead of replacing the parked reader.
        if (r.pending_read) {
          error = "the body is already being read";
        } else if (!r.buffer.empty()) {
          // A chunk is marked done only when the transfer ended without failure. If it failed,
          // this chunk is returned with done false, and the next read, with the buffer now empty,
          // rejects with the failure.
          bool done = r.finished && !r.failure;
          answer = Json{{"data", base64_encode(r.buffer)}, {"done", done}};
          r.buffer.clear();
          if (done) r.body_released = true, s.bodies.erase(it);
        } else if (r.finished) {
          if (r.failure) error = *r.failure;
          else answer = Json{{"data", ""}, {"done", true}};
          r.body_released = true;
          s.bodies.erase(it);
        } else {
          // Nothing is buffered yet: the reader is parked, and on_body or perform answers it
          // later.
          r.pending_read = responder;
        }
      }
    }
    if (error) responder->reject(*error);
    else if (answer) responder->resolve(*answer);
    return true;
  }

  if (op == "fetch_cancel_body") {
    auto rid = rid_arg(args);
    ResponderPtr reader;
    bool found = false;
    {
      std::lock_guard lock(s.mu);
      auto it = rid ? s.bodies.find(*rid) : s.bodies.end();
      if (it != s.bodies.end()) {
        found = true;
        // Releasing the body makes on_body stop the transfer on the next chunk, and the cancelled
        // flag makes the progress callback abort it even when no data arrives.
        it->second->body_released = true;
        it->second->cancelled = true;
        reader = std::move(it->second->pending_read);
        s.bodies.erase(it);
      }
    }
    if (!found) return responder->reject(bad_rid(args)), true;
    if (reader) reader->reject("Request cancelled");
    responder->resolve(nullptr);
    return true;
  }

  if (op == "fetch_cancel") {
    auto rid = rid_arg(args);
    bool found = false;
    {
      std::lock_guard lock(s.mu);
      // Only requests map entries are searched: a request whose head has been reported lives under
      // its body rid and is cancelled with fetch_cancel_body.
      auto it = rid ? s.requests.find(*rid) : s.requests.end();
      if (it != s.requests.end()) {
        found = true;
        it->second->cancelled = true;
        // A prepared request simply goes; one in flight ends from its transfer.
        if (it->second->phase == Request::Phase::Prepared) s.requests.erase(it);
      }
    }
    if (!found) return responder->reject(bad_rid(args)), true;
    responder->resolve(nullptr);
    return true;
  }
  // Not an operation of this service.
  return false;
}

std::unique_ptr<Service> make_http_service() { return std::make_unique<HttpService>(); }

}  // namespace host
