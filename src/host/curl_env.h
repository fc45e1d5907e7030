#pragma once
#include <curl/curl.h>

namespace host {

// Initialises libcurl once for the process; call before creating any handle (any thread).
void curl_init_once();

// Certificate roots the way the curl tool picks them: CURL_CA_BUNDLE, else SSL_CERT_FILE /
// SSL_CERT_DIR from the environment; otherwise libcurl's system default stays.
void apply_ca_roots(CURL* easy);

}  // namespace host
