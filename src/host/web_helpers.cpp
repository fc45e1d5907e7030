/*
 * Checks that WebKit's two helper programs sit as regular files in the build-time helper folder
 * and can be executed, reporting the first problem as text.
 */
#include "host/web_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

namespace host {

std::string web_helper_dir() { return ZAVRI_WEBKIT_HELPER_DIR; }

std::optional<std::string> missing_web_helper(const std::string& dir) {
  for (const char* name : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return "the web view's helper program " + path + " is missing";
    // stat follows symlinks, so a link to a regular file passes; access then checks execute
    // permission.
    if (::access(path.c_str(), X_OK) != 0) return "the web view's helper program " + path + " is not executable";
  }
  return std::nullopt;
}

}  // namespace host
