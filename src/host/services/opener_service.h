#pragma once
#include <string>
#include <vector>

#include "host/service.h"

namespace host {

// "opener": shows files in the file manager; opens URLs that its scope allows (main thread).
class OpenerService : public Service {
 public:
  std::string_view name() const override { return "opener"; }
  bool handle(const std::string& op, Invoke& call, const CallScopes& scopes) override;
};

}  // namespace host
