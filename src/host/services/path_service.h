#pragma once
#include <string>
#include <vector>

#include "host/service.h"

namespace host {

// The page's directory numbers (its path API's BaseDirectory values); the page asks for Download only.
inline constexpr int kDirectoryDownload = 7;

// "path": resolve_directory {directory} and join {paths}.
class PathService : public Service {
 public:
  std::string_view name() const override { return "path"; }
  bool handle(const std::string& op, Invoke& call, const CallScopes& scopes) override;
};

// Joins path pieces in order; an absolute piece starts over from itself.
std::string join_paths(const std::vector<std::string>& pieces);

}  // namespace host
