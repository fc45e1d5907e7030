#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "host/invoke.h"

namespace host {

// A URL taken apart by the same parser that later sends it, with the host normalised (lower case,
// percent-decoded, ASCII only) and a default port left empty.
struct ParsedUrl {
  std::string protocol;  // without ":"
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;      // "" for the scheme's default port
  std::string pathname;
  std::string search;    // without "?"
  std::string hash;      // without "#"
  std::string href;      // the normalised URL, as it is to be requested
};

// Parses an absolute URL; nullopt when it is not one or its host cannot be normalised.
std::optional<ParsedUrl> parse_url(std::string_view url);

// A URL pattern (constructor-string form, e.g. "https://*.example.com/*"): each component is literal
// text with "*" wildcards; components the string leaves out match as the URL Pattern standard says
// (user name, password, search and hash: anything; port after a host: the default port only).
class UrlPattern {
 public:
  // nullopt for a pattern using syntax beyond literals and "*" (it then grants nothing).
  static std::optional<UrlPattern> parse(std::string_view pattern);
  bool matches(const ParsedUrl& url) const;

 private:
  // Compiled components (see url_pattern.cpp for the wildcard's representation).
  std::string protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

// True when the URL matches one allowed {"url": pattern} object and no denied one.
bool url_allowed(const ScopeSet& scope, const ParsedUrl& url);

}  // namespace host
