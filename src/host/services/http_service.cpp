/*
 * Carries out the page's fetch in steps that share one State through a shared pointer. "fetch"
 * checks the URL against the scope and parks a Request under a rid; "fetch_send" starts a
 * HopTransfer on the shared TransferLoop. When the final head arrives, the header callback moves
 * the request under a new body rid and resolves the send. "fetch_read_body" then drains the buffer
 * that on_body fills, or parks a reader. State::mu guards the maps and the request fields, and a
 * count of exchanges lets shutdown wait for them. Cookies live in a curl share, and a separate
 * handle writes them to a private file.
 */
#include "host/services/http_service.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "host/app.h"
#include "host/curl_env.h"
#include "host/url_pattern.h"
#include "platform/files.h"

namespace host {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Used both for the first URL and for each redirect hop that the scope refuses.
std::string scope_refusal(const std::string& url) {
  return "url not allowed on the configured scope: " + url;
}

// Empty input gives an empty string without calling GLib.
std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string s(enc);
  g_free(enc);
  return s;
}

// Strict RFC 4648 (standard alphabet, padded); GLib's decoder accepts anything.
std::optional<std::string> base64_decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = g_ascii_isalnum(c) || c == '+' || c == '/';
    if (c == '=') {
      // '=' may appear only in the last two places: in "QQ==" the '=' signs sit at 2 and 3, where
      // i + 2 < 4 fails, so they pass, while "Q=QQ" fails at 1.
      if (i + 2 < text.size()) return std::nullopt;
      ++pad;
    } else if (!alpha || pad) {
      return std::nullopt;
    }
  }
  // An empty text decodes to empty bytes without asking GLib.
  if (text.empty()) return std::string();
  gsize len = 0;
  guchar* raw = g_base64_decode(text.c_str(), &len);
  std::string out(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  return out;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (g_ascii_isalnum(c)) continue;
    // strchr finds the terminator when c is 0, so a NUL byte would count as a token character
    // without the explicit check.
    if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

// Rejects control bytes other than tab, and DEL, so a value cannot end its header line; bytes from
// 0x80 pass.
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

// Input made only of whitespace gives an empty string.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Any code not listed gives an empty statusText.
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
  // O_NOFOLLOW makes the open fail on a symbolic link instead of touching the file that it names.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return platform::os_error_text(errno);
  struct stat st {};
  std::optional<std::string> error;
  if (::fstat(fd, &st) != 0) {
    error = platform::os_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = platform::os_error_text(EINVAL);
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    error = platform::os_error_text(errno);
  }
  ::close(fd);
  return error;
}

}  // namespace

// Request holds a pointer to its transfer, so the type must be known before the struct.
class HopTransfer;

// One request from "fetch" until its body is released. Fields below `rid` are guarded by State::mu.
struct Request {
  std::string url;       // as the page gave it
  std::string href;      // as checked and sent
  std::string method;
  HeaderList headers;
  std::optional<std::string> body;
  ScopeSet scope;
  std::string webview;   // the page that made it
  uint32_t rid = 0;

  // Prepared until fetch_send, Sending until the final head, then Streaming.
  enum class Phase { Prepared, Sending, Streaming } phase = Phase::Prepared;
  bool cancelled = false;
  // Resolved with the head in on_header, or rejected in end when no head came.
  ResponderPtr send_responder;
  std::shared_ptr<HopTransfer> transfer;  // while the exchange runs

  long status = 0;
  HeaderList response_headers;
  bool head_done = false;
  // Drawn from the same counter as rid; under this number the page reads the body.
  uint32_t body_rid = 0;
  bool body_released = false;
  // Appended to only while below kBodyBufferCap, so one chunk can take it past the cap.
  std::string buffer;
  bool finished = false;
  std::optional<std::string> failure;
  // Set only while the buffer is empty and the exchange is unfinished.
  ResponderPtr pending_read;
};

