#pragma once
#include "host/service.h"

namespace host {

// "positioner": registered with the others; the program calls none of its operations.
class PositionerService : public Service {
 public:
  std::string_view name() const override { return "positioner"; }
};

}  // namespace host
