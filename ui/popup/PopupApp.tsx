// The pop-up card: look-up, favourites and settings views, the action bar and the message line.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import type { WordToken } from "../engine/tokenize";
import { ocrImage, readTextFile, setHotkey } from "../host/commands";
import { currentWindowLabel, listen } from "../host/core";
import {
  autostartDisable,
  autostartEnable,
  autostartIsEnabled,
  hideWindow,
  openFileDialog,
  writeClipboardText,
  type FileFilter,
} from "../host/services";
import { lookupText, type LookupResult } from "../lookup/lookup";
import { trimWhite } from "../lookup/text";
import { renderPoster } from "./poster";
import {
  acceleratorFromKeyEvent,
  acceleratorLabel,
  addFavorite,
  DEFAULT_HOTKEY,
  isFavorite,
  isSuperKey,
  loadFavorites,
  loadSettings,
  removeFavorite,
  saveSettings,
  type FavoriteEntry,
  type Settings,
} from "./storage";
import { speak } from "./speech";

type View = "lookup" | "favorites" | "settings";

export const MESSAGE_MS = 2600;
export const COPIED_MS = 1200;
export const SELECTION_EVENT = "zavri://selection";

const IMAGE_FILTER: FileFilter = { name: "图片", extensions: ["png", "jpg", "jpeg", "webp", "bmp", "gif"] };
const FILE_FILTER: FileFilter = { name: "文本或图片", extensions: ["txt", "md", "png", "jpg", "jpeg", "webp"] };
const IMAGE_PATH = /\.(png|jpg|jpeg|webp|bmp|gif)$/i;

// The window that shows this page; only ever hidden, never closed.
const popupWindow = { label: currentWindowLabel() };

function hidePopup(): void {
  hideWindow(popupWindow.label).catch(() => {});
}

// A frame is painted well within this; a hidden page paints none, so the timer stands in then.
export const PAINT_WAIT_MS = 100;

/**
 * Runs fn once the frame that shows the latest state has been painted. The web view's first speech
 * starts its synthesiser, which holds the page up for a few hundred milliseconds: spoken before
 * that frame, it would keep the result off the screen.
 */
function afterPaint(fn: () => void): void {
  let ran = false;
  const run = () => {
    if (ran) return;
    ran = true;
    fn();
  };
  // A timer set from an animation frame fires after that frame has been painted.
  requestAnimationFrame(() => setTimeout(run, 0));
  setTimeout(run, PAINT_WAIT_MS);
}

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** The card's title bar, the window's drag area: the brand, then the given button. */
export function TitleBar({ children }: { children?: ReactNode }) {
  return (
    <div className="titlebar" data-zavri-drag-region>
      <span className="brand" lang="en">
        ZAVRI
      </span>
      {children}
    </div>
  );
}

/**
 * Words drawn in one step. Laying out thousands of cells at once holds the page for a good part of a
 * second; added a batch at a time, each step is short and the page answers in between.
 */
export const WORD_BATCH = 400;

const MARKUP_ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

