#pragma once
#include "host/service.h"

namespace host {

// "dialog": the native open-file dialog, over the calling window (main thread).
class DialogService : public Service {
 public:
  std::string_view name() const override { return "dialog"; }
  std::optional<std::string> start(App& app) override;
  bool handle(const std::string& op, Invoke& call, const CallScopes& scopes) override;

 private:
  App* app_ = nullptr;
};

// A file-name pattern for an extension that ignores letter case ("png" -> "*.[pP][nN][gG]").
std::string extension_pattern(const std::string& extension);

}  // namespace host
