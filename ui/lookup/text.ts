// Character tests on UTF-16 code units: no range reaches the surrogates, so characters
// above U+FFFF never match.
const NEEDS_TRANSLATION =
  /[\u00C0-\u024F\u1E00-\u1EFF\u3040-\u30FF\u3400-\u9FFF\uAC00-\uD7AF\u0400-\u04FF\u0600-\u06FF\u0E00-\u0E7F]/;
const CJK = /[\u3040-\u30FF\u3400-\u9FFF\uAC00-\uD7AF]/;

/** Accented Latin, CJK, Hangul, Cyrillic, Arabic or Thai: text to be put into English first. */
export function needsTranslation(text: string): boolean {
  return NEEDS_TRANSLATION.test(text);
}

/** Kana, ideographs from Extension A on, or Hangul syllables. */
export function hasCjk(text: string): boolean {
  return CJK.test(text);
}

const WHITE = "\\t\\n\\v\\f\\r \\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000\\uFEFF";
const EDGE_WHITE = new RegExp(`^[${WHITE}]+|[${WHITE}]+$`, "g");

/** Trims the page's white-space set at both ends. */
export function trimWhite(text: string): string {
  return text.replace(EDGE_WHITE, "");
}

const WHITE_RUN = new RegExp(`[${WHITE}]+`);

/** The pieces of text between runs of the page's white space, empty pieces dropped. */
export function splitWhite(text: string): string[] {
  return text.split(WHITE_RUN).filter((piece) => piece !== "");
}
