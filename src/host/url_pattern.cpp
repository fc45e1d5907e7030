/*
 * Decides whether a URL falls within a scope of URL patterns. parse_url reads a URL through
 * libcurl into components with scheme and host lowercased and ports 443/80 dropped for https/http,
 * plus an href rebuilt from the checked host. UrlPattern::parse splits a pattern into the same
 * eight components and compiles each into a glob. matches requires all eight to match, and
 * url_allowed needs an allow hit and no deny hit. Username, password, search and hash stay a lone
 * wildcard when a pattern leaves them out.
 */
#include "host/url_pattern.h"

#include <curl/curl.h>

#include <memory>

namespace host {
namespace {

// Stands for "*" inside a compiled component; no URL component can hold a NUL.
constexpr char kWild = '\0';

// Only A to Z change; kWild and non-ASCII bytes pass through.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Owns one string from curl_url_get and frees it with curl_free; str() gives an empty string for a
// part curl left unset.
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
  std::string str() const { return p ? std::string(p) : std::string(); }
};

bool host_chars_ok(const std::string& h) {
  // Only lowercase letters are accepted, so callers lowercase first; a bracketed host passes on
  // its brackets alone.
  if (h.empty()) return false;
  if (h.front() == '[') return h.back() == ']';  // IPv6 literal, already validated by the parser
  for (unsigned char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "*" = any run of characters (also none); everything else literal.
bool glob_match(std::string_view pat, std::string_view s) {
  // star and mark remember the last wildcard and the input position it was tried at, so a mismatch
  // backtracks by letting that wildcard take one more character. Example: pattern a*c on abbc
  // fails at the first b, retries with * covering b, then bb, and c then matches.
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == kWild) {
      star = p++;
      mark = i;
    } else if (p < pat.size() && pat[p] == s[i]) {
      ++p, ++i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == kWild) ++p;
  return p == pat.size();
}

// One component of the pattern string: "\" escapes, "*" is the wildcard, and the standard's other
// pattern syntax (named groups, regular expressions, groups, modifiers) is not supported.
std::optional<std::string> compile(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      // A lone trailing backslash has nothing to escape and fails the component.
      if (++i == text.size()) return std::nullopt;
      out.push_back(text[i]);
    } else if (c == '*') {
      out.push_back(kWild);
    } else if (c == ':' || c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '?' ||
               c == '\0') {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool special_scheme(std::string_view s) {
  return s == "https" || s == "http" || s == "wss" || s == "ws" || s == "ftp" || s == "file";
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || url.find('\0') != std::string_view::npos) return std::nullopt;
  // A backslash before the path is a separator to a browser but not to curl: a URL the two would
  // read differently is refused rather than guessed at.
  if (url.substr(0, url.find_first_of("?#")).find('\\') != std::string_view::npos) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;

  ParsedUrl out;
  CurlStr scheme, user, password, hostname, port, path, query, fragment;
  // Scheme and host are required; every other part stays empty when curl returns nothing for it.
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_get(u.get(), CURLUPART_HOST, &hostname.p, 0) != CURLUE_OK) return std::nullopt;
  curl_url_get(u.get(), CURLUPART_USER, &user.p, 0);
  curl_url_get(u.get(), CURLUPART_PASSWORD, &password.p, 0);
  curl_url_get(u.get(), CURLUPART_PORT, &port.p, 0);
  curl_url_get(u.get(), CURLUPART_PATH, &path.p, 0);
  curl_url_get(u.get(), CURLUPART_QUERY, &query.p, 0);
  curl_url_get(u.get(), CURLUPART_FRAGMENT, &fragment.p, 0);

  out.protocol = lower_ascii(scheme.str());
  // Hosts compare case-insensitively; percent-escapes are already decoded by the parser. Anything
  // beyond plain ASCII host characters (e.g. an unconverted international name) is refused.
  out.hostname = lower_ascii(hostname.str());
  if (!host_chars_ok(out.hostname)) return std::nullopt;
  out.username = user.str();
  out.password = password.str();
  out.port = port.str();
  if ((out.protocol == "https" && out.port == "443") || (out.protocol == "http" && out.port == "80"))
    out.port.clear();
  out.pathname = path.str();
  out.search = query.str();
  out.hash = fragment.str();

  // The request goes to exactly the host that was checked.
  if (curl_url_set(u.get(), CURLUPART_HOST, out.hostname.c_str(), 0) != CURLUE_OK) return std::nullopt;
  curl_url_set(u.get(), CURLUPART_PORT, out.port.empty() ? nullptr : out.port.c_str(), 0);
  CurlStr href;
  if (curl_url_get(u.get(), CURLUPART_URL, &href.p, 0) != CURLUE_OK) return std::nullopt;
  out.href = href.str();
  return out;
}

std::optional<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  UrlPattern p;
  // A lone kWild matches any value, so these components are unrestricted until the pattern names
  // them.
  const std::string any(1, kWild);
  p.username_ = p.password_ = p.pathname_ = p.search_ = p.hash_ = any;
  size_t colon = pattern.find(':');
  if (colon == std::string_view::npos || pattern.substr(colon + 1, 2) != "//") return std::nullopt;
  auto protocol = compile(pattern.substr(0, colon));
  if (!protocol) return std::nullopt;
  p.protocol_ = lower_ascii(*protocol);
  std::string_view rest = pattern.substr(colon + 3);

  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  // The last @ splits userinfo from the host; once userinfo is given, a missing password part
  // means only an empty password matches.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t sep = userinfo.find(':');
    auto user = compile(userinfo.substr(0, sep));
    if (!user) return std::nullopt;
    p.username_ = *user;
    p.password_.clear();
    if (sep != std::string_view::npos) {
      auto pass = compile(userinfo.substr(sep + 1));
      if (!pass) return std::nullopt;
      p.password_ = *pass;
    }
  }
  if (authority.empty()) return std::nullopt;
  std::string_view host = authority, port;
  // For a bracketed IPv6 host the port colon is sought after the closing bracket, so colons inside
  // stay in the host; a missing ] fails the pattern.
  size_t host_end = host.front() == '[' ? host.find(']') : 0;
  if (host_end == std::string_view::npos) return std::nullopt;
  if (size_t pc = host.find(':', host_end); pc != std::string_view::npos) {
    port = host.substr(pc + 1);
    host = host.substr(0, pc);
  }
  auto hostname = compile(host);
  auto port_c = compile(port);
  // An empty port matches only URLs whose port is absent or was the dropped default.
  if (!hostname || !port_c || hostname->empty()) return std::nullopt;
  p.hostname_ = lower_ascii(*hostname);
  p.port_ = *port_c;
  if ((p.protocol_ == "https" && p.port_ == "443") || (p.protocol_ == "http" && p.port_ == "80"))
    p.port_.clear();

  size_t q = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, q);
  // A pattern with no path matches only "/" for special schemes and only an empty path otherwise;
  // it is not a wildcard.
  if (path.empty()) {
    p.pathname_ = std::string(special_scheme(p.protocol_) ? "/" : "");
  } else {
    auto c = compile(path);
    if (!c) return std::nullopt;
    p.pathname_ = *c;
  }
  if (q != std::string_view::npos) {
    std::string_view tail = rest.substr(q);
    size_t h = tail.find('#');
    // A tail starting with # means the pattern has no query, so only URLs with an empty query
    // match; the hash stays a wildcard unless # appears.
    if (tail.front() == '?') {
      auto c = compile(tail.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1));
      if (!c) return std::nullopt;
      p.search_ = *c;
    } else {
      p.search_.clear();
    }
    if (h != std::string_view::npos) {
      auto c = compile(tail.substr(h + 1));
      if (!c) return std::nullopt;
      p.hash_ = *c;
    }
  }
  return p;
}

// Each component is compared on its own, so a * never spans from host into port or path.
bool UrlPattern::matches(const ParsedUrl& url) const {
  return glob_match(protocol_, url.protocol) && glob_match(username_, url.username) &&
         glob_match(password_, url.password) && glob_match(hostname_, url.hostname) &&
         glob_match(port_, url.port) && glob_match(pathname_, url.pathname) &&
         glob_match(search_, url.search) && glob_match(hash_, url.hash);
}

bool url_allowed(const ScopeSet& scope, const ParsedUrl& url) {
  // A pattern this matcher cannot read grants nothing and, when denying, denies everything.
  auto hit = [&url](const std::vector<Json>& list, bool unreadable_hits) {
    for (const Json& entry : list) {
      // Entries that are not objects or lack a string url are skipped in both lists.
      if (!entry.is_object()) continue;
      auto it = entry.find("url");
      if (it == entry.end() || !it->is_string()) continue;
      auto pattern = UrlPattern::parse(it->get<std::string>());
      if (pattern ? pattern->matches(url) : unreadable_hits) return true;
    }
    return false;
  };
  // An empty allow list permits nothing, and any deny hit overrides an allow hit.
  return hit(scope.allow, false) && !hit(scope.deny, true);
}

}  // namespace host
