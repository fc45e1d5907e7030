import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// A translation function behind a fake host: records each request and answers it.
type Answer = { status?: number; body?: string } | "network error";
type Sent = { method: string; url: string; headers: [string, string][]; body: string };
const sent: Sent[] = [];
const hostCalls: string[] = [];
// Response bodies the fake host still holds.
const bodies = new Map<number, string>();
const bodiesLeft = () => bodies.size;
let reply: (text: string, target: string) => Answer = () => ({ status: 500 });

vi.mock("../host/core", () => {
  let next = 1;
  const pending = new Map<number, Sent>();
  return {
    invoke: vi.fn(async (cmd: string, args: { rid?: number; clientConfig?: Record<string, unknown> }) => {
      hostCalls.push(cmd);
      switch (cmd) {
        case "plugin:http|fetch": {
          const c = args.clientConfig as { method: string; url: string; headers: [string, string][]; data: string };
          if (!c.url.startsWith("https://fn.example.co/")) throw `url not allowed on the configured scope: ${c.url}`;
          const req = { ...c, body: new TextDecoder().decode(base64ToBytes(c.data)) };
          pending.set(next, req);
          return next++;
        }
        case "plugin:http|fetch_send": {
          const req = pending.get(args.rid!)!;
          sent.push({ method: req.method, url: req.url, headers: req.headers, body: req.body });
          const { text, target } = JSON.parse(req.body);
          const a = reply(text, target);
          if (a === "network error") throw "error sending request";
          bodies.set(next, a.body ?? "");
          return { status: a.status ?? 200, statusText: "", headers: [], url: req.url, rid: next++ };
        }
        case "plugin:http|fetch_read_body": {
          const data = bytesToBase64(new TextEncoder().encode(bodies.get(args.rid!)!));
          bodies.delete(args.rid!);
          return { data, done: true };
        }
        case "plugin:http|fetch_cancel_body":
          if (!bodies.delete(args.rid!)) throw `resource id ${args.rid} is invalid`;
          return null;
      }
      throw `unexpected ${cmd}`;
    }),
  };
});

// The words come from the engine; here it only shows which text was split.
vi.mock("../engine", () => ({
  loadPronouncingTable: () => Promise.resolve(),
  tokenize: (text: string) => (text ? [{ raw: text, clean: "" }] : []),
}));

import { base64ToBytes, bytesToBase64 } from "../host/http";
import { TRANSLATE_CONFIG, hasCjk, lookupText, needsTranslation, translateText, trimWhite } from "./index";

const EN = "English";
const STRICT = "English (translate every word, leave no original characters)";
const ZH = "Simplified Chinese";
const json = (translation: unknown) => ({ body: JSON.stringify({ translation }) });

beforeEach(() => {
  sent.length = 0;
  hostCalls.length = 0;
  bodies.clear();
  TRANSLATE_CONFIG.TRANSLATE_ENDPOINT = "https://fn.example.co/functions/v1/translate";
  TRANSLATE_CONFIG.SUPABASE_ANON_KEY = "tok.en.sig";
});
afterEach(() => {
  vi.useRealTimers();
});

const requests = () => sent.map((s) => [JSON.parse(s.body).target, JSON.parse(s.body).text]);

