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

/** Headwords per block: each block starts with a whole headword, the others keep only what differs. */
const BLOCK = 16;
// The count of leading characters that a headword shares with the one before it is one ASCII character
// from "0" on, so at most MOST_SHARED of them.
const FIRST_SHARED = 48;
const MOST_SHARED = 0x7f - FIRST_SHARED;

function sharedLength(a: string, b: string): number {
  let n = 0;
  while (n < a.length && n < b.length && a[n] === b[n]) n++;
  if (n > MOST_SHARED) throw new Error(`cannot pack headword "${b}"`);
  return n;
}

/**
 * The table as the page loads it: every headword and its pronunciation codes in one ASCII text,
 * sorted by headword, in blocks of BLOCK entries. A block's first entry is "word!codes"; each later
 * one is the count of characters its headword shares with the one before (one character from "0" on),
 * the rest of the headword, "!" and the codes. Entries end with a blank, a block's last with a newline.
 * Only "a" to "z", "'", "." and "-" occur in headwords and only codes from "#" on in pronunciations,
 * so blank, newline and "!" separate them. Sorted words share much of their start: this keeps the
 * table more than a fifth smaller than whole headwords would.
 */
export function packPronouncingTable(entries: ReadonlyArray<readonly [string, string]>): string {
  if (FIRST_CODE + UNITS.length > "\\".charCodeAt(0)) throw new Error("too many IPA symbols");
  const rows = entries.map(([word, ipa]) => {
    if (word === "" || /[^\x21-\x7e]|!/.test(word)) throw new Error(`cannot pack headword "${word}"`);
    return [word, encode(ipa)] as const;
  });
  // Code-unit order, the order in which the search compares.
  rows.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  let out = "";
  rows.forEach(([word, codes], i) => {
    if (i % BLOCK === 0) {
      out += word;
    } else {
      const shared = sharedLength(rows[i - 1][0], word);
      out += String.fromCharCode(FIRST_SHARED + shared) + word.slice(shared);
    }
    out += "!" + codes + (i % BLOCK === BLOCK - 1 || i === rows.length - 1 ? "\n" : " ");
  });
  return out;
}

const NEWLINE = 10;
const BLANK = 32;
const BANG = 33;

export interface PronouncingTable {
  /** Headword (lower case) to IPA; answers only the packed headwords. */
  get(word: string): string | undefined;
}

/**
 * Reads a packed table kept as bytes: a look-up is a binary search over the blocks' first headwords,
 * then a walk through one block, so the table costs about one byte per character it holds and an
 * index of four bytes per block (neither strings per entry nor hash slots). Only exact headwords
 * answer: "constructor" or "__proto__" find nothing.
 */
export function packedPronouncingTable(bytes: Uint8Array): PronouncingTable {
  const starts: number[] = [];
  for (let at = 0; at < bytes.length; ) {
    starts.push(at);
    const end = bytes.indexOf(NEWLINE, at);
    if (end < 0) break;
    at = end + 1;
  }
  const blocks = Uint32Array.from(starts);

  // Compares word with the whole headword at at (which ends at "!"): negative when word sorts first.
  // A headword that ends sorts before any longer word, so a key that holds a separator matches nothing.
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
    for (let c = bytes[at]; c !== BLANK && c !== NEWLINE; c = bytes[++at]) ipa += UNITS[c - FIRST_CODE];
    return ipa;
  }
  // Walks the block that starts at at: matched counts the leading characters of word that the
  // headword before agrees with. A headword that shares more with the one before than word does
  // still sorts before word; one that shares less sorts after it, and so does everything after it.
  function find(word: string, at: number): string | undefined {
    let matched = 0;
    let shared = 0;
    for (;;) {
      if (shared === matched) {
        let c = bytes[at];
        while (c !== BANG && matched < word.length && word.charCodeAt(matched) === c) {
          matched++;
          c = bytes[++at];
        }
        if (c === BANG && matched === word.length) return decode(at + 1);
        // The headword sorts after word: so do the rest.
        if (c !== BANG && (matched === word.length || word.charCodeAt(matched) < c)) return undefined;
      } else if (shared < matched) {
        return undefined;
      }
      let c = bytes[at];
      while (c !== BLANK && c !== NEWLINE) c = bytes[++at];
      if (c === NEWLINE || at + 1 >= bytes.length) return undefined;
      at++;
      shared = bytes[at] - FIRST_SHARED;
      at++;
    }
  }
  return Object.freeze({
    get(word: string): string | undefined {
      if (typeof word !== "string" || word.length === 0) return undefined;
      // The last block whose first headword is not after word.
      let lo = 0;
      let hi = blocks.length;
      while (lo < hi) {
        const mid = (lo + hi) >>> 1;
        if (compare(word, blocks[mid]) < 0) hi = mid;
        else lo = mid + 1;
      }
      return lo === 0 ? undefined : find(word, blocks[lo - 1]);
    },
  });
}
