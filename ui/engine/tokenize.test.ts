import { beforeAll, describe, expect, it } from "vitest";
import {
  guessIpa,
  LETTER_RULES,
  loadPronouncingTable,
  lookupIpa,
  normalizeIpa,
  toIpa,
  tokenize,
  type WordToken,
} from ".";

beforeAll(() => loadPronouncingTable());

const tok = (raw: string, clean: string, phonetic?: string): WordToken =>
  phonetic === undefined ? { raw, clean } : { raw, clean, phonetic };

describe("tokenize", () => {
  it.each<[string, WordToken[]]>([
    ["", []],
    [" \t\n\u00a0\u3000\ufeff ", []],
    ["Hello, world.", [tok("Hello,", "hello", "/həˈloʊ/"), tok("world.", "world.", "/wɔːld/")]],
    ["a.m. Dr.", [tok("a.m.", "a.m.", "/ˌeɪˈem/"), tok("Dr.", "dr.", "/ˈdraɪv/")]],
    [
      "It's 2024 now.",
      [tok("It's", "it's", "/ˈɪts/"), tok("2024", ""), tok("now.", "now.", "/naʊ/")],
    ],
    ["hello世界", [tok("hello", "hello", "/həˈloʊ/"), tok("世界", "")]],
    ["你好，世界", [tok("你好", ""), tok("，", ""), tok("世界", "")]],
    [
      "x-rayかなカナ한국hmm",
      [tok("x-ray", "x-ray", "/ˈeksˌreɪ/"), tok("かなカナ한국", ""), tok("hmm", "hmm", "/hm/")],
    ],
    ["a㐀b", [tok("a㐀b", "ab", "/ˈæb/")]],
    ["a\u{20000}b😀", [tok("a\u{20000}b😀", "ab", "/ˈæb/")]],
    ["- ... ' — 42", [tok("-", "-", "/…/"), tok("...", "...", "/…/"), tok("'", "'", "/'/"), tok("—", ""), tok("42", "")]],
    ["It’s", [tok("It’s", "its", "/ˈɪts/")]],
    ["naïve", [tok("naïve", "nave", "/ˈneɪv/")]],
    ["ｗｏｒｌｄ", [tok("ｗｏｒｌｄ", "")]],
    ["İstanbul", [tok("İstanbul", "istanbul", "/ˌɪstɑːnˈbuːl/")]],
    ["\u212Aite", [tok("\u212Aite", "kite", "/ˈkaɪt/")]],
    ["constructor", [tok("constructor", "constructor", "/kɒnstrʌktɔː/")]],
    ["quorx.", [tok("quorx.", "quorx.", "/kwɔːks/")]],
  ])("%j", (text, tokens) => {
    expect(tokenize(text)).toEqual(tokens);
  });

  const white = [
    ..."\t\n\v\f\r \u00a0\u1680\u2028\u2029\u202f\u205f\u3000\ufeff",
    ...Array.from({ length: 11 }, (_, i) => String.fromCharCode(0x2000 + i)),
  ];
  it.each(white.map((c) => [c.charCodeAt(0).toString(16), c]))("U+%s separates tokens", (_, c) => {
    expect(tokenize(`${c}am${c}${c}hmm${c}`).map((t) => t.raw)).toEqual(["am", "hmm"]);
  });

  it.each(["\u0085", "\u180e", "\u200b", "\u2060", "\u3001"])("%j does not separate tokens", (c) => {
    expect(tokenize(`am${c}hmm`)).toEqual([tok(`am${c}hmm`, "amhmm", "/æmhmm/")]);
  });
});

describe("word pronunciation", () => {
  it.each<[string | undefined, string | undefined]>([
    ["  Hello!  ", "/həˈloʊ/"],
    ["X-RAY", "/ˈeksˌreɪ/"],
    ["xray", undefined],
    ["constructor", undefined],
    ["__proto__", "/ˈproʊtə/"],
    ["toString", undefined],
    ["2024", undefined],
    ["", undefined],
    [undefined, undefined],
  ])("lookupIpa(%j)", (word, ipa) => {
    expect(lookupIpa(word)).toBe(ipa);
  });

  it.each<[string | undefined, string]>([
    ["quorx", "/kwɔːks/"],
    ["nightion", "/naɪʃən/"],
    ["zeeqth", "/ziːqθ/"],
    ["phoaxy", "/fəʊksi/"],
    ["gjuri", "/ɡdʒɜːɪ/"],
    ["'quorx'", "/'kwɔːks'/"],
    ["Well-Known.", "/wellknaʊn/"],
    ["shipsion", "/ʃɪpʒən/"],
    ["bdfhklmnpqstvwz", "/bdfhklmnpqstvwz/"],
    ["ÉCOLE", "/kɒle/"],
    ["...", "/…/"],
    ["", "/…/"],
    [undefined, "/…/"],
  ])("guessIpa(%j)", (word, ipa) => {
    expect(guessIpa(word)).toBe(ipa);
  });

  it("has 35 letter rules, every multi-letter one before the single letters", () => {
    expect(LETTER_RULES).toHaveLength(35);
    const firstSingle = LETTER_RULES.findIndex(([g]) => g.length === 1);
    expect(LETTER_RULES.slice(firstSingle).every(([g]) => g.length === 1)).toBe(true);
  });

  it.each([
    ["/ɹɛɹ/", "/rɛr/"],
    ["/ˈrʌn/", "/ˈrʌn/"],
  ])("normalizeIpa(%j)", (ipa, out) => {
    expect(normalizeIpa(ipa)).toBe(out);
  });

  it.each([
    ["hmm", "/hm/"],
    ["Constructor", "/kɒnstrʌktɔː/"],
    ["-", "/…/"],
    ["", "/…/"],
    ["thorough", "/ˈθɜːroʊ/"],
  ])("toIpa(%j)", (word, ipa) => {
    expect(toIpa(word)).toBe(ipa);
  });
});
