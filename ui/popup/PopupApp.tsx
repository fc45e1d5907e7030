// The pop-up card. For now only the idle look-up view; the views and actions grow around it.
export function PopupApp() {
  return (
    <div className="app">
      <div className="titlebar" data-zavri-drag-region>
        <span className="brand">ZAVRI</span>
        <button className="close">✕</button>
      </div>
      <div className="body">
        <div className="hint">
          选中任意文字，按 <kbd>⌘⇧D</kbd> 划词注音
        </div>
      </div>
    </div>
  );
}
