import { describe, expect, it } from "vitest";
import { dictionary } from "cmu-pronouncing-dictionary";
import { loadPackedTable } from "virtual:pronouncing-table";
import { arpabetToIpa, CONSONANTS, HEADWORD, isLegalOnset, VOWELS } from "./arpabet";
import { generatePronouncingTable, packedPronouncingTable, packPronouncingTable } from "./tableBuild";

const pronouncingTable = packedPronouncingTable(await loadPackedTable());

const firstPronunciation = (word: string) => dictionary[word].replace(/#.*/, "").trim();

describe("pronouncing table rows", () => {
  it.each([
    ["a", "AH0", "ə"],
    ["the", "DH AH0", "ðə"],
    ["of", "AH1 V", "ˈʌv"],
    ["about", "AH0 B AW1 T", "əˈbaʊt"],
    ["abstract", "AE0 B S T R AE1 K T", "æbˈstrækt"],
    ["kitchen", "K IH1 CH AH0 N", "ˈkɪtʃən"],
    ["nutshell", "N AH1 T SH EH2 L", "ˈnʌtˌʃel"],
    ["hangover", "HH AE1 NG OW2 V ER0", "ˈhæŋˌoʊvər"],
    ["gdansk", "G D AE1 N S K", "ˈɡdænsk"],
    ["a.m.", "EY2 EH1 M", "ˌeɪˈem"],
    ["murmur", "M ER1 M ER0", "ˈmɜːrmər"],
    ["inhuman", "IH2 N HH Y UW1 M AH0 N", "ˌɪnˈhjuːmən"],
    ["x-ray", "EH1 K S R EY2", "ˈeksˌreɪ"],
    ["hmm", "HH M", "hm"],
    ["mr.", "M IH1 S T ER0", "ˈmɪstər"],
    ["well-known", "W EH1 L N OW1 N", "ˈwelˈnoʊn"],
  ])("%s", (word, phonemes, ipa) => {
    expect(firstPronunciation(word)).toBe(phonemes);
    expect(arpabetToIpa(phonemes)).toBe(ipa);
    expect(pronouncingTable.get(word)).toBe(ipa);
  });
});

describe("stress marks and legal onsets", () => {
  it.each([
    ["AH0 T SH AH1", "ətˈʃʌ"], // T then SH is two consonants, no onset
    ["AH0 CH AH1", "əˈtʃʌ"],
    ["AH0 JH AH1", "əˈdʒʌ"],
    ["AH0 N S T R AH1", "ənˈstrʌ"], // longest legal tail of a run of four
    ["AH0 S K W AH1", "əˈskwʌ"],
    ["AH0 S M Y AH1", "əˈsmjʌ"],
    ["AH0 NG AH1", "əŋˈʌ"], // ŋ never begins a syllable
    ["AH0 NG K AH1", "əŋˈkʌ"],
    ["AH0 B D AH1", "əbˈdʌ"],
    ["AH0 T S AH1", "ətˈsʌ"],
    ["AH0 HH W AH1", "əhˈwʌ"],
    ["AH0 R Y AH1", "ərˈjʌ"],
    ["AH0 SH M AH1", "əʃˈmʌ"],
    ["AH0 SH R AH1", "əˈʃrʌ"],
    ["AH0 TH W AH1", "əˈθwʌ"],
    ["ER1 AH2", "ˈɜːrˌʌ"],
    ["S T R AH1 NG", "ˈstrʌŋ"],
    ["N G AH2", "ˌnɡʌ"],
    ["AH0 B ER0", "əbər"],
    ["IY0 OW0 ER0 AH0", "iːoʊərə"],
    ["AA2 AE2 AO2 AW2 AY2 EH2 EY2 IH2 IY2 OW2 OY2 UH2 UW2", "ˌɑːˌæˌɔːˌaʊˌaɪˌeˌeɪˌɪˌiːˌoʊˌɔɪˌʊˌuː"],
    ["B CH D DH F G HH JH K L M N NG P R S SH T TH V W Y Z ZH", "btʃdðfɡhdʒklmnŋprsʃtθvwjzʒ"],
  ])("%s", (phonemes, ipa) => {
    expect(arpabetToIpa(phonemes)).toBe(ipa);
  });

  it.each([
    [["ŋ"], false],
    [["t", "ʃ"], false],
    [["tʃ"], true],
    [["s", "t", "r"], true],
    [["s", "t", "r", "j"], false],
    [["θ", "w"], true],
    [["ʃ", "m"], false],
    [["h", "w"], false],
    [["r", "j"], false],
    [[], true],
  ])("onset %j is legal: %s", (consonants, legal) => {
    expect(isLegalOnset(consonants)).toBe(legal);
  });

  it.each(["AH0 XX", "AH", "AH3", "constructor", "ah0"])("rejects %j", (phonemes) => {
    expect(() => arpabetToIpa(phonemes)).toThrow();
  });
});

describe("generator", () => {
  it("keeps first pronunciations of headwords only and drops comments", () => {
    const entries = generatePronouncingTable({
      "'bout": "B AW1 T",
      a: "AH0",
      "a(2)": "EY1",
      "a42128": "EY1",
      aalborg: "AA1 L B AO0 R G # place, danish",
      constructor: "K AH0 N S T R AH1 K T ER0",
      "-dash": "D AE1 SH",
      Zed: "Z EH1 D",
    });
    expect(entries).toEqual([
      ["a", "ə"],
      ["aalborg", "ˈɑːlbɔːrɡ"],
      ["zed", "ˈzed"],
    ]);
  });
});

// One token of the table's symbol set at a time, stress marks included.
const SYMBOLS = [
  ...Object.values(VOWELS).flat(),
  ...Object.values(CONSONANTS),
  "ˈ",
  "ˌ",
].sort((a, b) => b.length - a.length);
const PRONUNCIATION = new RegExp(`^(?:${SYMBOLS.join("|")})+$`);

describe("generated table", () => {
  const entries = generatePronouncingTable(dictionary);
  const generated = new Set(entries.map(([word]) => word));

  it("holds only headwords and allowed symbols, and the page's table answers each", () => {
    expect(entries.length).toBeGreaterThan(100_000);
    // Collected rather than asserted one by one: one expect per entry is too slow here.
    const bad = entries.filter(
      ([word, ipa]) =>
        !HEADWORD.test(word) ||
        !PRONUNCIATION.test(ipa) ||
        /[ɹ:g]/.test(ipa) ||
        pronouncingTable.get(word) !== ipa,
    );
    expect(bad).toEqual([]);
  });

  it("answers no dictionary key that is not a generated headword", () => {
    const left = Object.keys(dictionary).filter((key) => !generated.has(key));
    expect(left).toContain("a(2)");
    expect(left).toContain("'bout");
    expect(left).toContain("constructor");
    expect(left.filter((key) => pronouncingTable.get(key) !== undefined)).toEqual([]);
  });

  it("answers no key that spans the separator between two packed headwords", () => {
    const spans = entries.slice(1).flatMap(([word], i) => {
      const previous = entries[i][0];
      return [`${previous} ${word}`, `${previous} ${word.slice(0, 1)}`, `${previous.slice(-1)} ${word}`];
    });
    expect(spans.filter((key) => pronouncingTable.get(key) !== undefined)).toEqual([]);
  });

  it.each([
    "extolled extolling",
    "constructor",
    "__proto__",
    "toString",
    "tostring",
    "hasOwnProperty",
    "valueOf",
    "Hello",
    "hello ",
    "A.M.",
    "am.",
    "wellknown",
    "",
  ])("has no entry for %j", (word) => {
    expect(pronouncingTable.get(word)).toBeUndefined();
  });
});

describe("packed table", () => {
  // Headwords that are the start of others, runs that share long starts, and more than one block.
  const words = [
    "a", "ab", "abc", "abd", "abdomen", "abe", "b", "ba", "baa", "baab", "bab", "babb", "bb", "bba", "c",
    "ca", "cab", "caba", "cabab", "cabb", "cac", "d", "d'", "d-a", "d.", "da", "daa", "dab", "e", "ee",
    "eee", "eeee", "eeeee", "eeef", "eef", "ef", "f", "fa", "fab", "g", "z", "zz", "zzz",
  ];
  const entries = words.map((word, i) => [word, i % 2 ? "ˈæb" : "ə"] as const);
  const table = packedPronouncingTable(new TextEncoder().encode(packPronouncingTable([...entries].reverse())));

  it("answers each headword, and nothing for the starts and extensions of headwords", () => {
    const known = new Map(entries);
    const probes = new Set([
      ...words.flatMap((w) => [w, w.slice(0, -1), w + "a", w + "b", w + "z", w + "'", w.slice(0, -1) + "z"]),
      "", "`", "{", "0", "aa", "abcd", "zzzz",
    ]);
    const answers = [...probes].map((w) => [w, table.get(w)]);
    expect(answers).toEqual([...probes].map((w) => [w, known.get(w)]));
  });
});
