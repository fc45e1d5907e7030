export {
  guessIpa,
  LETTER_RULES,
  loadPronouncingTable,
  lookupIpa,
  normalizeIpa,
  pronouncingTableLoaded,
  toIpa,
} from "./word";
export { tokenize, type WordToken } from "./tokenize";
