#include "host/curl_env.h"

#include <cstdlib>
#include <mutex>

namespace host {

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void apply_ca_roots(CURL* easy) {
  auto env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
  };
  if (const char* bundle = env("CURL_CA_BUNDLE")) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
    return;
  }
  if (const char* dir = env("SSL_CERT_DIR")) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  if (const char* file = env("SSL_CERT_FILE")) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
}

}  // namespace host
