#pragma once
#include <optional>
#include <string>

namespace host {

// The folder that WebKit starts its web and network processes from.
std::string web_helper_dir();

// Why the web view could not run its page: a helper program in `dir` that is missing or cannot be
// executed (WebKit itself would abort the process on it); nullopt when both are in place.
std::optional<std::string> missing_web_helper(const std::string& dir);

}  // namespace host
