/*
 * Runs the platform single-instance guard when the service starts, keyed by the data folder and
 * the app identifier. The running instance receives later copies' arguments and working directory
 * through the callback. A later copy that reaches the running instance sends its own and exits
 * instead. stop() releases the guard if start() created it.
 */
#include "host/services/single_instance_service.h"

#include <unistd.h>

#include <cstdio>

#include "host/app.h"

namespace host {

SingleInstanceService::SingleInstanceService(Callback on_second_instance)
    : callback_(std::move(on_second_instance)) {}

SingleInstanceService::~SingleInstanceService() = default;

std::optional<std::string> SingleInstanceService::start(App& app) {
  guard_ = std::make_unique<platform::SingleInstance>(platform::guard_folder(app.data_dir(), app.context().identifier),
                                                      app.context().identifier);
  std::string warning;
  std::string text = platform::build_hand_over_text(platform::current_dir_text(), platform::process_arguments());
  auto outcome = guard_->acquire(
      [this, &app](std::vector<std::string> args, std::string cwd) {
        if (callback_) callback_(app, std::move(args), std::move(cwd));
      },
      text, &warning);
  if (!warning.empty()) std::fprintf(stderr, "single instance: %s\n", warning.c_str());
  // _exit skips static destructors and atexit handlers and does not flush stdio, so buffered
  // output such as the warning above is flushed first.
  if (outcome == platform::SingleInstance::Outcome::HandedOver) {
    // Nothing of this copy exists yet beyond the event loop; the kernel drops the lock handle.
    std::fflush(nullptr);
    _exit(0);
  }
  return std::nullopt;
}

void SingleInstanceService::stop(App&) {
  if (guard_) guard_->release();
}

}  // namespace host
