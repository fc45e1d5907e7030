#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "host/invoke.h"

namespace host {

class App;

// A host service ("plugin"): started once, in registration order, on the main thread, before the event
// loop runs; its operations are invoked by the page as "plugin:<name>|<op>".
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;

  // Error text on failure; the first failing start ends the program's start.
  virtual std::optional<std::string> start(App&) { return std::nullopt; }

  // Runs one allowed operation on the main thread. Answer through call.responder (now or later, from
  // any thread). Return false when the service has no such operation.
  virtual bool handle(const std::string& op, Invoke& call, const CallScopes& scopes) {
    (void)op, (void)call, (void)scopes;
    return false;
  }

  // The page in this web view was replaced by a new document (main thread): what it held is unreachable.
  virtual void page_replaced(const std::string& webview_label) { (void)webview_label; }

  // Called on the main thread as the exit sequence runs, in reverse registration order.
  virtual void stop(App&) {}
};

}  // namespace host
