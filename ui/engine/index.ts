export { guessIpa, LETTER_RULES, lookupIpa, normalizeIpa, toIpa } from "./word";
export { tokenize, type WordToken } from "./tokenize";
