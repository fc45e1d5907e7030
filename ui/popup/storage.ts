// The page's own records in local storage and the accelerator texts of the hotkey setting.
// Nothing is cached: every call reads storage afresh, and no function throws. Records may have been
// written by something else: reading takes from them what fits and never rewrites them.

export const FAVORITES_KEY = "zavri.favorites";
export const SETTINGS_KEY = "zavri.settings";
export const MAX_FAVORITES = 500;
export const DEFAULT_HOTKEY = "CmdOrCtrl+Shift+D";

export interface FavoriteEntry {
  /** The look-up's English text; identifies the entry (exact, case-sensitive). */
  text: string;
  /** The Chinese translation shown with it; "" when there was none. */
  translation: string;
  /** Milliseconds since the Unix epoch. */
  at: number;
}

export interface Settings {
  autoSpeak: boolean;
  hotkey: string;
}

function read(key: string, whenEmpty: string): unknown {
  try {
    return JSON.parse(localStorage.getItem(key) || whenEmpty);
  } catch {
    return undefined;
  }
}

function write(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or unavailable: the old value stays and the caller carries on.
  }
}

// The stored list as it is, foreign elements and all: changes keep what they do not understand.
function storedFavorites(): unknown[] {
  const list = read(FAVORITES_KEY, "[]");
  return Array.isArray(list) ? list : [];
}

/** The entry that a stored element stands for: none unless it is an object with a string text. */
function favoriteOf(item: unknown): FavoriteEntry | undefined {
  if (item === null || typeof item !== "object") return undefined;
  const { text, translation, at } = item as Record<string, unknown>;
  if (typeof text !== "string") return undefined;
  return { text, translation: typeof translation === "string" ? translation : "", at: typeof at === "number" ? at : 0 };
}

/** The stored entries, newest first; elements that are no entry are left out. */
export function loadFavorites(): FavoriteEntry[] {
  return storedFavorites().flatMap((item) => favoriteOf(item) ?? []);
}

export function isFavorite(text: string): boolean {
  return loadFavorites().some((f) => f.text === text);
}

export function addFavorite(entry: FavoriteEntry): void {
  const list = storedFavorites();
  if (list.some((f) => favoriteOf(f)?.text === entry.text)) return;
  const { text, translation, at } = entry;
  write(FAVORITES_KEY, [{ text, translation, at }, ...list].slice(0, MAX_FAVORITES));
}

export function removeFavorite(text: string): void {
  write(
    FAVORITES_KEY,
    storedFavorites().filter((f) => favoriteOf(f)?.text !== text),
  );
}

export function loadSettings(): Settings {
  const stored = read(SETTINGS_KEY, "{}");
  const s = stored !== null && typeof stored === "object" && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  return {
    autoSpeak: s.autoSpeak == null ? true : s.autoSpeak === true,
    hotkey: typeof s.hotkey === "string" && s.hotkey !== "" ? s.hotkey : DEFAULT_HOTKEY,
  };
}

export function saveSettings(settings: Settings): void {
  write(SETTINGS_KEY, { autoSpeak: settings.autoSpeak, hotkey: settings.hotkey });
}

export interface KeyDown {
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  /** Physical key code (US-layout position), e.g. "KeyK", "Digit1", "F5", "Space". */
  code: string;
}

function mainKey(code: string): string | undefined {
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1];
  if (/^F[0-9]{1,2}$/.test(code) || code === "Space") return code;
  return undefined;
}

// WebKitGTK reports the Super (Windows) key only as a key of its own: it never sets metaKey for it.
const SUPER_KEYS = new Set(["Meta", "Super", "OS"]);
const SUPER_CODES = new Set(["MetaLeft", "MetaRight", "OSLeft", "OSRight"]);

/** Whether the event is the Super (Windows) key itself going down or up. */
export function isSuperKey(e: { key: string; code: string }): boolean {
  return SUPER_KEYS.has(e.key) || SUPER_CODES.has(e.code);
}

/** The accelerator of a key press, or undefined for a modifier alone, a bare key or an unsupported key. */
export function acceleratorFromKeyEvent(e: KeyDown): string | undefined {
  const mods: string[] = [];
  if (e.ctrlKey || e.metaKey) mods.push("CmdOrCtrl");
  if (e.shiftKey) mods.push("Shift");
  if (e.altKey) mods.push("Alt");
  const key = mainKey(e.code);
  if (!key || mods.length === 0) return undefined;
  return [...mods, key].join("+");
}

/** Short on-screen form: "CmdOrCtrl+Shift+D" gives "⌘⇧D". */
export function acceleratorLabel(accelerator: string): string {
  return accelerator
    .replace("CmdOrCtrl", "⌘")
    .replace("Shift", "⇧")
    .replace("Alt", "⌥")
    .replace("Control", "⌃")
    .replaceAll("+", "");
}