function escapeMarkup(text: string): string {
  return text.replace(/[&<>"']/g, (c) => MARKUP_ESCAPES[c]);
}

function wordCellsMarkup(words: WordToken[], from: number, to: number): string {
  let markup = "";
  for (let i = from; i < to; i++) {
    const w = words[i];
    markup += w.phonetic
      ? `<div class="word clickable" title="点击朗读"><span class="ipa">${escapeMarkup(w.phonetic)}</span>` +
        `<span class="raw">${escapeMarkup(w.raw)}</span></div>`
      : `<div class="word"><span class="raw">${escapeMarkup(w.raw)}</span></div>`;
  }
  return markup;
}

/**
 * The result's word cells, the first `shown` of them. They are parsed from markup rather than made
 * by script: cells that no script object refers to are freed as soon as they leave the page, while a
 * thousand scripted cells of every earlier result would stay until the next full collection.
 */
function WordCells({ words, shown }: { words: WordToken[]; shown: number }) {
  const box = useRef<HTMLDivElement>(null);
  const drawn = useRef(0);

  // A new result, or the view going: the cells go too (script may still refer to the box a while).
  useLayoutEffect(() => {
    const el = box.current;
    return () => {
      if (el) el.textContent = "";
      drawn.current = 0;
    };
  }, [words]);

  useLayoutEffect(() => {
    const upTo = Math.min(shown, words.length);
    if (box.current && upTo > drawn.current) {
      box.current.insertAdjacentHTML("beforeend", wordCellsMarkup(words, drawn.current, upTo));
      drawn.current = upTo;
    }
  }, [words, shown]);

  return (
    <div
      ref={box}
      className="words"
      lang="en"
      onClick={(e) => {
        const cell = e.target instanceof Element ? e.target.closest(".word") : null;
        if (!cell || cell.parentElement !== e.currentTarget) return;
        const w = words[Array.prototype.indexOf.call(e.currentTarget.children, cell)];
        if (w?.clean) speak(w.clean);
      }}
    />
  );
}

export interface PopupAppProps {
  /** A message for the message line when the component comes up. */
  notice?: string;
}

export function PopupApp({ notice }: PopupAppProps = {}) {
  const [result, setResult] = useState<LookupResult | null>(null);
  const [wordsShown, setWordsShown] = useState(WORD_BATCH);
  const [loading, setLoading] = useState(false);
  const [isFav, setIsFav] = useState(false);
  const [justCopied, setJustCopied] = useState(false);
  const [view, setView] = useState<View>("lookup");
  const [favoriteList, setFavoriteList] = useState<FavoriteEntry[]>([]);
  const [menuOpen, setMenuOpen] = useState(false);
  const [message, setMessage] = useState("");
  const [currentSettings, setCurrentSettings] = useState<Settings>(loadSettings);
  const [autostartOn, setAutostartOn] = useState(false);
  const [capturing, setCapturing] = useState(false);

  const settingsRef = useRef(currentSettings);
  const lookupSeq = useRef(0);
  const hostStateAsked = useRef(false);

  function updateSettings(next: Settings): void {
    settingsRef.current = next;
    setCurrentSettings(next);
    saveSettings(next);
  }

  // Each message clears the line after its own timer, even when a newer message stands there by then.
  function showMessage(text: string): void {
    setMessage(text);
    setTimeout(() => setMessage(""), MESSAGE_MS);
  }

  async function runLookup(text: string): Promise<void> {
    const trimmed = trimWhite(text);
    if (!trimmed) return;
    // Overlapping look-ups: the one that started last wins; answers of superseded ones are dropped.
    const seq = ++lookupSeq.current;
    setView("lookup");
    setMenuOpen(false);
    setLoading(true);
    setResult(null);
    setIsFav(false);
    setJustCopied(false);
    setMessage("");
    try {
      const answer = await lookupText(trimmed);
      if (seq !== lookupSeq.current) return;
      setResult(answer);
      setWordsShown(WORD_BATCH);
      setIsFav(isFavorite(answer.englishText));
      if (loadSettings().autoSpeak) afterPaint(() => speak(answer.englishText));
    } finally {
      if (seq === lookupSeq.current) setLoading(false);
    }
  }

  const runLookupRef = useRef(runLookup);
  runLookupRef.current = runLookup;

  // Renewed whenever capture starts or ends, so that Escape knows whether a capture is running.
  useEffect(() => {
    let ended = false;
    let unlisten: (() => Promise<void>) | undefined;
    listen<string>(SELECTION_EVENT, (e) => {
      // The old result goes at once: the window is being shown, and a frame drawn before React's
      // own turn would first lay out the old result again.
      flushSync(() => void runLookupRef.current(typeof e.payload === "string" ? e.payload : ""));
    }).then(
      (stop) => {
        if (ended) stop().catch(() => {});
        else unlisten = stop;
      },
      () => {},
    );
    const onEscapeKey = (e: KeyboardEvent) => {
      // A capture that this very Escape just ended may already have renewed this handler
      // before the event bubbles here; the capture handler has cancelled the key, so skip it.
      if (e.key === "Escape" && !capturing && !e.defaultPrevented) hidePopup();
    };
    window.addEventListener("keydown", onEscapeKey);
    return () => {
      ended = true;
      window.removeEventListener("keydown", onEscapeKey);
      unlisten?.().catch(() => {});
    };
  }, [capturing]);

  // The rest of a long result's words, a batch per task.
  useEffect(() => {
    if (!result || wordsShown >= result.words.length) return;
    const timer = setTimeout(() => setWordsShown((n) => n + WORD_BATCH), 0);
    return () => clearTimeout(timer);
  }, [result, wordsShown]);

  useEffect(() => {
    if (notice) showMessage(notice);
    // Only the notice the component came up with.
  }, []);

  useEffect(() => {
    if (hostStateAsked.current) return;
    hostStateAsked.current = true;
    const { hotkey } = loadSettings();
    if (hotkey !== DEFAULT_HOTKEY) setHotkey(hotkey).catch(() => {});
    autostartIsEnabled().then(
      (on) => setAutostartOn(on === true),
      () => {},
    );
  }, []);

  useEffect(() => {
    if (!capturing) return;
    // The web view does not set metaKey while Super is held, so follow the key itself.
    let superHeld = false;
    const onCaptureKey = async (e: KeyboardEvent) => {
      e.preventDefault();
      if (e.key === "Escape") {
        setCapturing(false);
        return;
      }
      if (isSuperKey(e)) {
        superHeld = true;
        return;
      }
      const accelerator = acceleratorFromKeyEvent({
        metaKey: e.metaKey || superHeld,
        ctrlKey: e.ctrlKey,
        shiftKey: e.shiftKey,
        altKey: e.altKey,
        code: e.code,
      });
      if (!accelerator) return;
      try {
        await setHotkey(accelerator);
        updateSettings({ ...settingsRef.current, hotkey: accelerator });
        showMessage("热键已更新：" + acceleratorLabel(accelerator));
      } catch {
        showMessage("该热键不可用，换一个");
      }
      setCapturing(false);
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (isSuperKey(e)) superHeld = false;
    };
    // A release while another window has the focus never reaches the page.
    const onBlur = () => {
      superHeld = false;
    };
    window.addEventListener("keydown", onCaptureKey, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onCaptureKey, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [capturing]);

  function toggleAutoSpeak(): void {
    updateSettings({ ...settingsRef.current, autoSpeak: !settingsRef.current.autoSpeak });
  }

  async function toggleAutostart(): Promise<void> {
    try {
      if (autostartOn) {
        await autostartDisable();
        setAutostartOn(false);
      } else {
        await autostartEnable();
        setAutostartOn(true);
      }
    } catch {
      showMessage("设置开机自启失败");
    }
  }

  async function copyResult(): Promise<void> {
    if (!result) return;
    const phonetics = result.words.flatMap((w) => (w.phonetic ? [w.phonetic] : [])).join(" ");
    const text = trimWhite([result.englishText, phonetics, result.translation || ""].join("\n"));
    try {
      await writeClipboardText(text);
    } catch {
      return;
    }
    setJustCopied(true);
    setTimeout(() => setJustCopied(false), COPIED_MS);
  }

  function toggleFavorite(): void {
    if (!result) return;
    if (isFav) {
      removeFavorite(result.englishText);
      setIsFav(false);
    } else {
      addFavorite({ text: result.englishText, translation: result.translation || "", at: Date.now() });
      setIsFav(true);
    }
  }

  /** Runs the dialog; the chosen path, or undefined when cancelled or failed. */
  async function pickFile(filter: FileFilter): Promise<string | undefined> {
    setMenuOpen(false);
    try {
      const answer = await openFileDialog(filter);
      return typeof answer === "string" ? answer : undefined;
    } catch {
      return undefined;
    }
  }

  async function lookUpImported(read: Promise<string>, failPrefix: string, blankText: string): Promise<void> {
    let text: string;
    try {
      text = await read;
    } catch (e) {
      showMessage(failPrefix + errorText(e));
      return;
    }
    if (typeof text === "string" && trimWhite(text)) {
      setMessage("");
      await runLookup(text);
    } else {
      showMessage(blankText);
    }
  }

  async function importImage(): Promise<void> {
    const path = await pickFile(IMAGE_FILTER);
    if (path === undefined) return;
    showMessage("识别中…");
    await lookUpImported(ocrImage(path), "识别失败：", "没识别到文字");
  }

  async function importFile(): Promise<void> {
    const path = await pickFile(FILE_FILTER);
    if (path === undefined) return;
    const image = IMAGE_PATH.test(path);
    showMessage(image ? "识别中…" : "读取中…");
    await lookUpImported(image ? ocrImage(path) : readTextFile(path), "读取失败：", "文件里没有可用文字");
  }

  async function makePoster(): Promise<void> {
    setMenuOpen(false);
    const shown = result;
    if (!shown) return;
    showMessage("海报生成中…");
    try {
      const { saved, copied } = await renderPoster(shown);
      const parts = [saved && "已存到「下载」", copied && "已复制图片"].filter((p): p is string => !!p);
      showMessage(parts.length > 0 ? parts.join(" · ") : "海报生成失败");
    } catch {
      showMessage("海报生成失败");
    }
  }

  function openFavorites(): void {
    setFavoriteList(loadFavorites());
    setView("favorites");
    setMenuOpen(false);
  }

  function openSettings(): void {
    setMenuOpen(false);
    setView("settings");
  }

  function deleteFavorite(text: string): void {
    removeFavorite(text);
    setFavoriteList(loadFavorites());
    if (result && result.englishText === text) setIsFav(false);
  }

  function lookupBody() {
    if (loading) return <div className="hint">注音中…</div>;
    if (!result) {
      return (
        <div className="hint">
          选中任意文字，按 <kbd>⌘⇧D</kbd> 划词注音
        </div>
      );
    }
    return (
      <>
        {result.translatedFrom !== undefined && <div className="from">译自：{result.translatedFrom}</div>}
        <WordCells words={result.words} shown={wordsShown} />
        {result.translation ? (
          <div className="translation">{result.translation}</div>
        ) : (
          <div className="translation err">翻译暂不可用（检查网络）</div>
        )}
      </>
    );
  }

  function favoritesBody() {
    if (favoriteList.length === 0) return <div className="hint">还没有收藏。划词后点「☆ 收藏」保存生词。</div>;
    return favoriteList.map((f, i) => (
      <div key={i} className="favRow">
        <div className="favMain" onClick={() => speak(f.text)}>
          <div className="favText" lang="en">
            {f.text}
          </div>
          {f.translation && <div className="favTr">{f.translation}</div>}
        </div>
        <button className="favDel" onClick={() => deleteFavorite(f.text)}>
          删除
        </button>
      </div>
    ));
  }

  function settingsBody() {
    return (
      <>
        <div className="setRow">
          <div>
            <div className="setLabel">全局划词热键</div>
            <div className="setHint">在任意 App 选中文字后按此键</div>
          </div>
          <button className="setBtn" onClick={() => setCapturing(true)}>
            {capturing ? "按下新组合…" : acceleratorLabel(currentSettings.hotkey)}
          </button>
        </div>
        <div className="setRow">
          <div className="setLabel">划词后自动朗读</div>
          <button className={currentSettings.autoSpeak ? "toggle on" : "toggle"} onClick={toggleAutoSpeak}>
            <span />
          </button>
        </div>
        <div className="setRow">
          <div className="setLabel">开机自动启动</div>
          <button className={autostartOn ? "toggle on" : "toggle"} onClick={toggleAutostart}>
            <span />
          </button>
        </div>
      </>
    );
  }

  return (
    // The card speaks Simplified Chinese (so that Chinese takes its own glyph forms in any locale);
    // the English it shows is marked as such.
    <div className="app" lang="zh-CN">
      <TitleBar>
        {view === "lookup" ? (
          <button className="close" onClick={hidePopup}>
            ✕
          </button>
        ) : (
          <button className="navBtn" onClick={() => setView("lookup")}>
            ← 返回
          </button>
        )}
      </TitleBar>
      <div className="body">
        {view === "lookup" ? lookupBody() : view === "favorites" ? favoritesBody() : settingsBody()}
      </div>
      {view === "lookup" && !loading && (
        <div className="actions">
          <button className="act" title="朗读整句" disabled={!result} onClick={() => result && speak(result.englishText)}>
            🔊 发音
          </button>
          <button className="act" disabled={!result} onClick={copyResult}>
            {justCopied ? "已复制" : "📋 复制"}
          </button>
          <button
            className={isFav ? "act done" : "act"}
            title={isFav ? "点击取消收藏" : "收藏生词"}
            disabled={!result}
            onClick={toggleFavorite}
          >
            {isFav ? "★ 已收藏" : "☆ 收藏"}
          </button>
          <div className="moreWrap">
            {menuOpen && (
              <div className="menu">
                <button className="menuItem" onClick={makePoster}>
                  🎨 生成海报
                </button>
                <button className="menuItem" onClick={openFavorites}>
                  ⭐ 我的收藏
                </button>
                <div className="menuSep" />
                <button className="menuItem" onClick={importImage}>
                  📷 导入图片（OCR）
                </button>
                <button className="menuItem" onClick={importFile}>
                  📄 导入文件
                </button>
                <div className="menuSep" />
                <button className="menuItem" onClick={openSettings}>
                  ⚙️ 设置
                </button>
              </div>
            )}
            <button className="act" onClick={() => setMenuOpen((open) => !open)}>
              ⋯ 更多
            </button>
          </div>
        </div>
      )}
      {message && <div className="posterMsg">{message}</div>}
    </div>
  );
}
