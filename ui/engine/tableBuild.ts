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
 * ES module source exporting `pronouncingTable`. Headwords travel in one blank-separated string and
 * their pronunciation codes, in the same order, in another. On the first look-up an open-addressing
 * hash index over the headwords' offsets is built (some 25 ms in the web view), so loading the page costs no
 * more than reading two string literals and the table never holds one string per entry. Only exact
 * headwords answer: "constructor" or "__proto__" find nothing.
 */
export function pronouncingTableModule(entries: ReadonlyArray<readonly [string, string]>): string {
  if (FIRST_CODE + UNITS.length > "\\".charCodeAt(0)) throw new Error("too many IPA symbols");
  const words = entries.map(([word]) => {
    if (word === "" || word.includes(" ")) throw new Error(`cannot pack headword "${word}"`);
    return word;
  });
  const codes = entries.map(([, ipa]) => encode(ipa)).join(" ") + " ";
  let slots = 1;
  while (slots < words.length * 2) slots *= 2;
  return `const words = ${JSON.stringify(words.join(" ") + " ")};
const codes = ${JSON.stringify(codes)};
const units = ${JSON.stringify(UNITS)};
const count = ${words.length};
const mask = ${slots - 1};
let slotWord, slotCode;
function hashAt(text, at, end) {
  let h = 0x811c9dc5;
  for (; at < end; at++) h = Math.imul(h ^ text.charCodeAt(at), 0x01000193);
  return h >>> 0;
}
function index() {
  // Offsets are stored plus one, so that zero marks a free slot.
  slotWord = new Uint32Array(mask + 1);
  slotCode = new Uint32Array(mask + 1);
  for (let i = 0, w = 0, c = 0; i < count; i++) {
    const end = words.indexOf(" ", w);
    let slot = hashAt(words, w, end) & mask;
    while (slotWord[slot] !== 0) slot = (slot + 1) & mask;
    slotWord[slot] = w + 1;
    slotCode[slot] = c + 1;
    w = end + 1;
    c = codes.indexOf(" ", c) + 1;
  }
}
function matches(word, at) {
  // A blank in the key would match the separator and run on into the next headword.
  for (let i = 0; i < word.length; i++, at++) {
    const c = word.charCodeAt(i);
    if (c === 32 || words.charCodeAt(at) !== c) return false;
  }
  return words.charCodeAt(at) === 32;
}
function decode(at) {
  let ipa = "";
  for (let c = codes.charCodeAt(at); c !== 32; c = codes.charCodeAt(++at)) ipa += units[c - ${FIRST_CODE}];
  return ipa;
}
export const pronouncingTable = Object.freeze({
  get(word) {
    if (typeof word !== "string" || word.length === 0) return undefined;
    if (!slotWord) index();
    for (let slot = hashAt(word, 0, word.length) & mask; slotWord[slot] !== 0; slot = (slot + 1) & mask) {
      if (matches(word, slotWord[slot] - 1)) return decode(slotCode[slot] - 1);
    }
    return undefined;
  },
});
`;
}
