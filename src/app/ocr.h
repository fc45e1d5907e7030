#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "host/curl_env.h"
#include "app/commands.h"

namespace zavri {

// ocr_image against a given service endpoint and key (ocr_image passes the deployment's). The file is
// read on the calling thread; the exchange runs on the transfer loop, whose thread calls done. An exchange
// that moves no byte for stall_limit ends as a request that got no answer.
void ocr_image_async(const std::string& endpoint, const std::string& api_key, const std::string& path,
                     OcrDone done, std::chrono::milliseconds stall_limit = host::kStallLimit);

// The same, waiting for the answer.
CommandResult ocr_image_with(const std::string& endpoint, const std::string& api_key,
                             const std::string& path,
                             std::chrono::milliseconds stall_limit = host::kStallLimit);

// The recognised text reduced to one line: CRs dropped, LFs made blanks, white-space runs collapsed.
std::string normalise_ocr_text(std::string_view text);

}  // namespace zavri
