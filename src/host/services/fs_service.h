#pragma once
// The file-system service "fs". Of its operations the host carries out `write_file`, with which the page
// writes its poster; the others answer "not found". Arguments of `write_file`:
//   path     the file's path: absolute, or relative to the base directory
//   data     the file's bytes, Base64 (standard alphabet, padded)
//   options  optional object; its optional `baseDir` is a directory number of the page's path API:
//            kDirectoryDownload (7) = the user's Downloads folder, the only one supported
// The target must lie inside the fs scopes of the call; the answer is null.
#include <string>

#include "host/service.h"

namespace host {

class FsService final : public Service {
 public:
  // `downloads` replaces the user's Downloads folder (empty: the user's own).
  explicit FsService(std::string downloads = {}) : downloads_(std::move(downloads)) {}
  std::string_view name() const override { return "fs"; }
  bool handle(const std::string& op, Invoke& call, const CallScopes& scopes) override;

 private:
  std::string downloads_;
};

}  // namespace host
