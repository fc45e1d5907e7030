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
 * ES module source exporting `pronouncingTable`, a look-up-only view of a Map built once at load.
 * Headwords travel as one blank-separated string; the Map holds each headword's offset into the
 * packed, blank-terminated pronunciation codes. A Map answers no inherited key such as "constructor".
 */
export function pronouncingTableModule(entries: ReadonlyArray<readonly [string, string]>): string {
  if (FIRST_CODE + UNITS.length > "\\".charCodeAt(0)) throw new Error("too many IPA symbols");
  const words = entries.map(([word]) => {
    if (word === "" || word.includes(" ")) throw new Error(`cannot pack headword "${word}"`);
    return word;
  });
  const codes = entries.map(([, ipa]) => encode(ipa) + " ").join("");
  return `const words = ${JSON.stringify(words.join(" "))}.split(" ");
const codes = ${JSON.stringify(codes)};
const units = ${JSON.stringify(UNITS)};
const table = new Map();
for (let i = 0, at = 0; i < words.length; i++) {
  table.set(words[i], at);
  at = codes.indexOf(" ", at) + 1;
}
function decode(at) {
  let ipa = "";
  for (let c = codes.charCodeAt(at); c !== 32; c = codes.charCodeAt(++at)) ipa += units[c - ${FIRST_CODE}];
  return ipa;
}
export const pronouncingTable = Object.freeze({
  get(word) {
    const at = table.get(word);
    return at === undefined ? undefined : decode(at);
  },
});
`;
}
