#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "host/invoke.h"

namespace host {

// The runtime permission check, built once from the compiled-in permission table and read-only after.
class Authority {
 public:
  virtual ~Authority() = default;
  // Scopes for an allowed call of a service operation ("plugin:<svc>|<op>"); nullopt when refused.
  virtual std::optional<CallScopes> check(std::string_view operation, const Caller& caller) const = 0;
};

}  // namespace host
