import { hostFetch } from "../host/http";
import { TRANSLATE_CONFIG } from "./config";
import { hasCjk, trimWhite } from "./text";

export const TARGET_ENGLISH = "English";
export const TARGET_ENGLISH_STRICT = "English (translate every word, leave no original characters)";
export const TARGET_CHINESE = "Simplified Chinese";

/** Today's date in UTC as YYYY-MM-DD. */
export function utcDate(now: Date = new Date()): string {
  return now.toISOString().slice(0, 10);
}

async function request(text: string, target: string): Promise<string | undefined> {
  const token = TRANSLATE_CONFIG.SUPABASE_ANON_KEY;
  const headers: [string, string][] = [["Content-Type", "application/json"]];
  if (token) headers.push(["Authorization", `Bearer ${token}`], ["apikey", token]);
  const body = JSON.stringify({ text, target, clientDate: utcDate() });

  const res = await hostFetch(TRANSLATE_CONFIG.TRANSLATE_ENDPOINT, { method: "POST", headers, body });
  if (res.status < 200 || res.status > 299) {
    // Unread, the answer's body would stay with the host.
    await res.cancel().catch(() => undefined);
    return undefined;
  }
  const answer: unknown = JSON.parse(await res.text());
  if (answer !== null && typeof answer === "object") {
    const translation = (answer as Record<string, unknown>).translation;
    if (typeof translation === "string") return translation;
  }
  return undefined;
}

/** Asks the hosted function for a translation; every failure gives undefined. */
export async function translateText(text: string, target: string): Promise<string | undefined> {
  try {
    return await request(text, target);
  } catch {
    // A failed pass only leaves its field at the fallback.
    return undefined;
  }
}

/** Translates into English, with a stricter second pass when CJK is left in the first answer. */
export async function translateToEnglish(text: string): Promise<string | undefined> {
  if (!trimWhite(text)) return undefined;
  const first = await translateText(text, TARGET_ENGLISH);
  if (first && hasCjk(first)) {
    const second = await translateText(text, TARGET_ENGLISH_STRICT);
    if (second && !hasCjk(second)) return second;
  }
  return first;
}

export async function translateToChinese(text: string): Promise<string | undefined> {
  if (!trimWhite(text)) return undefined;
  return translateText(text, TARGET_CHINESE);
}