struct HttpService::State {
  std::mutex mu;
  uint32_t next_rid = 1;
  std::map<uint32_t, std::shared_ptr<Request>> requests;  // prepared or awaiting their head
  std::map<uint32_t, std::shared_ptr<Request>> bodies;    // response bodies
  size_t exchanges = 0;  // sent and not yet ended, released bodies' included
  std::condition_variable exchange_ended;
  // Given to the transfer loop each time a hop starts.
  std::chrono::milliseconds stall_limit = kStallLimit;

  std::string cookie_path;
  CURLSH* share = nullptr;
  // One mutex per kind of shared curl data, indexed by curl_lock_data.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex flush_mu;
  // The only handle with a cookie jar file; the transfers reach the same cookies through the share
  // alone.
  CURL* flusher = nullptr;

  ~State() {
    if (flusher) curl_easy_cleanup(flusher);
    if (share) curl_share_cleanup(share);
  }

  void flush_cookies() {
    std::lock_guard lock(flush_mu);
    // No flusher when start failed or close_jar already ran: nothing is written.
    if (!flusher) return;
    // The jar is written through a temporary file that takes over the existing file's mode, so the
    // file is made private before and checked after.
    ensure_private_file(cookie_path);
    curl_easy_setopt(flusher, CURLOPT_COOKIELIST, "FLUSH");
    ::chmod(cookie_path.c_str(), 0600);
  }

  // Writes the jar a last time and lets go of it: the flusher writes it again when cleaned up, which
  // must not happen later from whichever thread drops the state last.
  void close_jar() {
    std::lock_guard lock(flush_mu);
    if (!flusher) return;
    ensure_private_file(cookie_path);
    curl_easy_cleanup(flusher);
    flusher = nullptr;
    ::chmod(cookie_path.c_str(), 0600);
  }
};

namespace {

using State = HttpService::State;

// What the service holds of a body ahead of the page's reads; beyond it the transfer waits.
constexpr size_t kBodyBufferCap = 1 << 20;
// follow counts before comparing, so ten redirects are followed and the eleventh fails.
constexpr int kMaxRedirects = 10;

// The user pointer is the State set as CURLSHOPT_USERDATA; shared and exclusive access take the
// same mutex.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<State*>(user)->share_locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<State*>(user)->share_locks[data].unlock();
}

// Headers go out as [name, value] pairs in arrival order with lowercased names; url is the last
// hop's URL, and rid is the body rid for the reads.
Json head_json(const Request& r, const std::string& final_url) {
  Json headers = Json::array();
  for (const auto& [k, v] : r.response_headers) headers.push_back(Json::array({k, v}));
  return Json{{"status", r.status},
              {"statusText", canonical_reason(r.status)},
              {"headers", headers},
              {"url", final_url},
              {"rid", r.body_rid}};
}

// Only these codes, together with a Location header, lead to another hop; 304 and the rest are
// final.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` resolved against `base`, or nothing when it is no URL.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  // The location is parsed on top of the base, so a relative one resolves against it: "../z"
  // against a path "/x/y" gives "/z".
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// The exchange of one request, one hop at a time. Redirects are followed here rather than by curl, so
// that each hop's URL is checked against the scope before anything connects to it.
class HopTransfer : public LoopTransfer {
 public:
  // The hop fields are copies, so a redirect changes them while the request keeps its first href,
  // method and headers.
  HopTransfer(std::shared_ptr<State> state, std::shared_ptr<Request> req)
      : state_(std::move(state)), req_(std::move(req)), easy_(curl_easy_init()) {
    url_ = req_->href;
    method_ = req_->method;
    headers_ = req_->headers;
    has_body_ = req_->body.has_value();
  }
  ~HopTransfer() override {
    if (easy_) curl_easy_cleanup(easy_);
    curl_slist_free_all(header_list_);
  }

  CURL* easy() override { return easy_; }

