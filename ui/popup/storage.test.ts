// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  acceleratorFromKeyEvent,
  acceleratorLabel,
  addFavorite,
  FAVORITES_KEY,
  isFavorite,
  isSuperKey,
  loadFavorites,
  loadSettings,
  removeFavorite,
  saveSettings,
  SETTINGS_KEY,
} from "./storage";

const entry = (text: string, translation = "", at = 1) => ({ text, translation, at });
const stored = (key: string) => localStorage.getItem(key);

beforeEach(() => localStorage.clear());
afterEach(() => vi.unstubAllGlobals());

describe("favourites", () => {
  it("starts empty and stores a one-entry compact array", () => {
    expect(isFavorite("hello")).toBe(false);
    addFavorite(entry("hello", "你好", 1700000000000));
    expect(stored(FAVORITES_KEY)).toBe('[{"text":"hello","translation":"你好","at":1700000000000}]');
    expect(isFavorite("hello")).toBe(true);
    expect(isFavorite("Hello")).toBe(false);
  });

  it("keeps an existing entry unchanged and treats case as different", () => {
    addFavorite(entry("a", "甲", 1));
    addFavorite(entry("b", "", 2));
    addFavorite(entry("a", "乙", 3));
    addFavorite(entry("A", "", 4));
    expect(loadFavorites()).toEqual([entry("A", "", 4), entry("b", "", 2), entry("a", "甲", 1)]);
  });

  it("drops the oldest entry beyond 500", () => {
    const full = Array.from({ length: 500 }, (_, i) => entry(`w${i}`));
    localStorage.setItem(FAVORITES_KEY, JSON.stringify(full));
    addFavorite(entry("new"));
    const list = loadFavorites();
    expect(list).toHaveLength(500);
    expect(list[0].text).toBe("new");
    expect(list[499].text).toBe("w498");
  });

  it("removes every entry with the text and always rewrites", () => {
    removeFavorite("x");
    expect(stored(FAVORITES_KEY)).toBe("[]");
    localStorage.setItem(FAVORITES_KEY, JSON.stringify([entry("x"), entry("y"), entry("x")]));
    removeFavorite("x");
    expect(loadFavorites()).toEqual([entry("y")]);
  });

  it.each([["not json"], ['{"text":"a"}'], ["null"], [""]])("reads %j as an empty list", (raw) => {
    localStorage.setItem(FAVORITES_KEY, raw);
    expect(loadFavorites()).toEqual([]);
    expect(isFavorite("a")).toBe(false);
  });

  it("keeps foreign elements of a stored list through changes without failing", () => {
    localStorage.setItem(FAVORITES_KEY, '[null,7,{"text":"a","translation":"","at":1}]');
    expect(isFavorite("a")).toBe(true);
    addFavorite(entry("b"));
    removeFavorite("a");
    expect(JSON.parse(stored(FAVORITES_KEY)!)).toEqual([entry("b"), null, 7]);
    expect(loadFavorites()).toEqual([entry("b")]);
  });

  it("reads of a list written by something else only what can be shown, and leaves it stored as it was", () => {
    const raw = JSON.stringify([
      null,
      7,
      "a",
      ["a"],
      { text: 5, translation: "五" },
      { translation: "无" },
      { text: "kept", translation: { zh: "对象" }, at: "yesterday" },
      { text: "plain", translation: "平常", at: 2 },
      { text: "", translation: null, at: 3 },
    ]);
    localStorage.setItem(FAVORITES_KEY, raw);
    expect(loadFavorites()).toEqual([entry("kept", "", 0), entry("plain", "平常", 2), entry("", "", 3)]);
    expect(isFavorite("kept")).toBe(true);
    expect(isFavorite("5")).toBe(false);
    expect(stored(FAVORITES_KEY)).toBe(raw);
  });

  it("replaces an unreadable list at the next change", () => {
    localStorage.setItem(FAVORITES_KEY, "{broken");
    addFavorite(entry("a"));
    expect(loadFavorites()).toEqual([entry("a")]);
  });
});

