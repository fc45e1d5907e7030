#pragma once
#include "host/service.h"

namespace host {

// "clipboard-manager": text on the CLIPBOARD selection (main thread).
class ClipboardService : public Service {
 public:
  std::string_view name() const override { return "clipboard-manager"; }
  bool handle(const std::string& op, Invoke& call, const CallScopes& scopes) override;
};

}  // namespace host