  // Sets the handle up for the current hop; false when the handle could not be made.
  bool prepare() {
    CURL* h = easy_;
    if (!h) return false;
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Otherwise a proxy's CONNECT reply would reach on_header as if it were the response.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, state_->share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on; the jar lives in the share
    apply_ca_roots(h);

    // Rebuilt on every hop, because follow may have removed headers.
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
    bool has_content_type = false, has_expect = false;
    for (const auto& [k, v] : headers_) {
      has_content_type |= k == "content-type";
      has_expect |= k == "expect";
      // An empty value is written as "name;", which is how curl sends a header with no value;
      // "name:" would remove it.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // No header of curl's own choosing beyond what HTTP needs.
    if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
    if (!has_expect) header_list_ = curl_slist_append(header_list_, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_);

    // Resets the method left by an earlier hop, so that a POST turned into a GET by follow sends
    // no body.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    const std::optional<std::string>& body = req_->body;
    if (method_ == "GET" && !has_body_) {
      // already a GET
    } else if (method_ == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // A method other than POST with no body gets no post fields and so sends no body.
      if (method_ == "POST" || has_body_) {
        // curl reads the body while the transfer runs: it must point into the request itself.
        const curl_off_t size = has_body_ ? static_cast<curl_off_t>(body->size()) : 0;
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, has_body_ ? body->data() : "");
      }
      // Every method other than POST, a GET with a body included, is sent as a custom request.
      if (method_ != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    return true;
  }

  // Called by the loop when a hop ends. When on_header set next_hop_, it made curl abort the hop
  // on purpose, so rc is ignored.
  void finished(CURLcode rc) override {
    if (next_hop_) {
      std::string next = std::move(*next_hop_);
      next_hop_.reset();
      // A refused hop ends the exchange before any head, so the send is rejected with the refusal
      // text.
      if (auto refusal = follow(next)) return end(CURLE_OK, *refusal);
      prepare();
      // The same transfer object runs the next hop.
      return TransferLoop::shared().start(self(), state_->stall_limit);
    }
    end(rc, std::nullopt);
  }

 private:
  // The loop needs a shared pointer to this transfer; it is null once end has taken it from the
  // request.
  std::shared_ptr<HopTransfer> self() {
    std::lock_guard lock(state_->mu);
    return req_->transfer;
  }

  // Moves to the redirect target; the page's error text when the hop may not be made.
  std::optional<std::string> follow(const std::string& next) {
    if (++redirects_ > kMaxRedirects) return "error sending request for url (" + req_->href + ")";
    auto parsed = parse_url(next);
    // Each hop is judged by the scope combined at "fetch".
    if (!parsed || !url_allowed(req_->scope, *parsed)) return scope_refusal(next);
    auto before = parse_url(url_);
    // An origin that differs in protocol, host or port, or a URL that fails to parse, strips the
    // credential headers.
    if (!before || before->protocol != parsed->protocol || before->hostname != parsed->hostname ||
        before->port != parsed->port) {
      // Credentials meant for one origin are not handed on to another.
      std::erase_if(headers_, [](const auto& h) {
        return h.first == "authorization" || h.first == "cookie" || h.first == "proxy-authorization" ||
               h.first == "www-authenticate";
      });
    }
    // 301, 302 and 303 turn other methods into a GET without a body; 307 and 308 keep the method
    // and the body.
    if ((status_ == 301 || status_ == 302 || status_ == 303) && method_ != "GET" && method_ != "HEAD") {
      method_ = "GET";
      has_body_ = false;
      std::erase_if(headers_, [](const auto& h) {
        return h.first == "content-type" || h.first == "content-length" ||
               h.first == "content-encoding" || h.first == "transfer-encoding";
      });
    }
    // The next hop starts with no status and no location.
    url_ = parsed->href;
    status_ = 0;
    location_.clear();
    return std::nullopt;
  }

  // curl calls this for each header line, the status line of every response in the hop included,
  // 1xx ones too.
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<HopTransfer*>(user);
    Request& r = *t->req_;
    std::string_view line(data, size * n);
    // A new status line drops the headers gathered so far, so only the last response's headers
    // reach the page.
    if (line.starts_with("HTTP/")) {
      std::lock_guard lock(t->state_->mu);
      r.response_headers.clear();
      size_t sp = line.find(' ');
      // The three characters after the first space give the code: "HTTP/1.1 404 Not Found" yields
      // 404; no space yields 0.
      t->status_ = sp == std::string_view::npos ? 0
                                                : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      t->location_.clear();
      return size * n;
    }
    if (line == "\r\n" || line == "\n") {
      // An interim 1xx response ends without an answer; another status line follows.
      if (t->status_ < 200) return size * n;
      // A redirect with no Location, or one that cannot be resolved, is treated as the final
      // response.
      if (is_redirect(t->status_) && !t->location_.empty()) {
        if (auto next = resolve_location(t->url_, t->location_)) {
          t->next_hop_ = std::move(*next);
          return 0;  // the redirect's own body is of no interest: end this hop here
        }
      }
      ResponderPtr answer;
      Json head;
      {
        std::lock_guard lock(t->state_->mu);
        r.status = t->status_;
        r.head_done = true;
        r.phase = Request::Phase::Streaming;
        r.body_rid = t->state_->next_rid++;
        // From here on, fetch_cancel no longer finds the request, while fetch_cancel_body does
        // under the body rid.
        t->state_->requests.erase(r.rid);
        t->state_->bodies[r.body_rid] = t->req_;
        head = head_json(r, t->url_);
        // Taken out under the lock so the send is answered once, outside it.
        answer = std::move(r.send_responder);
      }
      if (answer) answer->resolve(head);
      return size * n;
    }
    // Lines without a colon are skipped.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = lower_ascii(line.substr(0, colon));
      std::string value = trim(line.substr(colon + 1));
      // The name is already lowercased, so any spelling of "Location" counts; the last one wins.
      if (name == "location") t->location_ = value;
      std::lock_guard lock(t->state_->mu);
      r.response_headers.emplace_back(std::move(name), std::move(value));
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<HopTransfer*>(user);
    Request& r = *t->req_;
    ResponderPtr reader;
    std::string chunk;
    {
      std::lock_guard lock(t->state_->mu);
      // Returning 0 makes curl fail the transfer, which then reaches end.
      if (r.body_released) return 0;  // nobody reads it any more: stop the transfer
      // Checked before appending; the loop resumes the transfer when fetch_read_body calls resume.
      if (r.buffer.size() >= kBodyBufferCap) {
        // The page reads slower than the peer sends: wait for it instead of holding more.
        TransferLoop::note_paused(*t);
        return CURL_WRITEFUNC_PAUSE;
      }
      r.buffer.append(data, size * n);
      // A waiting reader takes the whole buffer, this chunk included, and is answered outside the
      // lock.
      if (r.pending_read) {
        reader = std::move(r.pending_read);
        chunk.swap(r.buffer);
      }
    }
    if (reader) reader->resolve(Json{{"data", base64_encode(chunk)}, {"done", false}});
    return size * n;
  }

  // The exchange is over: answers whoever waits.
  void end(CURLcode rc, std::optional<std::string> refusal) {
    // Runs before any waiting call is answered, so this exchange's cookies are written by then.
    state_->flush_cookies();
    Request& r = *req_;
    ResponderPtr to_reject, to_resolve;
    std::string error;
    Json chunk;
    std::shared_ptr<HopTransfer> keep;
    {
      std::lock_guard lock(state_->mu);
      // Also breaks the cycle of the request holding its transfer and the transfer holding its
      // request.
      keep = std::move(r.transfer);  // lives until this call returns
      // With no head yet, the send is rejected; a refusal takes precedence over a cancellation,
      // which takes precedence over the generic text.
      if (!r.head_done) {
        state_->requests.erase(r.rid);
        to_reject = std::move(r.send_responder);
        if (refusal) error = *refusal;
        else if (r.cancelled) error = "Request cancelled";
        else error = "error sending request for url (" + r.href + ")";
      } else {
        r.finished = true;
        // A body is marked failed only when the transfer ended with an error.
        if (rc != CURLE_OK)
          r.failure = r.cancelled ? "Request cancelled"
                                  : "error decoding response body for url (" + r.href + ")";
        if (r.pending_read) {
          // The reader waits only while the buffer is empty.
          state_->bodies.erase(r.body_rid);
          if (r.failure) {
            to_reject = std::move(r.pending_read);
            error = *r.failure;
          } else {
            to_resolve = std::move(r.pending_read);
            chunk = Json{{"data", ""}, {"done", true}};
          }
        }
      }
    }
    if (to_reject) to_reject->reject(error);
    if (to_resolve) to_resolve->resolve(chunk);
    {
      std::lock_guard lock(state_->mu);
      // Counted down only after the answers, so end_exchanges returns after every end has replied
      // and flushed.
      --state_->exchanges;
    }
    state_->exchange_ended.notify_all();
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Request> req_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  // The current hop; loop thread only once started.
  std::string url_;
  std::string method_;
  HeaderList headers_;
  bool has_body_ = false;
  long status_ = 0;
  std::string location_;
  std::optional<std::string> next_hop_;
  // Number of redirects followed so far, compared with kMaxRedirects in follow.
  int redirects_ = 0;
};

namespace {

// Only an unsigned integer that fits in 32 bits counts; negative, fractional or missing values
// give nothing.
std::optional<uint32_t> rid_arg(const Json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  auto v = it->get<uint64_t>();
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Drops a body that will not be read and ends its transfer. Called with State::mu held.
void release_body(State& s, const std::shared_ptr<Request>& req) {
  req->body_released = true;
  // Makes end report "Request cancelled" should the transfer still finish with an error.
  req->cancelled = true;
  req->buffer.clear();
  req->buffer.shrink_to_fit();
  // The transfer's end then runs later from the loop.
  if (req->transfer) TransferLoop::shared().cancel(req->transfer);
  if (auto reader = std::move(req->pending_read)) reader->reject("Request cancelled");
  s.bodies.erase(req->body_rid);
}

// Releases the bodies and cancels the requests that `which` picks. Called with State::mu held.
template <typename Pick>
void drop_requests(State& s, Pick which) {
  // The iterator moves on before release_body erases the current entry, so it stays valid.
  for (auto it = s.bodies.begin(); it != s.bodies.end();) {
    auto req = (it++)->second;
    if (which(*req)) release_body(s, req);
  }
  for (auto it = s.requests.begin(); it != s.requests.end();) {
    auto req = it->second;
    if (!which(*req)) {
      ++it;
      continue;
    }
    req->cancelled = true;
    if (req->transfer) TransferLoop::shared().cancel(req->transfer);
    // Only prepared requests leave the map here; those in flight are removed by their transfer's
    // end.
    if (req->phase == Request::Phase::Prepared) it = s.requests.erase(it);
    else ++it;
  }
}

// The rid is shown as given: 5 gives "resource id 5 is invalid", and a missing rid gives
// "undefined".
std::string bad_rid(const Json& args) {
  auto it = args.find("rid");
  return "resource id " + (it == args.end() ? std::string("undefined") : it->dump()) + " is invalid";
}

}  // namespace

HttpService::HttpService() : state_(std::make_shared<State>()) {}
// Waits for every exchange first, so the jar's last write happens on this thread and not in the
// loop.
HttpService::~HttpService() {
  end_exchanges();
  state_->close_jar();
}

void HttpService::end_exchanges() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // Cancels every request and releases every body; wait then gives up the lock while the ends run.
  drop_requests(s, [](const Request&) { return true; });
  // Their ends run on the transfer loop and still write the cookie jar.
  s.exchange_ended.wait(lock, [&] { return s.exchanges == 0; });
}

std::optional<std::string> HttpService::start(App& app) {
  return start_with(app.data_dir());
}

// The directory and the cookie file are made private before curl opens the file.
std::optional<std::string> HttpService::start_with(const std::string& data_dir,
                                                   std::chrono::milliseconds stall_limit) {
  State& s = *state_;
  s.stall_limit = stall_limit;
  if (g_mkdir_with_parents(data_dir.c_str(), 0700) != 0) return platform::os_error_text(errno);
  s.cookie_path = data_dir + "/.cookies";
  if (auto error = ensure_private_file(s.cookie_path)) return error;

  curl_init_once();
  s.share = curl_share_init();
  s.flusher = curl_easy_init();
  if (!s.share || !s.flusher) return std::string("failed to initialise the HTTP client");
  // Only cookies are shared between the handles.
  curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(s.share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(s.share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(s.share, CURLSHOPT_USERDATA, &s);
  curl_easy_setopt(s.flusher, CURLOPT_SHARE, s.share);
  curl_easy_setopt(s.flusher, CURLOPT_COOKIEFILE, s.cookie_path.c_str());
  curl_easy_setopt(s.flusher, CURLOPT_COOKIEJAR, s.cookie_path.c_str());
  // Loads the file named as the cookie file into the share.
  curl_easy_setopt(s.flusher, CURLOPT_COOKIELIST, "RELOAD");  // cookies of earlier runs
  return std::nullopt;
}

void HttpService::stop(App&) { stop_now(); }

// Unlike the destructor, keeps the flusher, so cookies can still be written later.
void HttpService::stop_now() {
  end_exchanges();
  state_->flush_cookies();
}

// Answers false for any other operation.
bool HttpService::handle(const std::string& op, Invoke& call, const CallScopes& scopes) {
  State& s = *state_;
  const Json& args = call.args;
  ResponderPtr responder = call.responder;

  if (op == "fetch") {
    auto cfg_it = args.find("clientConfig");
    auto invalid = [&](const std::string& why) {
      responder->reject("invalid args `clientConfig` for command `fetch`: " + why);
    };
    // Each rejection still returns true, since the operation was handled.
    if (cfg_it == args.end() || !cfg_it->is_object()) return invalid("expected an object"), true;
    const Json& cfg = *cfg_it;
    auto url_it = cfg.find("url");
    if (url_it == cfg.end() || !url_it->is_string()) return invalid("`url` must be a string"), true;
    const std::string url = url_it->get<std::string>();

    // The scope decides first: nothing about a refused request is looked at or sent.
    ScopeSet scope = scopes.command;
    // The command's scope and the global one together: both allow lists and both deny lists.
    scope.allow.insert(scope.allow.end(), scopes.global.allow.begin(), scopes.global.allow.end());
    scope.deny.insert(scope.deny.end(), scopes.global.deny.begin(), scopes.global.deny.end());
    auto parsed = parse_url(url);
    if (!parsed || !url_allowed(scope, *parsed)) return responder->reject(scope_refusal(url)), true;

    auto req = std::make_shared<Request>();
    req->url = url;
    req->href = parsed->href;
    req->scope = std::move(scope);
    req->webview = call.caller.webview_label;
    auto m = cfg.find("method");
    if (m == cfg.end() || !m->is_string() || !is_token(m->get<std::string>()))
      return invalid("`method` must be an HTTP method"), true;
    req->method = m->get<std::string>();
    // Uppercased after the token check: "post" becomes "POST", which prepare compares against.
    for (char& c : req->method) c = g_ascii_toupper(c);
    auto hs = cfg.find("headers");
    if (hs != cfg.end() && !hs->is_null()) {
      if (!hs->is_array()) return invalid("`headers` must be a list of pairs"), true;
      for (const Json& pair : *hs) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          return invalid("`headers` must be a list of pairs"), true;
        std::string k = pair[0].get<std::string>(), v = pair[1].get<std::string>();
        if (!is_token(k) || !valid_header_value(v)) return invalid("invalid header " + k), true;
        // Names lowercased and values trimmed; repeated names are all kept, in order.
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
      // Shares the counter with body rids, which starts at 1, so 0 is never issued.
      rid = req->rid = s.next_rid++;
      s.requests[rid] = req;
    }
    // Nothing is sent yet; the page must call fetch_send with this rid.
    responder->resolve(rid);
    return true;
  }

  if (op == "fetch_send") {
    auto rid = rid_arg(args);
    std::shared_ptr<HopTransfer> transfer;
    {
      std::lock_guard lock(s.mu);
      auto it = rid ? s.requests.find(*rid) : s.requests.end();
      // Only a prepared request may be sent, so a second send of the same rid is rejected.
      if (it != s.requests.end() && it->second->phase == Request::Phase::Prepared) {
        Request& req = *it->second;
        req.phase = Request::Phase::Sending;
        req.send_responder = responder;
        transfer = req.transfer = std::make_shared<HopTransfer>(state_, it->second);
        // Counted before the transfer starts, so end's countdown always has a match.
        ++s.exchanges;
      }
    }
    if (!transfer) return responder->reject(bad_rid(args)), true;
    // Fails only without an easy handle; finished then ends the exchange, rejecting the send and
    // counting it down.
    if (!transfer->prepare()) {
      transfer->finished(CURLE_FAILED_INIT);
      return true;
    }
    TransferLoop::shared().start(transfer, s.stall_limit);
    return true;
  }

  if (op == "fetch_read_body") {
    auto rid = rid_arg(args);
    std::optional<Json> answer;
    std::optional<std::string> error;
    std::shared_ptr<HopTransfer> to_resume;
    {
      std::lock_guard lock(s.mu);
      auto it = rid ? s.bodies.find(*rid) : s.bodies.end();
      if (it == s.bodies.end()) {
        error = bad_rid(args);
      } else {
        Request& r = *it->second;
        // Resumed in every case, since draining or waiting leaves room; null once the transfer has
        // ended.
        to_resume = r.transfer;  // room in the buffer again
        if (r.pending_read) {
          // Only one read may wait at a time.
          error = "the body is already being read";
        } else if (!r.buffer.empty()) {
          // A failed body hands over its remaining data first; the next read gets the error.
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
          // Answered later by on_body or by end.
          r.pending_read = responder;
        }
      }
    }
    if (to_resume) TransferLoop::shared().resume(to_resume);
    if (error) responder->reject(*error);
    else if (answer) responder->resolve(*answer);
    return true;
  }

  if (op == "fetch_cancel_body") {
    auto rid = rid_arg(args);
    bool found = false;
    {
      std::lock_guard lock(s.mu);
      auto it = rid ? s.bodies.find(*rid) : s.bodies.end();
      if (it != s.bodies.end()) found = true, release_body(s, it->second);
    }
    if (!found) return responder->reject(bad_rid(args)), true;
    responder->resolve(nullptr);
    return true;
  }

  if (op == "fetch_cancel") {
    auto rid = rid_arg(args);
    bool found = false;
    {
      std::lock_guard lock(s.mu);
      // After the head the request is no longer in requests, so only fetch_cancel_body reaches it.
      auto it = rid ? s.requests.find(*rid) : s.requests.end();
      if (it != s.requests.end()) {
        found = true;
        it->second->cancelled = true;
        // A prepared request simply goes; one in flight ends from its transfer.
        if (it->second->phase == Request::Phase::Prepared) s.requests.erase(it);
        else if (it->second->transfer) TransferLoop::shared().cancel(it->second->transfer);
      }
    }
    if (!found) return responder->reject(bad_rid(args)), true;
    responder->resolve(nullptr);
    return true;
  }
  return false;
}

// Cancels and releases everything the given web view made, without waiting for the transfers to
// end.
void HttpService::page_replaced(const std::string& webview_label) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  // Nothing can read these any more: their page is gone.
  drop_requests(s, [&](const Request& r) { return r.webview == webview_label; });
}

std::unique_ptr<Service> make_http_service() { return std::make_unique<HttpService>(); }

}  // namespace host