describe("settings", () => {
  const D = "CmdOrCtrl+Shift+D";
  it.each([
    [undefined, { autoSpeak: true, hotkey: D }],
    ["", { autoSpeak: true, hotkey: D }],
    ["null", { autoSpeak: true, hotkey: D }],
    ["[1]", { autoSpeak: true, hotkey: D }],
    ["oops", { autoSpeak: true, hotkey: D }],
    ['{"autoSpeak":false}', { autoSpeak: false, hotkey: D }],
    ['{"autoSpeak":null,"hotkey":""}', { autoSpeak: true, hotkey: D }],
    ['{"hotkey":"Alt+F5","extra":1,"autoSpeak":false}', { autoSpeak: false, hotkey: "Alt+F5" }],
    // Written by something else: a hotkey that is no string counts as missing, and only true speaks.
    ['{"autoSpeak":true,"hotkey":7}', { autoSpeak: true, hotkey: D }],
    ['{"autoSpeak":"false","hotkey":["Alt+F5"]}', { autoSpeak: false, hotkey: D }],
    ['{"autoSpeak":1,"hotkey":{"key":"K"}}', { autoSpeak: false, hotkey: D }],
    ['{"autoSpeak":0,"hotkey":false}', { autoSpeak: false, hotkey: D }],
  ])("reads %j", (raw, want) => {
    if (raw !== undefined) localStorage.setItem(SETTINGS_KEY, raw);
    expect(loadSettings()).toStrictEqual(want);
    expect(localStorage.getItem(SETTINGS_KEY)).toBe(raw ?? null);
  });

  it("writes compact JSON, autoSpeak first", () => {
    saveSettings({ hotkey: "Shift+F12", autoSpeak: false });
    expect(stored(SETTINGS_KEY)).toBe('{"autoSpeak":false,"hotkey":"Shift+F12"}');
  });

  it("ignores a failing write", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    expect(() => saveSettings({ autoSpeak: true, hotkey: D })).not.toThrow();
    expect(() => addFavorite(entry("a"))).not.toThrow();
    vi.restoreAllMocks();
  });
});

describe("accelerators", () => {
  const key = (code: string, mods: string) => ({
    code,
    ctrlKey: mods.includes("c"),
    metaKey: mods.includes("m"),
    shiftKey: mods.includes("s"),
    altKey: mods.includes("a"),
  });
  it.each([
    ["KeyK", "cs", "CmdOrCtrl+Shift+K"],
    ["KeyJ", "ms", "CmdOrCtrl+Shift+J"],
    ["Digit1", "cma", "CmdOrCtrl+Alt+1"],
    ["F12", "s", "Shift+F12"],
    ["Space", "a", "Alt+Space"],
    ["KeyK", "", undefined],
    ["ShiftLeft", "cs", undefined],
    ["ControlLeft", "c", undefined],
    ["Numpad1", "c", undefined],
    ["ArrowUp", "c", undefined],
    ["Escape", "c", undefined],
  ])("%s with %j gives %s", (code, mods, want) => {
    expect(acceleratorFromKeyEvent(key(code, mods))).toBe(want);
  });

  // What WebKitGTK sends for the Super key going down or up, and keys that are not it.
  it.each([
    ["Super", "OSLeft", true],
    ["Super", "OSRight", true],
    ["Meta", "MetaLeft", true],
    ["OS", "OSLeft", true],
    ["Unidentified", "MetaRight", true],
    ["Control", "ControlLeft", false],
    ["Shift", "ShiftLeft", false],
    ["Alt", "AltLeft", false],
    ["m", "KeyM", false],
  ])("key %s with code %s is Super: %s", (key, code, want) => {
    expect(isSuperKey({ key, code })).toBe(want);
  });

  it.each([
    ["CmdOrCtrl+Shift+D", "⌘⇧D"],
    ["Alt+F5", "⌥F5"],
    ["CmdOrCtrl+Space", "⌘Space"],
    ["Control+Alt+K", "⌃⌥K"],
  ])("labels %s as %s", (acc, label) => {
    expect(acceleratorLabel(acc)).toBe(label);
  });
});
