// Splits text into the word tokens that the pop-up annotates.
import { cleanWord, toIpaClean } from "./word";

export interface WordToken {
  /** The run exactly as the text holds it; never empty. */
  raw: string;
  /** `raw` lower-cased, keeping only a to z, apostrophe, full stop and hyphen-minus. */
  clean: string;
  /** Pronunciation between slashes; absent when `clean` is empty. */
  phonetic?: string;
}

const OTHER = 0;
const CJK = 1;
const WHITE = 2;

// Fixed code-point ranges rather than \s or \p{…}, so the split never moves with the engine's
// Unicode version. UTF-16 code units suffice: no range reaches the surrogates.
function kind(c: number): number {
  if (c <= 0x20) return c === 0x20 || (c >= 0x09 && c <= 0x0d) ? WHITE : OTHER;
  if (c < 0xa0) return OTHER;
  if (c >= 0x4e00 && c <= 0x9fff) return CJK;
  if (c >= 0x3040 && c <= 0x30ff) return CJK;
  if (c >= 0xac00 && c <= 0xd7af) return CJK;
  if (
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000 ||
    c === 0xfeff
  ) {
    return WHITE;
  }
  return OTHER;
}

function token(raw: string): WordToken {
  const clean = cleanWord(raw);
  return clean === "" ? { raw, clean } : { raw, clean, phonetic: toIpaClean(clean) };
}

/** White-space-separated pieces, each cut into runs of CJK and of other characters, in order. */
export function tokenize(text: string): WordToken[] {
  const tokens: WordToken[] = [];
  let start = 0;
  let runKind = WHITE;
  for (let i = 0; i < text.length; i++) {
    const k = kind(text.charCodeAt(i));
    if (k === runKind) continue;
    if (runKind !== WHITE) tokens.push(token(text.slice(start, i)));
    start = i;
    runKind = k;
  }
  if (runKind !== WHITE) tokens.push(token(text.slice(start)));
  return tokens;
}
