import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { loadPronouncingTable } from "./engine";
import { dropLayoutWhileHidden } from "./popup/hiddenLayout";
import { PopupRoot } from "./popup/PopupRoot";
import "./styles.css";

/** Runs once the page has loaded and its first frame is on the screen (a hidden page draws no
 * frames: then a second after the load). */
function afterFirstFrame(run: () => void): void {
  let done = false;
  const once = () => {
    if (!done) run();
    done = true;
  };
  const painted = () => {
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(once, 0)));
    setTimeout(once, 1000);
  };
  if (document.readyState === "complete") painted();
  else window.addEventListener("load", painted, { once: true });
}

export function mountPopup(): void {
  const root = document.getElementById("root");
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <PopupRoot />
    </StrictMode>,
  );
}

dropLayoutWhileHidden();
mountPopup();
// Ready long before anyone can press the hotkey; a look-up that comes sooner awaits it.
afterFirstFrame(() => void loadPronouncingTable().catch(() => {}));
