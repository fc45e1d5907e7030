#pragma once
#include <string>

namespace host {

// The script the host injects into every page it shows, before any page script runs: the command
// channel, the callback registry that events are delivered through, and the drag region (elements
// carrying the attribute data-zavri-drag-region move the window; a double click toggles maximise).
std::string ipc_init_script(const std::string& window_label);

// The other half of the command channel, injected into the top frame only and run in a script world of
// the host's own: page scripts cannot reach the message handler it posts to, and they cannot change what
// it reports about its frame (its URL and that it is the top frame).
std::string ipc_bridge_script(const std::string& handler);

// Extra script for start-up measurements: reports the page's first rendered frame.
std::string bench_frame_script();

}  // namespace host
