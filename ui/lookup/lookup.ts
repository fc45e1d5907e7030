import { loadPronouncingTable, tokenize, type WordToken } from "../engine";
import { needsTranslation, trimWhite } from "./text";
import { translateToChinese, translateToEnglish } from "./translate";

export interface LookupResult {
  /** The input, trimmed. */
  sourceText: string;
  /** The text whose words are shown: the English translation when one replaced the input. */
  englishText: string;
  /** The input, present only when an English translation replaced it. */
  translatedFrom?: string;
  words: WordToken[];
  /** Simplified Chinese as the function answered it (possibly ""); absent when none came back. */
  translation?: string;
}

/** Runs one look-up; its requests go one after another and it never fails. */
export async function lookupText(text?: string | null): Promise<LookupResult> {
  const sourceText = trimWhite(text ?? "");
  let englishText = sourceText;
  let translatedFrom: string | undefined;

  if (needsTranslation(sourceText)) {
    const english = trimWhite((await translateToEnglish(sourceText)) ?? "");
    if (english) {
      englishText = english;
      translatedFrom = sourceText;
    }
  }

  // Loaded right after the first frame; a look-up that comes sooner waits for it here.
  await loadPronouncingTable();
  const words = tokenize(englishText);
  const translation = await translateToChinese(englishText);

  const result: LookupResult = { sourceText, englishText, words };
  if (translatedFrom !== undefined) result.translatedFrom = translatedFrom;
  if (translation !== undefined) result.translation = translation;
  return result;
}
