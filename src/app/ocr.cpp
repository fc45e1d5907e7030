/*
 * Sends an image to an OCR web service and returns its recognised text, folded onto one line.
 * ocr_image_async reads the file, wraps it as a base64 data URL and checks the endpoint and key.
 * It then hands an OcrTransfer to the shared transfer loop. The transfer builds a multipart POST
 * and gathers the head status and the body through libcurl callbacks. On finishing, it turns the
 * outcome into a CommandResult for the done callback. ocr_image_with blocks on a promise for that
 * result, and ocr_image takes the endpoint and key from the deployment.
 */
#include "app/ocr.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "host/curl_env.h"
#include "host/deployment.h"
#include "platform/files.h"

namespace zavri {
namespace {

// No character outside ASCII lower-cases to one of ".png", so an ASCII fold of the tail decides the
// same as a full Unicode lower-casing of the path.
std::string mime_for(const std::string& path) {
  // Paths shorter than four bytes, or not ending in .png in any case, are sent as JPEG: "scan.PNG"
  // gives image/png, "a.gif" gives image/jpeg.
  if (path.size() >= 4) {
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail) c = g_ascii_tolower(c);
    if (tail == ".png") return "image/png";
  }
  return "image/jpeg";
}

std::string base64(const std::string& bytes) {
  // An empty file gives an empty payload without calling GLib.
  if (bytes.empty()) return {};
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string s(enc);
  g_free(enc);
  return s;
}

// A header value the request could carry: no control characters besides tab.
bool valid_header_value(const std::string& v) {
  // Refuses CR, LF, the other control bytes and DEL, which could break the header line; bytes from
  // 0x80 up pass.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool valid_endpoint(const std::string& endpoint) {
  CURLU* u = curl_url();
  bool ok = false;
  // An unparsable URL, a scheme other than http or https, or an empty host gives false.
  if (curl_url_set(u, CURLUPART_URL, endpoint.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* hostname = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &hostname, 0) == CURLUE_OK) {
      std::string s = scheme;
      ok = (s == "https" || s == "http") && hostname[0] != '\0';
    }
    // curl_free accepts null, so both are freed whether or not the reads succeeded.
    curl_free(scheme);
    curl_free(hostname);
  }
  curl_url_cleanup(u);
  return ok;
}

struct Exchange {
  std::string body;
  bool head_done = false;  // a final (non-1xx) response head has been received
  long status = 0;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // Every head line passes through here, interim 1xx heads included. The status is the three
  // characters after the first space: "HTTP/1.1 100 Continue" gives 100, "HTTP/2 200" gives 200.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    ex->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    // A blank line ends a head; only a status of 200 or more marks the final head done.
    if (ex->status >= 200) ex->head_done = true;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  // The whole body is gathered in memory.
  static_cast<Exchange*>(user)->body.append(data, size * n);
  return size * n;
}

