// Pronunciation of one word: the pronouncing table first, letter-to-sound rules otherwise.
import { packedPronouncingTable, type PronouncingTable } from "./tableBuild";

// The table is most of the page's data: it comes as a file of its own, so that the first frame
// needs none of it.
let table: PronouncingTable | undefined;
let loading: Promise<void> | undefined;

/** Fetches the pronouncing table once; every look-up awaits this before it asks for a word. */
export function loadPronouncingTable(): Promise<void> {
  loading ??= import("virtual:pronouncing-table").then(({ loadPackedTable }) => loadPackedTable()).then(
    (bytes) => {
      table = packedPronouncingTable(bytes);
    },
    (error: unknown) => {
      loading = undefined; // a later look-up tries again
      throw error;
    },
  );
  return loading;
}

export function pronouncingTableLoaded(): boolean {
  return table !== undefined;
}

/** Grapheme rules of the fallback, in match order: the first row that fits wins. */
export const LETTER_RULES: ReadonlyArray<readonly [grapheme: string, ipa: string]> = [
  ["tion", "ʃən"],
  ["sion", "ʒən"],
  ["ch", "tʃ"],
  ["sh", "ʃ"],
  ["th", "θ"],
  ["ph", "f"],
  ["ck", "k"],
  ["qu", "kw"],
  ["ee", "iː"],
  ["ea", "iː"],
  ["oo", "uː"],
  ["ou", "aʊ"],
  ["ow", "aʊ"],
  ["ai", "eɪ"],
  ["ay", "eɪ"],
  ["oa", "əʊ"],
  ["igh", "aɪ"],
  ["oy", "ɔɪ"],
  ["oi", "ɔɪ"],
  ["ar", "ɑː"],
  ["or", "ɔː"],
  ["er", "ə"],
  ["ir", "ɜː"],
  ["ur", "ɜː"],
  ["a", "æ"],
  ["e", "e"],
  ["i", "ɪ"],
  ["o", "ɒ"],
  ["u", "ʌ"],
  ["y", "i"],
  ["c", "k"],
  ["g", "ɡ"],
  ["j", "dʒ"],
  ["x", "ks"],
  ["r", "r"],
];

const NOT_WORD_CHAR = /[^a-z'.-]/g;
const NOT_LETTER_OR_APOSTROPHE = /[^a-z']/g;

/** Lower-cases and keeps only a to z, apostrophe, full stop and hyphen-minus. */
export function cleanWord(text: string): string {
  return text.toLowerCase().replace(NOT_WORD_CHAR, "");
}

function asText(word: unknown): string {
  return typeof word === "string" ? word : "";
}

// Cleaning drops every white-space character, so trimming first would change nothing.
export function lookupIpa(word?: string): string | undefined {
  return lookupClean(cleanWord(asText(word)));
}

function lookupClean(clean: string): string | undefined {
  if (clean === "") return undefined;
  // Guessing a word the table knows would show a wrong pronunciation as if it were right.
  if (!table) throw new Error("the pronouncing table is not loaded yet");
  const ipa = table.get(clean);
  return ipa === undefined ? undefined : "/" + ipa + "/";
}

// The rules by their first letter, each list in the rules' own order, so that the first rule that
// matches is still the one found.
const RULES_BY_FIRST = new Map<string, Array<readonly [string, string]>>();
for (const rule of LETTER_RULES) {
  const list = RULES_BY_FIRST.get(rule[0][0]);
  if (list) list.push(rule);
  else RULES_BY_FIRST.set(rule[0][0], [rule]);
}

export function guessIpa(word?: string): string {
  const letters = asText(word).toLowerCase().replace(NOT_LETTER_OR_APOSTROPHE, "");
  if (letters === "") return "/…/";
  let out = "";
  let i = 0;
  next: while (i < letters.length) {
    for (const [grapheme, ipa] of RULES_BY_FIRST.get(letters[i]) ?? []) {
      if (letters.startsWith(grapheme, i)) {
        out += ipa;
        i += grapheme.length;
        continue next;
      }
    }
    out += letters[i];
    i += 1;
  }
  return "/" + out + "/";
}

export function normalizeIpa(ipa: string): string {
  return ipa.replaceAll("ɹ", "r");
}

export function toIpa(word?: string): string {
  return normalizeIpa(lookupIpa(word) ?? guessIpa(word));
}

/** `toIpa` for a word that is already clean (cleaning is idempotent, so the result is the same). */
export function toIpaClean(clean: string): string {
  return normalizeIpa(lookupClean(clean) ?? guessIpa(clean));
}
