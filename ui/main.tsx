import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { PopupRoot } from "./popup/PopupRoot";
import "./styles.css";

export function mountPopup(): void {
  const root = document.getElementById("root");
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <PopupRoot />
    </StrictMode>,
  );
}

mountPopup();