describe("lookupText", () => {
  // [name, input, answer by target, requests made, result without words]
  const cases: [string, string | undefined, Record<string, Answer>, string[][], object][] = [
    ["empty", "", {}, [], { sourceText: "", englishText: "" }],
    ["missing", undefined, {}, [], { sourceText: "", englishText: "" }],
    ["white space only", " \t\u3000\u00A0\n", {}, [], { sourceText: "", englishText: "" }],
    ["English", "\u2003 Hello world\u3000", { [ZH]: json("你好，世界") }, [[ZH, "Hello world"]],
      { sourceText: "Hello world", englishText: "Hello world", translation: "你好，世界" }],
    ["Chinese", "你好世界", { [EN]: json("  Hello world\n"), [ZH]: json("你好世界") }, [[EN, "你好世界"], [ZH, "Hello world"]],
      { sourceText: "你好世界", englishText: "Hello world", translatedFrom: "你好世界", translation: "你好世界" }],
    ["second pass taken", "你好世界", { [EN]: json("Hello 世界"), [STRICT]: json("Hello world"), [ZH]: json("x") },
      [[EN, "你好世界"], [STRICT, "你好世界"], [ZH, "Hello world"]],
      { sourceText: "你好世界", englishText: "Hello world", translatedFrom: "你好世界", translation: "x" }],
    ...([
      ["still kana", json("こんにちは world")],
      ["empty", json("")],
      ["failed", { status: 500, body: "{\"translation\":\"Hello\"}" }],
    ] as [string, Answer][]).map(([why, second]): [string, string, Record<string, Answer>, string[][], object] => [
      `second pass ${why}: first answer stays`, "안녕 세계", { [EN]: json("Hello 세계"), [STRICT]: second, [ZH]: json("x") },
      [[EN, "안녕 세계"], [STRICT, "안녕 세계"], [ZH, "Hello 세계"]],
      { sourceText: "안녕 세계", englishText: "Hello 세계", translatedFrom: "안녕 세계", translation: "x" }]),
    ["Cyrillic left over: no second pass", "Привет", { [EN]: json("Привет"), [ZH]: json("x") }, [[EN, "Привет"], [ZH, "Привет"]],
      { sourceText: "Привет", englishText: "Привет", translatedFrom: "Привет", translation: "x" }],
    ["Greek", "Καλημέρα κόσμε", { [ZH]: json("早上好") }, [[ZH, "Καλημέρα κόσμε"]],
      { sourceText: "Καλημέρα κόσμε", englishText: "Καλημέρα κόσμε", translation: "早上好" }],
    ["Hebrew", "שלום", { [ZH]: json("你好") }, [[ZH, "שלום"]],
      { sourceText: "שלום", englishText: "שלום", translation: "你好" }],
    ["multiplication sign", "2 × 3", { [EN]: json("2 times 3"), [ZH]: json("x") }, [[EN, "2 × 3"], [ZH, "2 times 3"]],
      { sourceText: "2 × 3", englishText: "2 times 3", translatedFrom: "2 × 3", translation: "x" }],
    ["accented letter", "café", { [EN]: json("coffee"), [ZH]: json("x") }, [[EN, "café"], [ZH, "coffee"]],
      { sourceText: "café", englishText: "coffee", translatedFrom: "café", translation: "x" }],
    ["empty translations", "日本", { [EN]: json(""), [ZH]: json("") }, [[EN, "日本"], [ZH, "日本"]],
      { sourceText: "日本", englishText: "日本", translation: "" }],
    ["blank English answer", "日本", { [EN]: json(" \u3000 "), [ZH]: json("x") }, [[EN, "日本"], [ZH, "日本"]],
      { sourceText: "日本", englishText: "日本", translation: "x" }],
    ["Chinese pass failed", "cat", { [ZH]: { status: 502 } }, [[ZH, "cat"]], { sourceText: "cat", englishText: "cat" }],
    ["Chinese answer keeps its blanks", "cat", { [ZH]: json(" 猫 \n") }, [[ZH, "cat"]],
      { sourceText: "cat", englishText: "cat", translation: " 猫 \n" }],
  ];

  it.each(cases)("%s", async (_, input, answers, made, expected) => {
    reply = (_text, target) => answers[target] ?? { status: 500 };
    const result = await lookupText(input);
    expect(requests()).toEqual(made);
    const { words, ...rest } = result;
    expect(rest).toStrictEqual(expected);
    expect(words).toEqual(result.englishText ? [{ raw: result.englishText, clean: "" }] : []);
  });

  it.each([
    ["status 204", { status: 204 }],
    ["status 500 with a valid answer", { status: 500, ...json("Hello") }],
    ["no body", { body: "" }],
    ["not JSON", { body: "<html>Hello</html>" }],
    ["null", { body: "null" }],
    ["no translation member", { body: "{\"text\":\"Hello\"}" }],
    ["a number", json(5)],
    ["an object", json({ text: "Hello" })],
    ["a network failure", "network error"],
  ] as [string, Answer][])("a pass that gets %s yields nothing", async (_, bad) => {
    reply = () => bad;
    const result = await lookupText("ありがとう");
    expect(requests()).toEqual([[EN, "ありがとう"], [ZH, "ありがとう"]]);
    expect(result).toEqual({ sourceText: "ありがとう", englishText: "ありがとう", words: [{ raw: "ありがとう", clean: "" }] });
    // A refused status leaves the body unread, and tells the host to drop it.
    if (typeof bad !== "string" && bad.status && bad.status >= 300) {
      expect(hostCalls).not.toContain("plugin:http|fetch_read_body");
      expect(hostCalls.filter((c) => c === "plugin:http|fetch_cancel_body")).toHaveLength(2);
    }
    expect(bodiesLeft()).toBe(0);
  });
});

