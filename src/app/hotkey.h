#pragma once
#include "host/app.h"
#include "host/services/global_shortcut_service.h"

namespace zavri {

// The global-shortcut service's handler for every combination: each press starts one detached
// capture thread; a release does nothing. Runs with the service's table locked, so it must not
// call the service.
void on_shortcut_event(host::App& app, const platform::Shortcut& shortcut, const platform::ShortcutEvent& event);

}  // namespace zavri