// Counts as white space: tab to CR, space, NEL, no-break space, the Unicode space separators, and
// the line and paragraph separators.
bool is_white_space(gunichar c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string normalise_ocr_text(std::string_view text) {
  std::string step;
  step.reserve(text.size());
  for (char c : text) {
    // First pass: CR is dropped and LF becomes a space, so "a\r\nb" becomes "a b".
    if (c == '\r') continue;
    step.push_back(c == '\n' ? ' ' : c);
  }
  std::string out;
  const char* p = step.c_str();
  const char* end = p + step.size();
  bool pending_blank = false;
  while (p < end) {
    // Walks one UTF-8 character at a time. Invalid sequences (-1 or -2 from validation) are kept
    // as they are, never treated as white space.
    const char* next = g_utf8_find_next_char(p, end);
    if (!next) next = end;
    gunichar c = g_utf8_get_char_validated(p, next - p);
    if (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && is_white_space(c)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(p, next);
    }
    p = next;
  }
  return out;
}

namespace {

// One call's exchange with the service; its own client, dropped when the exchange ends.
class OcrTransfer : public host::LoopTransfer {
 public:
  OcrTransfer(std::string endpoint, OcrDone done)
      : endpoint_(std::move(endpoint)), done_(std::move(done)), easy_(curl_easy_init()) {}
  ~OcrTransfer() override {
    curl_slist_free_all(headers_);
    if (form_) curl_mime_free(form_);
    if (easy_) curl_easy_cleanup(easy_);
  }

  CURL* easy() override { return easy_; }

  bool prepare(const std::string& api_key, const std::string& data_url) {
    CURL* h = easy_;
    if (!h) return false;
    // The form belongs to this transfer and is freed in the destructor.
    form_ = curl_mime_init(h);
    auto add_field = [&](const char* name, const std::string& value) {
      curl_mimepart* part = curl_mime_addpart(form_);
      curl_mime_name(part, name);
      curl_mime_data(part, value.data(), value.size());
    };
    // The image travels as the data URL text in a plain form field, not as a file part.
    add_field("base64Image", data_url);
    add_field("language", "eng");
    add_field("OCREngine", "2");
    add_field("isOverlayRequired", "false");
    add_field("scale", "true");

    const std::string key_header = "apikey: " + api_key;
    headers_ = curl_slist_append(nullptr, key_header.c_str());
    headers_ = curl_slist_append(headers_, "Expect:");  // send the body at once, without a 100-continue wait

    curl_easy_setopt(h, CURLOPT_URL, endpoint_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A client of its own for every call: no connection is reused from one call to the next.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no head
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form_);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    // ex_ is a member, so both callbacks write into this transfer's own exchange.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex_);
    host::apply_ca_roots(h);
    return true;
  }

  void finished(CURLcode rc) override {
    // This default is kept when the transfer breaks or stalls after the final head arrived.
    CommandResult result = CommandResult::failure("error decoding response body");
    if (rc != CURLE_OK) {
      // Once the head is in, a broken or stalled exchange is a failure to read the body.
      if (!ex_.head_done) result = CommandResult::failure("error sending request for url (" + endpoint_ + ")");
    } else {
      try {
        // A completed transfer is judged by its body alone, and the HTTP status is not checked. A
        // non-JSON error page gives "error decoding response body".
        result = read_answer(ex_.body);
      } catch (const std::exception& e) {
        result = CommandResult::failure(e.what());
      }
    }
    // The body buffer is released before done is called.
    ex_.body.clear();
    ex_.body.shrink_to_fit();
    done_(std::move(result));
  }

 private:
  static CommandResult read_answer(const std::string& body) {
    // A parse failure is mapped to a discarded value and reported as a decoding error.
    host::Json answer = host::parse_json(body).value_or(host::Json(host::Json::value_t::discarded));
    if (answer.is_discarded()) return CommandResult::failure("error decoding response body");

    if (answer.is_object()) {
      auto failed = answer.find("IsErroredOnProcessing");
      // Only a literal true counts. The message is its JSON text, so a string keeps its quotes;
      // "null" is used when the key is absent.
      if (failed != answer.end() && failed->is_boolean() && failed->get<bool>()) {
        auto msg = answer.find("ErrorMessage");
        return CommandResult::failure(msg == answer.end() ? std::string("null") : msg->dump());
      }
    }

    // Any other shape (no ParsedResults, an empty array, or non-string text) gives empty text,
    // still as a success.
    std::string text;
    if (answer.is_object()) {
      auto results = answer.find("ParsedResults");
      if (results != answer.end() && results->is_array() && !results->empty()) {
        const host::Json& first = results->front();
        if (first.is_object()) {
          auto parsed = first.find("ParsedText");
          if (parsed != first.end() && parsed->is_string()) text = parsed->get<std::string>();
        }
      }
    }
    return CommandResult::success(normalise_ocr_text(text));
  }

  std::string endpoint_;
  OcrDone done_;
  CURL* easy_ = nullptr;
  curl_mime* form_ = nullptr;
  curl_slist* headers_ = nullptr;
  Exchange ex_;
};

}  // namespace

void ocr_image_async(const std::string& endpoint, const std::string& api_key, const std::string& path,
                     OcrDone done, std::chrono::milliseconds stall_limit) {
  // Pipes and devices are refused: they could hold this worker for good.
  std::string bytes;
  // A read failure calls done at once, on this thread.
  if (auto error = platform::read_regular_file(path, bytes)) return done(CommandResult::failure(*error));

  const std::string data_url = "data:" + mime_for(path) + ";base64," + base64(bytes);
  // The raw bytes are released once encoded; data_url still holds the base64 copy, about four
  // thirds of their size.
  bytes.clear();
  bytes.shrink_to_fit();

  // Checked after the file is read, so a file error is reported before a bad endpoint or key.
  if (!valid_endpoint(endpoint) || !valid_header_value(api_key))
    return done(CommandResult::failure("builder error"));

  host::curl_init_once();
  // Owned through a shared pointer that is moved into the loop, so the transfer outlives this
  // function.
  auto transfer = std::make_shared<OcrTransfer>(endpoint, std::move(done));
  // When set-up fails, finished runs here. With no head received, the result is "error sending
  // request for url (...)".
  if (!transfer->prepare(api_key, data_url)) return transfer->finished(CURLE_FAILED_INIT);
  // The exchange waits on the transfer loop, not on this thread.
  host::TransferLoop::shared().start(std::move(transfer), stall_limit);
}

CommandResult ocr_image_with(const std::string& endpoint, const std::string& api_key,
                             const std::string& path, std::chrono::milliseconds stall_limit) {
  // get() keeps this frame waiting until the callback has set the value, so the by-reference
  // capture stays valid.
  std::promise<CommandResult> result;
  auto answered = result.get_future();
  ocr_image_async(
      endpoint, api_key, path, [&result](CommandResult r) { result.set_value(std::move(r)); },
      stall_limit);
  return answered.get();
}

void ocr_image(const std::string& path, OcrDone done) {
  const host::Deployment& d = host::deployment();
  // Uses the default stall limit from the declaration.
  ocr_image_async(d.ocr_endpoint, d.ocr_api_key, path, std::move(done));
}

}  // namespace zavri
