// ARPAbet (with stress digits) to IPA, as the pronouncing table writes it.
// Runs at build time only; the page carries the converted table, not this code.

/** Vowel: [stressed (1 or 2), unstressed (0)]. Only AH and ER reduce when unstressed. */
export const VOWELS: Readonly<Record<string, readonly [string, string]>> = {
  AA: ["ɑː", "ɑː"],
  AE: ["æ", "æ"],
  AH: ["ʌ", "ə"],
  AO: ["ɔː", "ɔː"],
  AW: ["aʊ", "aʊ"],
  AY: ["aɪ", "aɪ"],
  EH: ["e", "e"],
  ER: ["ɜːr", "ər"],
  EY: ["eɪ", "eɪ"],
  IH: ["ɪ", "ɪ"],
  IY: ["iː", "iː"],
  OW: ["oʊ", "oʊ"],
  OY: ["ɔɪ", "ɔɪ"],
  UH: ["ʊ", "ʊ"],
  UW: ["uː", "uː"],
};

export const CONSONANTS: Readonly<Record<string, string>> = {
  B: "b",
  CH: "tʃ",
  D: "d",
  DH: "ð",
  F: "f",
  G: "ɡ",
  HH: "h",
  JH: "dʒ",
  K: "k",
  L: "l",
  M: "m",
  N: "n",
  NG: "ŋ",
  P: "p",
  R: "r",
  S: "s",
  SH: "ʃ",
  T: "t",
  TH: "θ",
  V: "v",
  W: "w",
  Y: "j",
  Z: "z",
  ZH: "ʒ",
};

export const PRIMARY = "ˈ";
export const SECONDARY = "ˌ";

// Onsets are sequences of consonant phonemes, written here as their IPA joined by blanks,
// so that CH ("tʃ") and T SH ("t ʃ") stay apart.
const ONSET_LIST = [
  // every single consonant but ŋ
  "b", "d", "dʒ", "f", "ɡ", "h", "j", "k", "l", "m", "n", "p", "r", "s", "ʃ", "t", "tʃ", "θ", "ð",
  "v", "w", "z", "ʒ",
  "b j", "b l", "b r", "d j", "d r", "d w", "f j", "f l", "f r", "ɡ j", "ɡ l", "ɡ r", "ɡ w", "h j",
  "k j", "k l", "k r", "k w", "l j", "m j", "n j", "p j", "p l", "p r", "s f", "s j", "s k", "s l",
  "s m", "s n", "s p", "s t", "s w", "t j", "t r", "t w", "v j", "v r", "z j", "ʃ r", "θ j", "θ r",
  "θ w",
  "s k j", "s k r", "s k w", "s m j", "s p j", "s p l", "s p r", "s t r",
];
const LEGAL_ONSETS: ReadonlySet<string> = new Set(ONSET_LIST);

/** Whether the consonant phonemes (IPA, in order) may begin a syllable. */
export function isLegalOnset(consonants: readonly string[]): boolean {
  return consonants.length === 0 || LEGAL_ONSETS.has(consonants.join(" "));
}

/**
 * Converts one pronunciation ("K IH1 CH AH0 N") into IPA with stress marks ("ˈkɪtʃən").
 * Throws on a phoneme outside the tables, so a malformed dictionary line fails the build.
 */
export function arpabetToIpa(phonemes: string): string {
  const out: string[] = [];
  // IPA of the consonants since the last vowel; they are also the tail of `out`.
  let run: string[] = [];
  let seenVowel = false;
  for (const phoneme of phonemes.trim().split(/\s+/)) {
    if (phoneme === "") continue;
    if (Object.hasOwn(CONSONANTS, phoneme)) {
      run.push(CONSONANTS[phoneme]);
      out.push(CONSONANTS[phoneme]);
      continue;
    }
    const match = /^([A-Z]{2})([012])$/.exec(phoneme);
    if (!match || !Object.hasOwn(VOWELS, match[1])) {
      throw new Error(`unknown phoneme "${phoneme}" in "${phonemes}"`);
    }
    const [stressed, unstressed] = VOWELS[match[1]];
    const stress = match[2];
    if (stress !== "0") {
      const mark = stress === "1" ? PRIMARY : SECONDARY;
      if (!seenVowel) {
        out.unshift(mark);
      } else {
        let tail = 0;
        for (let n = Math.min(run.length, 3); n > 0; n--) {
          if (isLegalOnset(run.slice(run.length - n))) {
            tail = n;
            break;
          }
        }
        out.splice(out.length - tail, 0, mark);
      }
    }
    out.push(stress === "0" ? unstressed : stressed);
    seenVowel = true;
    run = [];
  }
  return out.join("");
}

/** A table key: a letter a to z, then only a to z, apostrophe, full stop and hyphen-minus. */
export const HEADWORD = /^[a-z][a-z'.-]*$/;
