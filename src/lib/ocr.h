#pragma once
#include <string>
#include <string_view>

#include "lib/commands.h"

namespace zavri {

// ocr_image against a given service endpoint and key (ocr_image passes the deployment's).
CommandResult ocr_image_with(const std::string& endpoint, const std::string& api_key,
                             const std::string& path);

// The recognised text reduced to one line: CRs dropped, LFs made blanks, white-space runs collapsed.
std::string normalise_ocr_text(std::string_view text);

}  // namespace zavri
