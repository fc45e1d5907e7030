#pragma once
#include <string>

namespace host {

// Settings supplied when the program is built (environment or CMake cache); never logged.
struct Deployment {
  std::string translate_endpoint;  // https://<label>.<backend domain>/functions/v1/translate
  std::string backend_domain;      // the endpoint's host minus its first label
  std::string ocr_endpoint;
  std::string ocr_api_key;
};

const Deployment& deployment();  // generated at build time

}  // namespace host
