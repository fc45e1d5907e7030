/*
 * Sends an image file to an OCR web service as a multipart form and returns the recognised text
 * flattened to one line. ocr_image_with reads the file, wraps it in a base64 data URL, checks
 * endpoint and key, then makes one libcurl request whose header and body callbacks fill an
 * Exchange. The JSON answer is checked for an error flag first; then the first ParsedResults
 * entry's ParsedText goes through normalise_ocr_text. Every failure comes back as a CommandResult
 * text, not an exception.
 */
#include "lib/ocr.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "host/curl_env.h"
#include "host/deployment.h"

namespace zavri {
namespace {

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Whole file, or the system's error text.
bool read_whole_file(const std::string& path, std::string& out, std::string& error) {
  // O_CLOEXEC keeps the descriptor out of child processes started while the file is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = os_error_text(errno);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = os_error_text(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// No character outside ASCII lower-cases to one of ".png", so an ASCII fold of the tail decides the
// same as a full Unicode lower-casing of the path.
std::string mime_for(const std::string& path) {
  // Only a ".png" ending chooses PNG: "scan.PNG" folds to ".png" and gives image/png, while
  // "a.gif", "a.jpeg" or a name without extension are all sent as image/jpeg.
  if (path.size() >= 4) {
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail) c = g_ascii_tolower(c);
    if (tail == ".png") return "image/png";
  }
  return "image/jpeg";
}

std::string base64(const std::string& bytes) {
  // An empty file gives an empty payload, so the data URL ends right after "base64,".
  if (bytes.empty()) return {};
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string s(enc);
  g_free(enc);
  return s;
}

// A header value the request could carry: no control characters besides tab.
bool valid_header_value(const std::string& v) {
  // Rejects CR, LF, the other C0 controls and DEL, so the key cannot add header lines; tab and
  // bytes from 0x80 up pass.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool valid_endpoint(const std::string& endpoint) {
  CURLU* u = curl_url();
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, endpoint.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* hostname = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &hostname, 0) == CURLUE_OK) {
      std::string s = scheme;
      ok = (s == "https" || s == "http") && hostname[0] != '\0';
    }
    curl_free(scheme);
    curl_free(hostname);
  }
  curl_url_cleanup(u);
  return ok;
}

struct Exchange {
  std::string body;
  bool head_done = false;  // a final (non-1xx) response head has been received
  // Status of the latest status line seen; 0 when it has no space to split on.
  long status = 0;
};

// Every header line passes here, interim 1xx heads included. A status line resets status, and the
// blank line ending a head marks the head done only for a final status: "HTTP/1.1 100 Continue"
// then a blank line leaves head_done false, "HTTP/2 200" then a blank line sets it.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    ex->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    if (ex->status >= 200) ex->head_done = true;
  }
  // Returning the full size tells libcurl the data was taken; any other value aborts the transfer.
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * n);
  return size * n;
}

// The code points Unicode lists as White_Space.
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

// First pass drops CRs and turns LFs into spaces; the second collapses each run of white space
// into one blank, dropping runs at both ends. Example: "  a\r\n\tb  " becomes "  a \tb  " and then
// "a b".
std::string normalise_ocr_text(std::string_view text) {
  std::string step;
  step.reserve(text.size());
  for (char c : text) {
    if (c == '\r') continue;
    step.push_back(c == '\n' ? ' ' : c);
  }
  std::string out;
  const char* p = step.c_str();
  const char* end = p + step.size();
  bool pending_blank = false;
  while (p < end) {
    // At the last character there is no next one, so the end of the text stands in.
    const char* next = g_utf8_find_next_char(p, end);
    if (!next) next = end;
    gunichar c = g_utf8_get_char_validated(p, next - p);
    // Invalid or truncated sequences count as non-blank and their bytes are copied unchanged.
    if (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && is_white_space(c)) {
      // Setting the flag only when out already has text drops leading blanks; trailing ones vanish
      // because a blank is written only before the next non-blank.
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

CommandResult ocr_image_with(const std::string& endpoint, const std::string& api_key,
                             const std::string& path) {
  std::string bytes, error;
  if (!read_whole_file(path, bytes, error)) return CommandResult::failure(error);

  // The file is read before the endpoint is checked, so an unreadable file reports its OS error
  // even when the endpoint is bad too.
  const std::string data_url = "data:" + mime_for(path) + ";base64," + base64(bytes);
  // Frees the raw bytes while the larger encoded copy is still needed.
  bytes.clear();
  bytes.shrink_to_fit();

  // Both failures, like a failed client init below, read "builder error".
  if (!valid_endpoint(endpoint) || !valid_header_value(api_key))
    return CommandResult::failure("builder error");

  host::curl_init_once();
  // A client of its own for every call: nothing is shared or reused between calls.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return CommandResult::failure("builder error");
  CURL* h = easy.get();

  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(h), curl_mime_free);
  auto add_field = [&](const char* name, const std::string& value) {
    curl_mimepart* part = curl_mime_addpart(form.get());
    curl_mime_name(part, name);
    // curl_mime_data copies the bytes, so temporaries such as "eng" may go away after the call.
    curl_mime_data(part, value.data(), value.size());
  };
  add_field("base64Image", data_url);
  add_field("language", "eng");
  add_field("OCREngine", "2");
  add_field("isOverlayRequired", "false");
  add_field("scale", "true");

  const std::string key_header = "apikey: " + api_key;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  curl_slist* list = curl_slist_append(nullptr, key_header.c_str());
  list = curl_slist_append(list, "Expect:");  // send the body at once, without a 100-continue wait
  headers.reset(list);

  Exchange ex;
  curl_easy_setopt(h, CURLOPT_URL, endpoint.c_str());
  // Limits the transfer to http and https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals, which is required when it runs outside the main thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no head
  curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  host::apply_ca_roots(h);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Once the head is in, a broken exchange is a failure to read the body.
    if (ex.head_done) return CommandResult::failure("error decoding response body");
    return CommandResult::failure("error sending request for url (" + endpoint + ")");
  }

  host::Json answer = host::parse_json(ex.body).value_or(host::Json(host::Json::value_t::discarded));
  if (answer.is_discarded()) return CommandResult::failure("error decoding response body");

  if (answer.is_object()) {
    auto failed = answer.find("IsErroredOnProcessing");
    if (failed != answer.end() && failed->is_boolean() && failed->get<bool>()) {
      auto msg = answer.find("ErrorMessage");
      // ErrorMessage is dumped as JSON, so a string keeps its quotes and an array its brackets; a
      // missing one gives "null".
      return CommandResult::failure(msg == answer.end() ? std::string("null") : msg->dump());
    }
  }

  // A well-formed answer without ParsedResults, or without a string ParsedText in its first entry,
  // succeeds with empty text.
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

CommandResult ocr_image(const std::string& path) {
  const host::Deployment& d = host::deployment();
  return ocr_image_with(d.ocr_endpoint, d.ocr_api_key, path);
}

}  // namespace zavri
