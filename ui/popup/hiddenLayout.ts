/**
 * While the window is hidden the page keeps no layout: the boxes of a long result cost megabytes that
 * a program living in the tray should not hold for a window no one sees. The page is laid out again
 * when the window shows (the web view keeps each box's scroll place meanwhile).
 */
export function dropLayoutWhileHidden(doc: Document = document): void {
  const apply = () => {
    const hidden = doc.visibilityState === "hidden";
    doc.documentElement.classList.toggle("page-hidden", hidden);
    // A hidden page may draw no frame for minutes: the boxes go now, not at the next one.
    if (hidden) void doc.documentElement.offsetHeight;
  };
  doc.addEventListener("visibilitychange", apply);
  apply();
}
