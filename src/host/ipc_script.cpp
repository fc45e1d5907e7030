#include "host/ipc_script.h"

#include "host/json.h"

namespace host {

std::string ipc_init_script(const std::string& window_label) {
  static const char* const kScript = R"JS((() => {
  if (window.__ZAVRI_INTERNALS__) return;
  const label = __LABEL__;
  const callbacks = new Map();
  let nextId = 1;
  const post = (text) => window.webkit.messageHandlers.zavri.postMessage(text);
  async function invoke(cmd, args = {}) {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const reply = JSON.parse(await post(JSON.stringify(bytes ? { cmd, bytes: true } : { cmd, args })));
    if (reply.ok) return reply.value;
    throw reply.error;
  }
  function transformCallback(fn, once = false) {
    const id = nextId++;
    callbacks.set(id, { fn, once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(data);
  }
  Object.defineProperty(window, "__ZAVRI_INTERNALS__", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, runCallback, windowLabel: label }),
  });
  document.addEventListener("mousedown", (e) => {
    const t = e.target;
    if (e.button !== 0 || !(t instanceof Element) || !t.hasAttribute("data-zavri-drag-region")) return;
    e.preventDefault();
    const op = e.detail === 2 ? "internal_toggle_maximize" : "start_dragging";
    invoke("plugin:window|" + op, { label }).catch(() => {});
  });
})();)JS";
  std::string s = kScript;
  const std::string marker = "__LABEL__";
  s.replace(s.find(marker), marker.size(), Json(window_label).dump());
  return s;
}

std::string bench_frame_script() {
  return R"JS(window.addEventListener("load", () => {
  requestAnimationFrame(() => requestAnimationFrame(() =>
    window.webkit.messageHandlers.zavriBench.postMessage("frame")));
});)JS";
}

}  // namespace host