describe("translateText request", () => {
  it.each([
    ["with a token", "tok.en.sig", [["content-type", "application/json"], ["authorization", "Bearer tok.en.sig"], ["apikey", "tok.en.sig"]]],
    ["without a token", "", [["content-type", "application/json"]]],
  ])("sends exact headers and body %s", async (_, token, headers) => {
    TRANSLATE_CONFIG.SUPABASE_ANON_KEY = token;
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2025-03-02T00:30:00+08:00"));
    reply = () => json("ok");
    expect(await translateText("naïve \"é\" 😀\n", ZH)).toBe("ok");
    expect(sent).toEqual([{
      method: "POST",
      url: "https://fn.example.co/functions/v1/translate",
      headers,
      body: "{\"text\":\"naïve \\\"é\\\" 😀\\n\",\"target\":\"Simplified Chinese\",\"clientDate\":\"2025-03-01\"}",
    }]);
  });

  it.each([
    ["2025-12-31T23:59:59.999Z", "2025-12-31"],
    ["2026-01-01T00:00:00.000Z", "2026-01-01"],
  ])("clientDate at %s is %s", async (now, date) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(now));
    reply = () => json("ok");
    await translateText("a", EN);
    expect(JSON.parse(sent[0].body).clientDate).toBe(date);
  });

  it.each([
    ["empty", "", []],
    ["not a URL", "fn.example.co/translate", []],
    ["outside the scope", "https://other.example.org/functions/v1/translate", ["plugin:http|fetch"]],
  ])("an endpoint %s yields nothing", async (_, endpoint, calls) => {
    TRANSLATE_CONFIG.TRANSLATE_ENDPOINT = endpoint;
    reply = () => json("ok");
    expect(await translateText("a", EN)).toBeUndefined();
    expect(hostCalls).toEqual(calls);
  });
});

describe("character tests", () => {
  it.each([
    ["plain ASCII ~ 123", false, false],
    ["×", true, false],
    ["÷", true, false],
    ["\u00BF\u0250", false, false],
    ["\u00C0", true, false],
    ["\u024F", true, false],
    ["ẞ", true, false],
    ["Ж", true, false],
    ["مرحبا", true, false],
    ["สวัสดี", true, false],
    ["Ωμέγα שלום नमस्ते", false, false],
    ["ひらがなカタカナ", true, true],
    ["㐀", true, true],
    ["鿿", true, true],
    ["한", true, true],
    ["\uFF0C\u3002", false, false],
    ["𠀀", false, false],
  ])("%s: needsTranslation %s, hasCjk %s", (text, needs, cjk) => {
    expect(needsTranslation(text)).toBe(needs);
    expect(hasCjk(text)).toBe(cjk);
  });

  it("trims the page's white space only", () => {
    expect(trimWhite("\t\n\v\f\r \u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000\uFEFFa b\uFEFF ")).toBe("a b");
    expect(trimWhite("\u200Ba\u180E\u0085")).toBe("\u200Ba\u180E\u0085");
  });
});
