/*
 * Answers two path operations: resolve_directory maps the page's directory number to the downloads
 * folder, and join combines checked string pieces with join_paths. Every failure rejects the call,
 * and handle returns true for both ops either way.
 */
#include "host/services/path_service.h"

#include "host/acl.h"
#include "host/services/service_args.h"
#include "platform/files.h"

namespace host {

// Example: {"a", "b/", "/c", "d"} gives "a", "a/b/", then "/c" starts over, then "/c/d"; an empty
// piece after text adds only a slash, so {"a", ""} gives "a/".
std::string join_paths(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (!p.empty() && p.front() == '/') {
      out = p;
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += p;
  }
  return out;
}

bool PathService::handle(const std::string& op, Invoke& call, const CallScopes&) {
  if (op == "resolve_directory") {
    const Json* dir = require_arg(call, op, "directory");
    if (!dir) return true;
    // Only JSON integers pass; 7.0 is refused as a type error.
    if (!dir->is_number_integer()) {
      call.responder->reject(invalid_args("directory", op, invalid_type(*dir, "u16")));
      return true;
    }
    if (dir->get<long long>() != kDirectoryDownload) {
      call.responder->reject("unknown path");
      return true;
    }
    call.responder->resolve(downloads_dir());
    return true;
  }
  if (op == "join") {
    const Json* paths = require_arg(call, op, "paths");
    if (!paths) return true;
    std::vector<std::string> pieces;
    bool ok = paths->is_array();
    // A non-array is looped over as empty and rejected after the loop; in an array the first
    // non-string or NUL-holding piece rejects the call.
    for (const auto& p : ok ? *paths : Json::array()) {
      if (!p.is_string()) {
        call.responder->reject(invalid_args("paths", op, invalid_type(p, "a string")));
        return true;
      }
      pieces.push_back(p.get<std::string>());
      if (platform::has_nul(pieces.back())) {
        call.responder->reject(platform::kNulInPath);
        return true;
      }
    }
    if (!ok) {
      call.responder->reject(invalid_args("paths", op, invalid_type(*paths, "a sequence")));
      return true;
    }
    call.responder->resolve(join_paths(pieces));
    return true;
  }
  return false;
}

}  // namespace host
