#pragma once
#include <string>

namespace host {

// The script the host injects into every page it shows, before any page script runs: the command
// channel, the callback registry that events are delivered through, and the drag region (elements
// carrying the attribute data-zavri-drag-region move the window; a double click toggles maximise).
std::string ipc_init_script(const std::string& window_label);

// Extra script for start-up measurements: reports the page's first rendered frame.
std::string bench_frame_script();

}  // namespace host
