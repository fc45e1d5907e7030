#pragma once
#include <memory>
#include <string>
#include <vector>

#include "host/json.h"
#include "host/service.h"

namespace host {
class App;
namespace core {

// The host's own areas: event, window, app, and the granted areas the page never calls
// (image, menu, resources, tray, webview).
std::vector<std::unique_ptr<Service>> make_core_services();

// Delivers an event to every page listener of that name (main thread).
void emit_event(App& app, const std::string& event, const Json& payload);

// Forgets the listeners of a web view whose document was replaced (main thread).
void forget_listeners(App& app, const std::string& webview_label);

}  // namespace core
}  // namespace host
