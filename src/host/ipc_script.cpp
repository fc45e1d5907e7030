/*
 * Builds the JavaScript the host injects. The page half sends each call as a "zavri:call" window
 * event with the text "id\nmessage". The bridge half posts the message, its frame's URL and a
 * top-frame flag to the host's message handler. It returns the handler's answer as a "zavri:reply"
 * event with the same id, which settles the waiting promise.
 */
#include "host/ipc_script.h"

#include "host/json.h"

namespace host {

// Returns the page half for one window. A primary press on a drag region whose detail is 2 toggles
// maximise; other presses only record the point. Dragging starts once the held pointer has moved
// dragSlack pixels on either axis: 3 px right and 3 px down stays a click, 4 px right starts the
// drag.
std::string ipc_init_script(const std::string& window_label) {
  // A second injection returns early because the internals object exists, and defineProperty
  // leaves it non-writable. invoke sends {cmd, args}, or only {cmd, bytes: true} for an
  // ArrayBuffer or typed view. A once-callback is removed before it runs. The copy guard runs in
  // the capture phase.
  static const char* const kScript = R"JS((() => {
  if (window.__ZAVRI_INTERNALS__) return;
  const label = __LABEL__;
  const callbacks = new Map();
  let nextId = 1;
  // Calls go through the host's bridge script, which runs in a world of its own in this frame only.
  const pending = new Map();
  let nextCall = 1;
  window.addEventListener("zavri:reply", (e) => {
    const d = e.detail;
    if (typeof d !== "string") return;
    const cut = d.indexOf("\n");
    const id = Number(d.slice(0, cut));
    const settle = pending.get(id);
    if (!settle) return;
    pending.delete(id);
    settle(d.slice(cut + 1));
  });
  const post = (text) => new Promise((resolve) => {
    const id = nextCall++;
    pending.set(id, resolve);
    window.dispatchEvent(new CustomEvent("zavri:call", { detail: id + "\n" + text }));
  });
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
  // With nothing selected, a copy or cut keystroke would leave the clipboard holding only the web
  // view's private data, and the user's copied text would be gone: such a keystroke does nothing.
  const nothingSelected = () => {
    const field = document.activeElement;
    if (field && typeof field.selectionStart === "number") return field.selectionStart === field.selectionEnd;
    const selection = window.getSelection();
    return !selection || selection.isCollapsed;
  };
  const copyKey = (e) => {
    if (e.key === "Copy" || e.key === "Cut") return true;
    if (e.altKey || e.metaKey) return false;
    if (e.shiftKey && !e.ctrlKey) return e.key === "Delete";
    const k = e.key.toLowerCase();
    return e.ctrlKey && (k === "c" || k === "x" || k === "insert" || e.code === "KeyC" || e.code === "KeyX");
  };
  window.addEventListener("keydown", (e) => {
    if (copyKey(e) && nothingSelected()) e.preventDefault();
  }, true);
  // A drag region moves the window only once the pointer moves with the button held: a move started
  // on the press itself would let the window manager's grab swallow the second click of a double
  // click, which maximises. A few pixels of slack keep a shaky double click a double click.
  const dragSlack = 4;
  let grip = null;
  document.addEventListener("mousedown", (e) => {
    const t = e.target;
    grip = null;
    if (e.button !== 0 || !(t instanceof Element) || !t.hasAttribute("data-zavri-drag-region")) return;
    e.preventDefault();
    if (e.detail === 2) invoke("plugin:window|internal_toggle_maximize", { label }).catch(() => {});
    else grip = { x: e.screenX, y: e.screenY };
  });
  document.addEventListener("mousemove", (e) => {
    if (!grip) return;
    if (!(e.buttons & 1)) {
      grip = null;
      return;
    }
    if (Math.max(Math.abs(e.screenX - grip.x), Math.abs(e.screenY - grip.y)) < dragSlack) return;
    grip = null;
    invoke("plugin:window|start_dragging", { label }).catch(() => {});
  });
  document.addEventListener("mouseup", () => {
    grip = null;
  });
})();)JS";
  std::string s = kScript;
  const std::string marker = "__LABEL__";
  // The label goes in as a JSON string literal, quoted and escaped, so any label yields valid
  // script.
  s.replace(s.find(marker), marker.size(), Json(window_label).dump());
  return s;
}

// Returns the bridge half; the id travels back as the text it arrived as, and a rejected handler
// promise sends no reply.
std::string ipc_bridge_script(const std::string& handler) {
  static const char* const kScript = R"JS((() => {
  const handler = window.webkit.messageHandlers[__HANDLER__];
  const reply = (id, text) =>
    window.dispatchEvent(new CustomEvent("zavri:reply", { detail: id + "\n" + text }));
  window.addEventListener("zavri:call", (e) => {
    const d = e.detail;
    if (typeof d !== "string") return;
    const cut = d.indexOf("\n");
    const id = d.slice(0, cut);
    handler.postMessage({ frame: location.href, top: window === window.top, message: d.slice(cut + 1) })
      .then((text) => reply(id, text), () => {});
  });
})();)JS";
  std::string s = kScript;
  const std::string marker = "__HANDLER__";
  s.replace(s.find(marker), marker.size(), Json(handler).dump());
  return s;
}

// Posts "frame" to the zavriBench handler two animation frames after load, so the report follows a
// rendered frame.
std::string bench_frame_script() {
  return R"JS(window.addEventListener("load", () => {
  requestAnimationFrame(() => requestAnimationFrame(() =>
    window.webkit.messageHandlers.zavriBench.postMessage("frame")));
});)JS";
}

}  // namespace host
