// Reading text aloud through the web view's speech synthesis.
//
// The web view synthesises a whole utterance in one go before it plays it, and the page answers
// nothing meanwhile: a long text spoken as one utterance holds the page for seconds. So a text is
// spoken as a queue of short utterances, each started when the one before has ended; no single
// synthesis step holds the page for long, and the first words start sooner.
import { splitWhite } from "../lookup/text";

export const SPEECH_LANG = "en-US";
export const SPEECH_RATE = 0.95;
/** Most words in one utterance; a sentence end closes an utterance earlier. */
export const CHUNK_WORDS = 20;
/** Most characters in one utterance, so that a run of text without white space is cut too. */
export const CHUNK_CHARS = 100;

// A word that ends a sentence or a clause: closing quotes and brackets may follow its mark.
const CLAUSE_END = /[.!?;:…。！？；：]["'”’)\]]*$/;

/** Cuts a piece longer than CHUNK_CHARS into parts of that many code points. */
function cutLong(piece: string): string[] {
  const chars = [...piece];
  if (chars.length <= CHUNK_CHARS) return [piece];
  const parts: string[] = [];
  for (let i = 0; i < chars.length; i += CHUNK_CHARS) parts.push(chars.slice(i, i + CHUNK_CHARS).join(""));
  return parts;
}

/** The utterances a text is spoken as: sentences, cut to at most CHUNK_WORDS words and CHUNK_CHARS characters. */
export function speechChunks(text: string): string[] {
  const chunks: string[] = [];
  let words: string[] = [];
  let length = 0;
  const close = () => {
    if (words.length > 0) chunks.push(words.join(" "));
    words = [];
    length = 0;
  };
  for (const piece of splitWhite(text).flatMap(cutLong)) {
    const size = [...piece].length;
    if (words.length > 0 && (words.length >= CHUNK_WORDS || length + 1 + size > CHUNK_CHARS)) close();
    words.push(piece);
    length += (length > 0 ? 1 : 0) + size;
    if (CLAUSE_END.test(piece)) close();
  }
  close();
  return chunks;
}

// Bumped by every speak: the queue of an older call stops at its next step.
let generation = 0;

/** Reads the text aloud in US English, cutting off whatever is being spoken. */
export function speak(text: string): void {
  const run = ++generation;
  const queue = speechChunks(text);
  const next = () => {
    if (run !== generation) return;
    const chunk = queue.shift();
    if (chunk === undefined) return;
    try {
      const u = new SpeechSynthesisUtterance(chunk);
      u.lang = SPEECH_LANG;
      u.rate = SPEECH_RATE;
      // The web view never ends an utterance that was spoken from inside the previous one's end
      // event (its speech stalls there for good), so the next one starts in a task of its own.
      u.onend = () => setTimeout(next, 0);
      // Cancelled from elsewhere, or the synthesiser failed: the rest would fare no better.
      u.onerror = () => {
        if (run === generation) generation++;
      };
      window.speechSynthesis.speak(u);
    } catch {
      // No speech synthesis in this web view.
    }
  };
  try {
    window.speechSynthesis.cancel();
  } catch {
    return;
  }
  next();
}
