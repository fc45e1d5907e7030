import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { PopupApp } from "./popup/PopupApp";
import "./styles.css";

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
