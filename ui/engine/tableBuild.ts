// Build-time generator of the pronouncing table: dictionary in, module source out.
import { arpabetToIpa, CONSONANTS, HEADWORD, PRIMARY, SECONDARY, VOWELS } from "./arpabet";

/** Headwords kept out of the table although they pass the headword rule. */
const EXCLUDED = new Set(["constructor"]);

const VARIANT = /\(\d+\)$/;

/**
 * One [headword, IPA] pair per headword, in dictionary order, from each headword's first
 * pronunciation. `dictionary` maps "word" and "word(2)", "word(3)"… to ARPAbet, optionally
 * followed by a "#" comment.
 */
export function generatePronouncingTable(
  dictionary: Readonly<Record<string, string>>,
): Array<[string, string]> {
  const seen = new Set<string>();
  const entries: Array<[string, string]> = [];
  for (const key of Object.keys(dictionary)) {
    if (VARIANT.test(key)) continue;
    const word = key.toLowerCase();
    if (!HEADWORD.test(word) || EXCLUDED.has(word) || seen.has(word)) continue;
    const hash = dictionary[key].indexOf("#");
    const phonemes = hash < 0 ? dictionary[key] : dictionary[key].slice(0, hash);
    seen.add(word);
    entries.push([word, arpabetToIpa(phonemes)]);
  }
  return entries;
}

// The page ships pronunciations with one ASCII character per IPA symbol: an ASCII source parses
// several times faster than one full of IPA letters, and values are decoded only when looked up.
const UNITS = [...new Set([PRIMARY, SECONDARY, ...Object.values(VOWELS).flat(), ...Object.values(CONSONANTS)])]
  // longest first, so that encoding takes "eɪ" whole rather than "e" then "ɪ"
  .sort((a, b) => b.length - a.length);
// "#" (35) onwards: no blank, quote or backslash among the codes used.
const FIRST_CODE = 35;

function encode(ipa: string): string {
  let out = "";
  let i = 0;
  while (i < ipa.length) {
    const unit = UNITS.findIndex((u) => ipa.startsWith(u, i));
    if (unit < 0) throw new Error(`cannot encode "${ipa}"`);
    out += String.fromCharCode(FIRST_CODE + unit);
    i += UNITS[unit].length;
  }
  return out;
}

/**
 * ES module source exporting `pronouncingTable`. Every headword and its pronunciation codes travel in
 * one ASCII string literal ("word!codes word!codes "), sorted by headword, and a look-up is a binary
 * search over its characters: loading the page costs no more than reading that literal, the table
 * never holds one string per entry, and there is no index to build or keep (a hash index over the
 * offsets took two typed arrays of 1 MiB each and some 25 ms on the first look-up). Only exact
 * headwords answer: "constructor" or "__proto__" find nothing.
 */
export function pronouncingTableModule(entries: ReadonlyArray<readonly [string, string]>): string {
  if (FIRST_CODE + UNITS.length > "\\".charCodeAt(0)) throw new Error("too many IPA symbols");
  const rows = entries.map(([word, ipa]) => {
    if (word === "" || /[ !]/.test(word)) throw new Error(`cannot pack headword "${word}"`);
    return [word, encode(ipa)] as const;
  });
  // Code-unit order, the order in which the search compares.
  rows.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  const text = rows.map(([word, codes]) => word + "!" + codes + " ").join("");
  return `const text = ${JSON.stringify(text)};
const units = ${JSON.stringify(UNITS)};
// Compares word with the headword at at (which ends at "!"): negative when word sorts first. A
// headword that ends sorts before any longer word, so a key that holds a separator matches nothing.
function compare(word, at) {
  for (let i = 0; i < word.length; i++, at++) {
    const c = text.charCodeAt(at);
    if (c === 33) return 1;
    const d = word.charCodeAt(i) - c;
    if (d !== 0) return d;
  }
  return text.charCodeAt(at) === 33 ? 0 : -1;
}
function decode(at) {
  let ipa = "";
  for (let c = text.charCodeAt(at); c !== 32; c = text.charCodeAt(++at)) ipa += units[c - ${FIRST_CODE}];
  return ipa;
}
export const pronouncingTable = Object.freeze({
  get(word) {
    if (typeof word !== "string" || word.length === 0) return undefined;
    // lo and hi are always the starts of entries (or the end); each step narrows to one side of an entry.
    let lo = 0;
    let hi = text.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      const start = mid === 0 ? 0 : text.lastIndexOf(" ", mid - 1) + 1;
      const order = compare(word, start);
      if (order === 0) return decode(start + word.length + 1);
      if (order < 0) hi = start;
      else lo = text.indexOf(" ", start) + 1;
    }
    return undefined;
  },
});
`;
}
