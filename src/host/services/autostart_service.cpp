/*
 * Turns launch at login on and off through a Registry, an XdgRegistry when none is given. start
 * stores the program path and product name. enable, disable and is_enabled then use these as the
 * Run value's data and name. handle maps the page's three operations onto them and answers through
 * the responder.
 */
#include "host/services/autostart_service.h"

#include <array>

#include "host/app.h"

namespace host {

namespace {
// 0x02 then eleven zero bytes: the entry is approved.
constexpr std::array<std::uint8_t, 12> kApproved = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}  // namespace

using platform::RegAccess;

AutostartService::AutostartService(std::shared_ptr<platform::Registry> registry)
    : registry_(registry ? std::move(registry) : std::make_shared<platform::XdgRegistry>()) {}

std::optional<std::string> AutostartService::start(App& app) {
  return configure(platform::executable_path(), app.context().product_name);
}

std::optional<std::string> AutostartService::configure(std::optional<std::string> program_path,
                                                        std::string product_name) {
  // An unknown or empty path fails start, and with it the program's start.
  if (!program_path || program_path->empty()) return "failed to determine the program's path";
  program_path_ = std::move(*program_path);
  product_ = std::move(product_name);
  return std::nullopt;
}

std::optional<std::string> AutostartService::enable() {
  std::string error;
  auto run = registry_->open(platform::kRunKey, RegAccess::SetValue, &error);
  if (!run) return error;
  if (auto err = run->set_string(product_, program_path_ + " ")) return err;
  auto approved = registry_->open(platform::kStartupApprovedRunKey, RegAccess::SetValue, &error);
  // Enabling succeeds once the Run value is written; the approval entry is written only when its
  // key can be opened.
  if (!approved) return std::nullopt;
  return approved->set_binary(product_, kApproved);
}

std::optional<std::string> AutostartService::disable() {
  std::string error;
  auto run = registry_->open(platform::kRunKey, RegAccess::SetValue, &error);
  if (!run) return error;
  return run->delete_value(product_);
}

std::optional<bool> AutostartService::is_enabled(std::string* error) {
  auto run = registry_->open(platform::kRunKey, RegAccess::Read, error);
  if (!run) return std::nullopt;
  // No Run value means off; with the value present, an unopenable approval key means on, and
  // otherwise the stored approval bytes decide.
  if (!run->read_string(product_)) return false;
  auto approved = registry_->open(platform::kStartupApprovedRunKey, RegAccess::Read, nullptr);
  if (!approved) return true;
  return platform::approval_allows_start(approved->read_bytes(product_));
}

bool AutostartService::handle(const std::string& op, Invoke& call, const CallScopes&) {
  if (op == "enable" || op == "disable") {
    auto err = op == "enable" ? enable() : disable();
    if (err)
      call.responder->reject(*err);
    else
      call.responder->resolve(nullptr);
    // Both resolve with null on success; any error text becomes the rejection.
    return true;
  }
  if (op == "is_enabled") {
    std::string error;
    auto on = is_enabled(&error);
    if (on)
      call.responder->resolve(*on);
    else
      call.responder->reject(error);
    return true;
  }
  // Any other operation is reported as unknown.
  return false;
}

}  // namespace host
