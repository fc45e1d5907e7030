export { TRANSLATE_CONFIG, type TranslateConfig } from "./config";
export { hasCjk, needsTranslation, trimWhite } from "./text";
export { translateText, translateToChinese, translateToEnglish } from "./translate";
export { lookupText, type LookupResult } from "./lookup";
