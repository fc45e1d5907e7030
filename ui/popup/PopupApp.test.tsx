// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WordToken } from "../engine/tokenize";
import type { LookupResult } from "../lookup/lookup";

// A fake host: records every call and answers from `answers` (null when none is set).
type Handler = (e: { event: string; id: number; payload: unknown }) => void;
const invoked: [string, Record<string, unknown>][] = [];
let answers: Record<string, (args: Record<string, unknown>) => unknown> = {};
const subscribed = new Set<Handler>();

vi.mock("../host/core", () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
    invoked.push([cmd, args]);
    return answers[cmd] ? answers[cmd](args) : null;
  }),
  listen: vi.fn(async (event: string, handler: Handler) => {
    if (event === "zavri://selection") subscribed.add(handler);
    return async () => void subscribed.delete(handler);
  }),
  currentWindowLabel: () => "main",
}));
vi.mock("../lookup/lookup", () => ({ lookupText: vi.fn() }));
vi.mock("./poster", () => ({ renderPoster: vi.fn() }));

import { lookupText } from "../lookup/lookup";
import { renderPoster } from "./poster";
import { PAINT_WAIT_MS, PopupApp, WORD_BATCH } from "./PopupApp";
import { PopupRoot, RECOVERED_MESSAGE } from "./PopupRoot";

