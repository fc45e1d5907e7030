#include "host/url_pattern.h"

#include <gtest/gtest.h>

namespace {

host::ScopeSet scope(std::vector<std::string> allow, std::vector<std::string> deny = {}) {
  host::ScopeSet s;
  for (auto& a : allow) s.allow.push_back(host::Json{{"url", a}});
  for (auto& d : deny) s.deny.push_back(host::Json{{"url", d}});
  return s;
}

bool allowed(const host::ScopeSet& s, const std::string& url) {
  auto parsed = host::parse_url(url);
  return parsed && host::url_allowed(s, *parsed);
}

struct Case {
  const char* url;
  bool allowed;
};

TEST(UrlPattern, BackendScopeTable) {
  const auto s = scope({"https://*.example.com/*"});
  const Case cases[] = {
      {"https://abc.example.com/functions/v1/translate", true},
      {"https://a.b.example.com/", true},
      {"https://abc.example.com", true},
      {"https://abc.example.com/x?q=1#frag", true},
      {"HTTPS://ABC.Example.COM/Path", true},
      {"https://abc.example.com:443/x", true},
      {"https://user:pw@abc.example.com/", true},
      {"https://abc%2Eexample.com/", true},
      {"https://abc.example.com/%2e%2e/evil.test", true},
      {"http://abc.example.com/", false},
      {"https://example.com/", false},
      {"https://abcexample.com/", false},
      {"https://abc.example.com.evil.test/", false},
      {"https://example.com.evil.test/", false},
      {"https://x.example.com@evil.test/", false},
      {"https://x.example.com:pw@evil.test/", false},
      {"https://evil.test\\@x.example.com/", false},
      {"https://evil.test#.example.com/", false},
      {"https://evil.test?.example.com/", false},
      {"https://evil.test/.example.com/", false},
      {"https://evil.test%2F.example.com/", false},
      {"https://abc.example.com:8443/", false},
      {"https://abc.example.com:80/", false},
      {"https://abc.example.com./", false},
      {"https://abc.example.co/", false},
      {"https://abc.example.com%00.evil.test/", false},
      {"https://ab\xC3\xA4.example.com/", false},
      {"https://[::1]/", false},
      {"https://127.0.0.1/", false},
      {"wss://abc.example.com/", false},
      {"ftp://abc.example.com/", false},
      {"//abc.example.com/", false},
      {"abc.example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(s, c.url), c.allowed) << c.url;
}

TEST(UrlPattern, HostIsNormalisedIntoTheRequestedUrl) {
  auto parsed = host::parse_url("HTTPS://ABC%2eExample.COM:443/a/../b?q=1#f");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->hostname, "abc.example.com");
  EXPECT_EQ(parsed->port, "");
  EXPECT_EQ(parsed->href, "https://abc.example.com/b?q=1#f");
}

TEST(UrlPattern, DenyPortsAndUnreadablePatterns) {
  const Case with_deny[] = {
      {"https://ok.example.com/", true},
      {"https://blocked.example.com/", false},
      {"https://blocked.example.com/x", false},
  };
  const auto deny = scope({"https://*.example.com/*"}, {"https://blocked.example.com/*"});
  for (const Case& c : with_deny) EXPECT_EQ(allowed(deny, c.url), c.allowed) << c.url;

  const auto ported = scope({"https://*.zavri.localhost:8443/*"});
  EXPECT_TRUE(allowed(ported, "https://a.zavri.localhost:8443/x"));
  EXPECT_FALSE(allowed(ported, "https://a.zavri.localhost/x"));
  EXPECT_FALSE(allowed(ported, "https://a.zavri.localhost:8444/x"));

  // Pattern syntax beyond "*" grants nothing, and denies everything.
  EXPECT_FALSE(allowed(scope({"https://:sub.example.com/*"}), "https://a.example.com/"));
  EXPECT_FALSE(allowed(scope({"https://*.example.com/*"}, {"https://(a|b).example.com/*"}),
                       "https://c.example.com/"));
  EXPECT_FALSE(allowed(scope({}), "https://a.example.com/"));
}

}  // namespace
