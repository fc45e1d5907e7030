import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { loadPronouncingTable } from "./engine";
import { PopupApp } from "./popup/PopupApp";
import "./styles.css";

/** Runs after the page has loaded and its first frame is on the screen. */
function afterFirstFrame(run: () => void): void {
  const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(run, 0)));
  if (document.readyState === "complete") painted();
  else window.addEventListener("load", painted, { once: true });
}

export function mountPopup(): void {
  const root = document.getElementById("root");
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <PopupApp />
    </StrictMode>,
  );
}

mountPopup();
// Ready long before anyone can press the hotkey; a look-up that comes sooner awaits it.
afterFirstFrame(() => void loadPronouncingTable().catch(() => {}));
