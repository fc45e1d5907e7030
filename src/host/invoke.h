#pragma once
#include <string>
#include <vector>

#include "host/json.h"
#include "host/responder.h"

namespace host {

enum class Origin { Local, Remote };

// Who made a page call: the window and web view it came from, whether it came from the web view's top
// frame, and where that frame's page was served from (local = from the embedded page assets).
struct Caller {
  std::string window_label;
  std::string webview_label;
  bool top_frame = false;
  Origin origin = Origin::Remote;
  std::string url;  // the calling frame's URL
};

// Allowed and denied scope objects, as JSON objects such as {"url": "..."} or {"path": "..."}.
struct ScopeSet {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// The scopes an allowed service operation must apply itself: the command scopes of the matching grant
// entries and the global scope of the operation's service.
struct CallScopes {
  ScopeSet command;
  ScopeSet global;
};

// One call of the page, as the host hands it to a service operation or to the command handler.
struct Invoke {
  std::string cmd;              // the full name, e.g. "set_hotkey" or "plugin:http|fetch"
  Json args = Json::object();   // the named arguments
  bool bytes_payload = false;   // the page sent raw bytes instead of named arguments
  Caller caller;
  ResponderPtr responder;
};

}  // namespace host
