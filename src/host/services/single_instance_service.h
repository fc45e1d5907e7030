#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/service.h"
#include "platform/single_instance.h"

namespace host {

// "single-instance": the guard runs as the service starts. In a second copy that reaches the running
// instance, start() hands the command line and working directory over and ends the process with exit
// code 0 right there; it does not return.
class SingleInstanceService : public Service {
 public:
  using Callback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
  explicit SingleInstanceService(Callback on_second_instance);
  ~SingleInstanceService() override;

  std::string_view name() const override { return "single-instance"; }
  std::optional<std::string> start(App& app) override;
  void stop(App& app) override;

 private:
  Callback callback_;
  std::unique_ptr<platform::SingleInstance> guard_;
};

}  // namespace host