const ipaWords = (text: string): WordToken[] =>
  text.split(" ").map((raw) => {
    const clean = raw.toLowerCase().replace(/[^a-z'.-]/g, "");
    return clean ? { raw, clean, phonetic: `/${clean}/` } : { raw, clean };
  });
const lookupResult = (text: string, translation?: string): LookupResult => ({
  sourceText: text,
  englishText: text,
  words: ipaWords(text),
  ...(translation !== undefined ? { translation } : {}),
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

async function select(payload: unknown) {
  await act(async () => {
    for (const h of subscribed) h({ event: "zavri://selection", id: 1, payload });
  });
  await settle();
}

async function menu(entry: string) {
  fireEvent.click(screen.getByText("⋯ 更多"));
  fireEvent.click(screen.getByText(entry));
  await settle();
}

const calls = (cmd: string) => invoked.filter(([c]) => c === cmd).map(([, a]) => a);
const message = () => document.querySelector(".posterMsg")?.textContent ?? null;
const button = (text: string) => screen.getByText(text).closest("button")!;

async function mount() {
  render(<PopupApp />);
  await settle();
}

beforeEach(() => {
  invoked.length = 0;
  answers = { "plugin:autostart|is_enabled": () => false };
  localStorage.clear();
  vi.mocked(lookupText).mockReset().mockImplementation(async (t) => lookupResult(t ?? "", "你好世界"));
  vi.mocked(renderPoster).mockReset();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("look-up view", () => {
  it("shows the words with their IPA and the translation", async () => {
    await mount();
    await select("  Hello world 2024 ");
    expect(lookupText).toHaveBeenCalledWith("Hello world 2024");
    const cells = [...document.querySelectorAll(".word")].map((c) => [c.className, c.textContent, c.getAttribute("title")]);
    expect(cells).toEqual([
      ["word clickable", "/hello/Hello", "点击朗读"],
      ["word clickable", "/world/world", "点击朗读"],
      ["word", "2024", null],
    ]);
    expect(document.querySelector(".translation")!.outerHTML).toBe('<div class="translation">你好世界</div>');
    expect(document.querySelector(".from")).toBeNull();
  });

  it.each([[undefined], [""]])("shows the source line and the failure line (translation %j)", async (translation) => {
    vi.mocked(lookupText).mockResolvedValue({ ...lookupResult("hello", translation), translatedFrom: "你好" });
    await mount();
    await select("你好");
    expect(document.querySelector(".from")!.textContent).toBe("译自：你好");
    expect(document.querySelector(".translation.err")!.textContent).toBe("翻译暂不可用（检查网络）");
  });

  it.each([[""], ["  \n\t"], [undefined], [null]])("ignores the empty payload %j", async (payload) => {
    await mount();
    vi.mocked(renderPoster).mockResolvedValue({ saved: true, copied: false });
    await select("hello");
    await menu("🎨 生成海报");
    await select(payload);
    expect(lookupText).toHaveBeenCalledTimes(1);
    expect(screen.getByText("hello")).toBeTruthy();
    expect(message()).toBe("已存到「下载」");
  });

  it("shows the loading hint without the action bar, and closes the menu when a look-up starts", async () => {
    const pending = deferred<LookupResult>();
    vi.mocked(lookupText).mockReturnValueOnce(pending.promise);
    await mount();
    fireEvent.click(screen.getByText("⋯ 更多"));
    expect(document.querySelector(".menu")).not.toBeNull();
    await select("hello");
    expect(document.querySelector(".hint")!.textContent).toBe("注音中…");
    expect(document.querySelector(".actions")).toBeNull();
    pending.resolve(lookupResult("hello", "你好"));
    await settle();
    expect(document.querySelector(".actions")).not.toBeNull();
    expect(document.querySelector(".menu")).toBeNull();
  });

  it("shows the look-up that started last, whatever finishes first", async () => {
    const first = deferred<LookupResult>();
    const second = deferred<LookupResult>();
    vi.mocked(lookupText).mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    await mount();
    await select("one");
    await select("two");
    second.resolve(lookupResult("two", "二"));
    await settle();
    first.resolve(lookupResult("one", "一"));
    await settle();
    expect(document.querySelector(".words")!.textContent).toBe("/two/two");
  });

  it("keeps the action buttons but the more button disabled without a result", async () => {
    await mount();
    const disabled = [...document.querySelectorAll<HTMLButtonElement>(".act")].map((b) => [b.textContent, b.disabled]);
    expect(disabled).toEqual([
      ["🔊 发音", true],
      ["📋 复制", true],
      ["☆ 收藏", true],
      ["⋯ 更多", false],
    ]);
  });
});

describe("long results", () => {
  it("draws the words a batch per task, in order, until all are drawn", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const text = Array.from({ length: 2 * WORD_BATCH + 7 }, (_, i) => `w${i}`).join(" ");
    await mount();
    await select(text);
    const drawn = () => [...document.querySelectorAll(".word .raw")].map((w) => w.textContent);
    expect(drawn()).toEqual(text.split(" ").slice(0, WORD_BATCH));
    expect(document.querySelector(".translation")!.textContent).toBe("你好世界");
    act(() => void vi.advanceTimersByTime(0));
    expect(drawn()).toHaveLength(2 * WORD_BATCH);
    act(() => void vi.advanceTimersByTime(0));
    expect(drawn()).toEqual(text.split(" "));
    act(() => void vi.advanceTimersByTime(0));
    expect(drawn()).toHaveLength(2 * WORD_BATCH + 7);

    // A new result starts again with its first batch.
    await select(text + " again");
    expect(drawn()).toHaveLength(WORD_BATCH);
  });
});

/** Stands in for the web view's speech synthesis in the enclosing describe; lists what it is asked to say. */
function recordSpeech(): string[] {
  const spoken: string[] = [];
  beforeEach(() => {
    spoken.length = 0;
    vi.stubGlobal("speechSynthesis", { cancel: () => {}, speak: (u: { text: string }) => spoken.push(u.text) });
    vi.stubGlobal(
      "SpeechSynthesisUtterance",
      class {
        constructor(public text: string) {}
      },
    );
  });
  afterEach(() => vi.unstubAllGlobals());
  return spoken;
}

describe("word cells", () => {
  const spoken = recordSpeech();

  it("drops the old result the moment a selection arrives", async () => {
    await mount();
    await select("old words");
    const pending = deferred<LookupResult>();
    vi.mocked(lookupText).mockReturnValueOnce(pending.promise);
    // Straight from the host, outside React's own turn: the window is being shown meanwhile.
    for (const h of subscribed) h({ event: "zavri://selection", id: 2, payload: "new words" });
    expect(document.querySelector(".words")).toBeNull();
    expect(document.querySelector(".hint")!.textContent).toBe("注音中…");
    await act(async () => pending.resolve(lookupResult("new words")));
    await settle();
    expect([...document.querySelectorAll(".word .raw")].map((w) => w.textContent)).toEqual(["new", "words"]);
  });

  it("leaves no cells in the box of a result that has gone", async () => {
    await mount();
    await select("old words");
    const old = document.querySelector(".words")!;
    await select("new words");
    expect(old.isConnected).toBe(false);
    expect(old.children).toHaveLength(0);
  });

  it("shows markup in the text as text", async () => {
    const raws = ["<img", "src=x", "onerror=alert(1)>", "a&amp;b", '"q\'', "</div><b>x</b>"];
    vi.mocked(lookupText).mockResolvedValue({
      ...lookupResult("x"),
      words: raws.map((raw) => ({ raw, clean: "x", phonetic: `<i>${raw}</i>` })),
    });
    await mount();
    await select("x");
    expect([...document.querySelectorAll(".word .raw")].map((w) => w.textContent)).toEqual(raws);
    expect([...document.querySelectorAll(".word .ipa")].map((w) => w.textContent)).toEqual(raws.map((r) => `<i>${r}</i>`));
    expect(document.querySelectorAll(".words img, .words b, .words i")).toHaveLength(0);
    expect(document.querySelector(".words")!.children).toHaveLength(raws.length);
  });

  it("speaks the word that is clicked, on its IPA or its letters", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    localStorage.setItem("zavri.settings", JSON.stringify({ autoSpeak: false }));
    const words: WordToken[] = Array.from({ length: WORD_BATCH + 2 }, (_, i) => ({
      raw: `W${i}`,
      clean: `w${i}`,
      phonetic: `/w${i}/`,
    }));
    words.push({ raw: "2024", clean: "" });
    vi.mocked(lookupText).mockResolvedValue({ ...lookupResult("x"), words });
    await mount();
    await select("x");
    act(() => void vi.advanceTimersByTime(0));
    const cells = document.querySelectorAll(".words .word");
    fireEvent.click(cells[1].querySelector(".ipa")!);
    fireEvent.click(cells[WORD_BATCH + 1].querySelector(".raw")!);
    fireEvent.click(cells[WORD_BATCH + 2]);
    fireEvent.click(document.querySelector(".words")!);
    act(() => void vi.advanceTimersByTime(1000));
    // Speech of earlier tests' look-ups may still come in.
    expect(spoken.filter((t) => t.startsWith("w"))).toEqual(["w1", `w${WORD_BATCH + 1}`]);
  });
});

describe("auto-speak", () => {
  // Speech from earlier tests' look-ups may still come in; each case looks for its own text.
  const spoken = recordSpeech();

  // Speech waits for the result's frame (the first speech holds the page up), or for the timer when
  // the page paints no frames.
  it.each([
    ["after the next frame", true, true, () => vi.advanceTimersByTime(PAINT_WAIT_MS - 1)],
    ["without frames, after the wait", true, false, () => vi.advanceTimersByTime(PAINT_WAIT_MS)],
    ["never when switched off", false, true, () => vi.advanceTimersByTime(1000)],
  ])("speaks the English text %s", async (when, autoSpeak, frames, wait) => {
    const text = `auto speak ${when}`;
    const heard = () => spoken.filter((t) => t === text);
    localStorage.setItem("zavri.settings", JSON.stringify({ autoSpeak }));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame"] });
    if (!frames) vi.stubGlobal("requestAnimationFrame", () => 0);
    await mount();
    await select(text);
    expect(screen.getByText("speak")).toBeTruthy();
    expect(heard()).toEqual([]);
    act(() => void wait());
    expect(heard()).toEqual(autoSpeak ? [text] : []);
    act(() => void vi.advanceTimersByTime(1000));
    expect(heard()).toEqual(autoSpeak ? [text] : []);
  });
});

describe("copy", () => {
  it.each([
    [lookupResult("Hello world", "你好世界"), "Hello world\n/hello/ /world/\n你好世界"],
    [lookupResult("Hello world"), "Hello world\n/hello/ /world/"],
    [lookupResult("Hello", ""), "Hello\n/hello/"],
    [lookupResult("2024 ——", "年份"), "2024 ——\n\n年份"],
  ])("copies %#", async (result, text) => {
    vi.mocked(lookupText).mockResolvedValue(result);
    await mount();
    await select("x");
    fireEvent.click(screen.getByText("📋 复制"));
    await settle();
    expect(calls("plugin:clipboard-manager|write_text")).toEqual([{ text }]);
    expect(screen.getByText("已复制")).toBeTruthy();
  });

  it("shows nothing when the clipboard write fails", async () => {
    answers["plugin:clipboard-manager|write_text"] = () => Promise.reject("no clipboard");
    await mount();
    await select("hello");
    fireEvent.click(screen.getByText("📋 复制"));
    await settle();
    expect(screen.getByText("📋 复制")).toBeTruthy();
    expect(message()).toBeNull();
  });
});

describe("favourites", () => {
  const stored = () => JSON.parse(localStorage.getItem("zavri.favorites") ?? "null");

  it("adds with an empty translation and removes again", async () => {
    vi.mocked(lookupText).mockResolvedValue(lookupResult("hello"));
    await mount();
    await select("hello");
    fireEvent.click(screen.getByText("☆ 收藏"));
    expect(stored()).toEqual([{ text: "hello", translation: "", at: expect.any(Number) }]);
    expect(button("★ 已收藏")).toMatchObject({ className: "act done", title: "点击取消收藏" });
    fireEvent.click(screen.getByText("★ 已收藏"));
    expect(stored()).toEqual([]);
    expect(button("☆ 收藏").title).toBe("收藏生词");
  });

  it("marks a stored text at look-up, deletes it in the list, and shows ☆ 收藏 back in the look-up view", async () => {
    localStorage.setItem("zavri.favorites", JSON.stringify([{ text: "hello", translation: "你好", at: 1 }, { text: "bye", translation: "", at: 0 }]));
    await mount();
    await select("hello");
    expect(screen.getByText("★ 已收藏")).toBeTruthy();
    await menu("⭐ 我的收藏");
    const rows = [...document.querySelectorAll(".favRow")].map((r) => r.querySelector(".favMain")!.textContent);
    expect(rows).toEqual(["hello你好", "bye"]);
    fireEvent.click(document.querySelectorAll(".favDel")[0]);
    expect(document.querySelectorAll(".favRow")).toHaveLength(1);
    fireEvent.click(screen.getByText("← 返回"));
    fireEvent.click(screen.getByText("☆ 收藏"));
    expect(stored().map((f: { text: string }) => f.text)).toEqual(["hello", "bye"]);
    expect(screen.getByText("★ 已收藏")).toBeTruthy();
  });

  it("shows the empty hint", async () => {
    await mount();
    await menu("⭐ 我的收藏");
    expect(document.querySelector(".hint")!.textContent).toBe("还没有收藏。划词后点「☆ 收藏」保存生词。");
  });
});

describe("message line", () => {
  it("clears a message replaced within 2.6 s by the first message's timer", async () => {
    vi.useFakeTimers();
    const ocr = deferred<string>();
    answers["plugin:dialog|open"] = () => "/img/a.png";
    answers["ocr_image"] = () => ocr.promise;
    await mount();
    await menu("📷 导入图片（OCR）");
    expect(message()).toBe("识别中…");
    act(() => void vi.advanceTimersByTime(2000));
    ocr.reject("timed out");
    await settle();
    expect(message()).toBe("识别失败：timed out");
    act(() => void vi.advanceTimersByTime(599));
    expect(message()).toBe("识别失败：timed out");
    act(() => void vi.advanceTimersByTime(1));
    expect(message()).toBeNull();
  });

  it("turns the copy label back 1.2 s after the first of two copies", async () => {
    vi.useFakeTimers();
    await mount();
    await select("hello");
    fireEvent.click(screen.getByText("📋 复制"));
    await settle();
    act(() => void vi.advanceTimersByTime(1000));
    fireEvent.click(screen.getByText("已复制"));
    await settle();
    act(() => void vi.advanceTimersByTime(199));
    expect(screen.queryByText("已复制")).not.toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.queryByText("📋 复制")).not.toBeNull();
  });
});

describe("settings and hotkey capture", () => {
  const press = (init: KeyboardEventInit) => fireEvent.keyDown(document.body, init);
  const hotkeyButton = () => document.querySelector(".setBtn")!.textContent;

  async function openCapture() {
    await mount();
    await menu("⚙️ 设置");
    fireEvent.click(document.querySelector(".setBtn")!);
    await settle();
  }

  it("waits through a modifier alone and a bare key, then sends Ctrl+Shift+K", async () => {
    await openCapture();
    expect(hotkeyButton()).toBe("按下新组合…");
    expect(subscribed.size).toBe(1);
    expect(press({ key: "Control", code: "ControlLeft", ctrlKey: true })).toBe(false);
    press({ key: "k", code: "KeyK" });
    await settle();
    expect(hotkeyButton()).toBe("按下新组合…");
    expect(calls("set_hotkey")).toEqual([]);

    press({ key: "K", code: "KeyK", ctrlKey: true, shiftKey: true });
    await settle();
    expect(calls("set_hotkey")).toEqual([{ accelerator: "CmdOrCtrl+Shift+K" }]);
    expect(hotkeyButton()).toBe("⌘⇧K");
    expect(message()).toBe("热键已更新：⌘⇧K");
    expect(JSON.parse(localStorage.getItem("zavri.settings")!)).toEqual({ autoSpeak: true, hotkey: "CmdOrCtrl+Shift+K" });
    // The idle hint names the default key whatever the setting.
    fireEvent.click(screen.getByText("← 返回"));
    expect(document.querySelector("kbd")!.textContent).toBe("⌘⇧D");
  });

  it("keeps the old hotkey when the host refuses the new one", async () => {
    answers["set_hotkey"] = () => Promise.reject("failed to register hotkey");
    await openCapture();
    press({ key: "1", code: "Digit1", altKey: true });
    await settle();
    expect(message()).toBe("该热键不可用，换一个");
    expect(hotkeyButton()).toBe("⌘⇧D");
    expect(localStorage.getItem("zavri.settings")).toBeNull();
  });

  it("ends capture on Escape without hiding; a second Escape hides", async () => {
    await openCapture();
    press({ key: "Escape", code: "Escape" });
    await settle();
    expect(hotkeyButton()).toBe("⌘⇧D");
    expect(calls("plugin:window|hide")).toEqual([]);
    press({ key: "Escape", code: "Escape" });
    await settle();
    expect(calls("plugin:window|hide")).toEqual([{ label: "main" }]);
    expect(subscribed.size).toBe(1);
  });

  // The events WebKitGTK sends for Super+Shift+J: the Super key as a key of its own (code OSLeft),
  // and no metaKey on the keys that follow.
  const superDown = { key: "Super", code: "OSLeft" };
  const superUp = superDown;
  const shiftDown = { key: "Shift", code: "ShiftLeft", shiftKey: true };
  const j = { key: "J", code: "KeyJ", shiftKey: true };
  it.each([
    ["Super, Shift, J", [["down", superDown], ["down", shiftDown], ["down", j]], "CmdOrCtrl+Shift+J"],
    ["Meta (MetaRight), J", [["down", { key: "Meta", code: "MetaRight" }], ["down", { key: "j", code: "KeyJ" }]], "CmdOrCtrl+J"],
    ["Super released before Shift+J", [["down", superDown], ["up", superUp], ["down", shiftDown], ["down", j]], "Shift+J"],
    ["Super released while the window was away", [["down", superDown], ["blur"], ["down", shiftDown], ["down", j]], "Shift+J"],
  ])("counts the Super key as CmdOrCtrl: %s", async (_, events, want) => {
    await openCapture();
    for (const [kind, init] of events as [string, KeyboardEventInit][]) {
      if (kind === "down") expect(press(init)).toBe(false);
      else if (kind === "up") fireEvent.keyUp(document.body, init);
      else fireEvent.blur(window);
    }
    await settle();
    expect(calls("set_hotkey")).toEqual([{ accelerator: want }]);
  });

  it("switches auto-speak and launch at login", async () => {
    await mount();
    await menu("⚙️ 设置");
    const [speakSwitch, loginSwitch] = [...document.querySelectorAll(".toggle")];
    expect([speakSwitch.className, loginSwitch.className]).toEqual(["toggle on", "toggle"]);
    fireEvent.click(speakSwitch);
    expect(JSON.parse(localStorage.getItem("zavri.settings")!)).toEqual({ autoSpeak: false, hotkey: "CmdOrCtrl+Shift+D" });
    fireEvent.click(loginSwitch);
    await settle();
    expect(loginSwitch.className).toBe("toggle on");
    answers["plugin:autostart|disable"] = () => Promise.reject("access denied");
    fireEvent.click(loginSwitch);
    await settle();
    expect(loginSwitch.className).toBe("toggle on");
    expect(message()).toBe("设置开机自启失败");
    expect(speakSwitch.className).toBe("toggle");
  });
});

describe("mount", () => {
  it.each([
    [null, []],
    ['{"autoSpeak":true,"hotkey":"CmdOrCtrl+Shift+D"}', []],
    ['{"autoSpeak":true,"hotkey":"Alt+F5"}', [{ accelerator: "Alt+F5" }]],
  ])("with stored settings %s re-applies %j", async (settings, sent) => {
    if (settings) localStorage.setItem("zavri.settings", settings);
    answers["set_hotkey"] = () => Promise.reject("no");
    answers["plugin:autostart|is_enabled"] = () => true;
    await mount();
    expect(calls("set_hotkey")).toEqual(sent);
    expect(message()).toBeNull();
    await menu("⚙️ 设置");
    expect(document.querySelectorAll(".toggle")[1].className).toBe("toggle on");
  });
});

describe("imports", () => {
  it.each([
    ["📷 导入图片（OCR）", null],
    ["📄 导入文件", null],
    ["📄 导入文件", ["/a.txt", "/b.txt"]],
  ])("%s shows nothing when the dialog answers %j", async (entry, answer) => {
    answers["plugin:dialog|open"] = () => answer;
    await mount();
    await menu(entry);
    expect(message()).toBeNull();
    expect(document.querySelector(".menu")).toBeNull();
    expect(calls("ocr_image").length + calls("read_text_file").length).toBe(0);
  });

  it.each([
    ["📷 导入图片（OCR）", { name: "图片", extensions: ["png", "jpg", "jpeg", "webp", "bmp", "gif"] }],
    ["📄 导入文件", { name: "文本或图片", extensions: ["txt", "md", "png", "jpg", "jpeg", "webp"] }],
  ])("%s asks for one file with its filter", async (entry, filter) => {
    await mount();
    await menu(entry);
    expect(calls("plugin:dialog|open")).toEqual([{ options: { multiple: false, filters: [filter] } }]);
  });

  it.each([
    ["/docs/notes.TXT", "read_text_file", "读取中…"],
    ["/docs/notes.md", "read_text_file", "读取中…"],
    ["/docs/scan.JPG", "ocr_image", "识别中…"],
    ["/docs/anim.gif", "ocr_image", "识别中…"],
  ])("file import routes %s to %s", async (path, command, waiting) => {
    const answer = deferred<string>();
    answers["plugin:dialog|open"] = () => path;
    answers[command] = () => answer.promise;
    await mount();
    await menu("📄 导入文件");
    expect(calls(command)).toEqual([{ path }]);
    expect(message()).toBe(waiting);
    answer.resolve("  good morning\n");
    await settle();
    expect(lookupText).toHaveBeenCalledWith("good morning");
    expect(message()).toBeNull();
    expect(document.querySelector(".words")!.textContent).toBe("/good/good/morning/morning");
  });

  it.each([
    ["📷 导入图片（OCR）", "/a.png", "ocr_image", "识别失败："],
    ["📄 导入文件", "/a.txt", "read_text_file", "读取失败："],
    ["📄 导入文件", "/a.webp", "ocr_image", "读取失败："],
  ])("%s of %s shows the command error after its prefix", async (entry, path, command, prefix) => {
    answers["plugin:dialog|open"] = () => path;
    answers[command] = () => Promise.reject("No such file or directory (os error 2)");
    await mount();
    await menu(entry);
    expect(message()).toBe(prefix + "No such file or directory (os error 2)");
  });

  it.each([
    ["📷 导入图片（OCR）", "/a.png", "ocr_image", " \n ", "没识别到文字"],
    ["📄 导入文件", "/a.txt", "read_text_file", "", "文件里没有可用文字"],
  ])("%s of a blank text says so and keeps the shown result", async (entry, path, command, text, shown) => {
    answers["plugin:dialog|open"] = () => path;
    answers[command] = () => text;
    await mount();
    await select("hello");
    await menu(entry);
    expect(message()).toBe(shown);
    expect(lookupText).toHaveBeenCalledTimes(1);
    expect(screen.getByText("hello")).toBeTruthy();
  });
});

describe("poster", () => {
  it.each([
    [{ saved: true, copied: true }, "已存到「下载」 · 已复制图片"],
    [{ saved: false, copied: true }, "已复制图片"],
    [{ saved: true, copied: false }, "已存到「下载」"],
    [{ saved: false, copied: false }, "海报生成失败"],
    [new Error("no canvas"), "海报生成失败"],
  ])("outcome %j", async (outcome, text) => {
    const pending = deferred<{ saved: boolean; copied: boolean }>();
    vi.mocked(renderPoster).mockReturnValue(pending.promise);
    await mount();
    await select("hello");
    await menu("🎨 生成海报");
    expect(message()).toBe("海报生成中…");
    expect(vi.mocked(renderPoster).mock.calls[0][0].englishText).toBe("hello");
    if (outcome instanceof Error) pending.reject(outcome);
    else pending.resolve(outcome);
    await settle();
    expect(message()).toBe(text);
  });

  it("without a result only closes the menu", async () => {
    await mount();
    await menu("🎨 生成海报");
    expect(renderPoster).not.toHaveBeenCalled();
    expect(message()).toBeNull();
    expect(document.querySelector(".menu")).toBeNull();
  });
});

describe("window", () => {
  it("hides on ✕ and on Escape, keeping the view", async () => {
    await mount();
    await select("hello");
    fireEvent.click(screen.getByText("✕"));
    fireEvent.keyDown(document.body, { key: "Escape" });
    await settle();
    expect(calls("plugin:window|hide")).toEqual([{ label: "main" }, { label: "main" }]);
    expect(screen.getByText("hello")).toBeTruthy();
  });
});

describe("records written by something else", () => {
  it("lists what can be shown of a foreign favourites list and leaves it stored as it was", async () => {
    const raw = JSON.stringify([
      null,
      { text: 42, translation: "数" },
      { text: "kept", translation: { zh: "对象" } },
      "loose",
      { text: "fine", translation: "好", at: 1 },
    ]);
    localStorage.setItem("zavri.favorites", raw);
    await mount();
    await menu("⭐ 我的收藏");
    const rows = [...document.querySelectorAll(".favRow")].map((r) => [
      r.querySelector(".favText")!.textContent,
      r.querySelector(".favTr")?.textContent ?? null,
    ]);
    expect(rows).toEqual([
      ["kept", null],
      ["fine", "好"],
    ]);
    expect(localStorage.getItem("zavri.favorites")).toBe(raw);
  });

  it.each([
    ['{"autoSpeak":"yes","hotkey":7}', "⌘⇧D", "toggle"],
    ['{"autoSpeak":true,"hotkey":{"k":1}}', "⌘⇧D", "toggle on"],
    ['{"autoSpeak":null,"hotkey":["Alt+F5"]}', "⌘⇧D", "toggle on"],
  ])("shows settings %s as the defaults for what does not fit", async (raw, label, speakSwitch) => {
    localStorage.setItem("zavri.settings", raw);
    await mount();
    expect(calls("set_hotkey")).toEqual([]);
    await menu("⚙️ 设置");
    expect(document.querySelector(".setBtn")!.textContent).toBe(label);
    expect(document.querySelector(".toggle")!.className).toBe(speakSwitch);
    expect(localStorage.getItem("zavri.settings")).toBe(raw);
  });
});

describe("error boundary", () => {
  it("comes back to a working idle view with a message when drawing fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<PopupRoot />);
    await settle();
    // A result that cannot be drawn.
    vi.mocked(lookupText).mockResolvedValueOnce({ ...lookupResult("bad"), words: null as unknown as WordToken[] });
    await select("bad");
    expect(document.querySelector(".app")).not.toBeNull();
    expect(document.querySelector(".hint")!.textContent).toBe("选中任意文字，按 ⌘⇧D 划词注音");
    expect(message()).toBe(RECOVERED_MESSAGE);
    expect(subscribed.size).toBe(1);

    await select("hello again");
    expect([...document.querySelectorAll(".word .raw")].map((w) => w.textContent)).toEqual(["hello", "again"]);
    vi.restoreAllMocks();
  });
});

describe("languages", () => {
  // Chinese takes its Simplified forms only where the text is marked so; English stays English.
  it.each([
    [".app", "zh-CN"],
    [".brand", "en"],
    [".hint", "zh-CN"],
    [".words", "en"],
    [".word .raw", "en"],
    [".translation", "zh-CN"],
    [".act", "zh-CN"],
    [".menuItem", "zh-CN"],
    [".posterMsg", "zh-CN"],
  ])("%s is marked %s", async (selector, lang) => {
    vi.mocked(renderPoster).mockReturnValue(new Promise(() => {}));
    await mount();
    if (selector === ".hint") {
      expect(document.querySelector(selector)!.closest("[lang]")!.getAttribute("lang")).toBe(lang);
      return;
    }
    await select("hello");
    if (selector === ".posterMsg") await menu("🎨 生成海报");
    if (selector === ".menuItem") fireEvent.click(screen.getByText("⋯ 更多"));
    for (const el of document.querySelectorAll(selector)) expect(el.closest("[lang]")!.getAttribute("lang")).toBe(lang);
    expect(document.querySelectorAll(selector).length).toBeGreaterThan(0);
  });

  it.each([
    [".favText", "en"],
    [".favTr", "zh-CN"],
    [".setLabel", "zh-CN"],
  ])("%s is marked %s", async (selector, lang) => {
    localStorage.setItem("zavri.favorites", JSON.stringify([{ text: "hello", translation: "你好", at: 1 }]));
    await mount();
    await menu(selector === ".setLabel" ? "⚙️ 设置" : "⭐ 我的收藏");
    expect(document.querySelectorAll(selector).length).toBeGreaterThan(0);
    for (const el of document.querySelectorAll(selector)) expect(el.closest("[lang]")!.getAttribute("lang")).toBe(lang);
  });
});
