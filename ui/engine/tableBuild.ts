// The pronouncing table: generated from the dictionary when the page is built, read by the page.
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

// The page gets pronunciations with one ASCII character per IPA symbol, so that the table is one
// byte per character in the web view; values are decoded only when looked up.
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
 * The table as the page loads it: every headword and its pronunciation codes in one ASCII text
 * ("word!codes word!codes "), sorted by headword. Only "a" to "z", "'", "." and "-" occur in
 * headwords and only codes from "#" on in pronunciations, so blank and "!" separate them.
 */
export function packPronouncingTable(entries: ReadonlyArray<readonly [string, string]>): string {
  if (FIRST_CODE + UNITS.length > "\\".charCodeAt(0)) throw new Error("too many IPA symbols");
  const rows = entries.map(([word, ipa]) => {
    if (word === "" || /[^\x21-\x7e]|!/.test(word)) throw new Error(`cannot pack headword "${word}"`);
    return [word, encode(ipa)] as const;
  });
  // Code-unit order, the order in which the search compares.
  rows.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return rows.map(([word, codes]) => word + "!" + codes + " ").join("");
}

const BLANK = 32;
const BANG = 33;

export interface PronouncingTable {
  /** Headword (lower case) to IPA; answers only the packed headwords. */
  get(word: string): string | undefined;
}

/**
 * Reads a packed table kept as bytes: a look-up is a binary search over them, so the table costs one
 * byte per character and no index (neither strings per entry nor hash slots). Only exact headwords
 * answer: "constructor" or "__proto__" find nothing.
 */
export function packedPronouncingTable(bytes: Uint8Array): PronouncingTable {
  // Compares word with the headword at at (which ends at "!"): negative when word sorts first. A
  // headword that ends sorts before any longer word, so a key that holds a separator matches nothing.
  function compare(word: string, at: number): number {
    for (let i = 0; i < word.length; i++, at++) {
      const c = bytes[at];
      if (c === BANG) return 1;
      const d = word.charCodeAt(i) - c;
      if (d !== 0) return d;
    }
    return bytes[at] === BANG ? 0 : -1;
  }
  function decode(at: number): string {
    let ipa = "";
    for (let c = bytes[at]; c !== BLANK; c = bytes[++at]) ipa += UNITS[c - FIRST_CODE];
    return ipa;
  }
  return Object.freeze({
    get(word: string): string | undefined {
      if (typeof word !== "string" || word.length === 0) return undefined;
      // lo and hi are always starts of entries (or the end); each step drops one side of an entry.
      let lo = 0;
      let hi = bytes.length;
      while (lo < hi) {
        const mid = (lo + hi) >>> 1;
        const start = mid === 0 ? 0 : bytes.lastIndexOf(BLANK, mid - 1) + 1;
        const order = compare(word, start);
        if (order === 0) return decode(start + word.length + 1);
        if (order < 0) hi = start;
        else lo = bytes.indexOf(BLANK, start) + 1;
      }
      return undefined;
    },
  });
}
