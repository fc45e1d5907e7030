// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CHUNK_CHARS, CHUNK_WORDS, speak, speechChunks } from "./speech";

const words = (n: number, word = "word") => Array.from({ length: n }, () => word).join(" ");

describe("speechChunks", () => {
  it.each([
    ["", []],
    [" \u3000\n", []],
    ["hello", ["hello"]],
    ["  Hello,\u00A0world.  ", ["Hello, world."]],
    ["One. Two! Three? Four", ["One.", "Two!", "Three?", "Four"]],
    ['He said "stop." Then; more: done…', ['He said "stop."', "Then;", "more:", "done…"]],
    ["3.5 and e.g. x", ["3.5 and e.g.", "x"]],
  ])("cuts %j into sentences", (text, want) => {
    expect(speechChunks(text)).toEqual(want);
  });

  it("cuts a long sentence after a few dozen words", () => {
    expect(speechChunks(words(2 * CHUNK_WORDS + 5))).toEqual([words(CHUNK_WORDS), words(CHUNK_WORDS), words(5)]);
  });

  it("cuts long words and runs without white space by characters", () => {
    const long = "x".repeat(2 * CHUNK_CHARS + 7);
    expect(speechChunks(`a ${long}`)).toEqual(["a", "x".repeat(CHUNK_CHARS), "x".repeat(CHUNK_CHARS), "x".repeat(7)]);
    const wide = words(CHUNK_WORDS - 1, "abcdefghijklmnopqrstuvwxyz");
    for (const chunk of speechChunks(wide)) expect([...chunk].length).toBeLessThanOrEqual(CHUNK_CHARS);
    expect(speechChunks(wide).join(" ")).toBe(wide);
  });

  it("keeps every word, in order, and no chunk is long", () => {
    const text = Array.from({ length: 3000 }, (_, i) => `w${i}${i % 37 === 0 ? "." : ""}`).join(" ");
    const chunks = speechChunks(text);
    expect(chunks.join(" ")).toBe(text);
    for (const c of chunks) expect(c.split(" ").length).toBeLessThanOrEqual(CHUNK_WORDS);
  });
});

interface FakeUtterance {
  text: string;
  lang: string;
  rate: number;
  onend: (() => void) | null;
  onerror: (() => void) | null;
}

describe("speak", () => {
  let log: (string | FakeUtterance)[];
  const spoken = () => log.filter((e): e is FakeUtterance => typeof e !== "string");
  const last = () => spoken()[spoken().length - 1];

  // An utterance ends; the next one starts in a task of its own.
  const end = (u: FakeUtterance) => {
    u.onend!();
    vi.runOnlyPendingTimers();
  };

  beforeEach(() => {
    vi.useFakeTimers();
    log = [];
    vi.stubGlobal("speechSynthesis", { cancel: () => log.push("cancel"), speak: (u: FakeUtterance) => log.push(u) });
    vi.stubGlobal(
      "SpeechSynthesisUtterance",
      class {
        lang = "";
        rate = 1;
        onend = null;
        onerror = null;
        constructor(public text: string) {}
      },
    );
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("cancels, then queues one en-US utterance at rate 0.95", () => {
    speak("hello there");
    expect(log).toEqual(["cancel", expect.objectContaining({ text: "hello there", lang: "en-US", rate: 0.95 })]);
    end(last());
    expect(log).toHaveLength(2);
  });

  it("speaks a long text as short utterances, each when the one before has ended", () => {
    const text = words(3000);
    speak(text);
    expect(log).toEqual(["cancel", expect.objectContaining({ text: words(CHUNK_WORDS) })]);
    for (let before = 0; spoken().length > before && spoken().length < 500; ) {
      before = spoken().length;
      // The next one starts after this one's end event, in a task of its own.
      vi.runOnlyPendingTimers();
      expect(spoken()).toHaveLength(before);
      last().onend!();
      expect(spoken()).toHaveLength(before);
      vi.runOnlyPendingTimers();
    }
    expect(spoken().map((u) => u.text).join(" ")).toBe(text);
    expect(spoken().every((u) => u.lang === "en-US" && u.rate === 0.95)).toBe(true);
    expect(log.filter((e) => e === "cancel")).toHaveLength(1);
  });

  it("drops the rest of the queue at a new speak", () => {
    speak("First one. First two. First three.");
    const first = last();
    speak("Second.");
    end(first);
    expect(spoken().map((u) => u.text)).toEqual(["First one.", "Second."]);
    expect(log.filter((e) => e === "cancel")).toHaveLength(2);
  });

  it("stops the queue when an utterance fails or is cancelled from elsewhere", () => {
    speak("One. Two. Three.");
    last().onerror!();
    end(last());
    expect(spoken().map((u) => u.text)).toEqual(["One."]);
  });

  it("does nothing without speech synthesis", () => {
    vi.stubGlobal("speechSynthesis", undefined);
    expect(() => speak("x")).not.toThrow();
    vi.stubGlobal("speechSynthesis", { cancel: () => {}, speak: () => { throw new Error("no voice"); } });
    expect(() => speak("x. y.")).not.toThrow();
  });
});
