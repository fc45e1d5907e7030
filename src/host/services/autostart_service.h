#pragma once
#include <memory>
#include <optional>
#include <string>

#include "host/service.h"
#include "platform/registry.h"

namespace host {

// "autostart": launch at login through the current user's Run key.
class AutostartService : public Service {
 public:
  // nullptr: the system's registry.
  explicit AutostartService(std::shared_ptr<platform::Registry> registry = nullptr);

  std::string_view name() const override { return "autostart"; }
  // Takes the program's full path and the product name.
  std::optional<std::string> start(App& app) override;
  bool handle(const std::string& op, Invoke& call, const CallScopes& scopes) override;

  // The start step given its inputs: fails when the path is unknown.
  std::optional<std::string> configure(std::optional<std::string> program_path, std::string product_name);
  // nullopt on success, else the error text.
  std::optional<std::string> enable();
  std::optional<std::string> disable();
  // The answer, or nullopt with *error set.
  std::optional<bool> is_enabled(std::string* error);

 private:
  std::shared_ptr<platform::Registry> registry_;
  std::string program_path_;
  std::string product_;
};

}  // namespace host
