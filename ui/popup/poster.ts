// The shareable picture card of a look-up: laid out on a measuring context, drawn at twice its
// size, saved as PNG into Downloads, revealed there and put on the clipboard.
import type { WordToken } from "../engine/tokenize";
import { bytesToBase64 } from "../host/http";
import { joinPath, resolveDownloadDir, revealItemInDir, writeDownloadFile } from "../host/services";
import type { LookupResult } from "../lookup/lookup";

export interface PosterResult {
  /** The PNG was written into the Downloads folder. */
  saved: boolean;
  /** The PNG was put on the clipboard. */
  copied: boolean;
}

export const POSTER_WIDTH = 380;
export const POSTER_MARGIN = 24;
export const POSTER_CONTENT_WIDTH = POSTER_WIDTH - 2 * POSTER_MARGIN;
export const POSTER_SCALE = 2;
export const POSTER_MAX_WORDS = 45;
const HEADER_HEIGHT = 64;
const WORD_GAP = 12;
const ROW_HEIGHT = 46;
const LINE_HEIGHT = 22;

const FONT_WORD = "600 16px -apple-system, sans-serif";
const FONT_IPA = "12px -apple-system, sans-serif";
const FONT_BRAND = "800 16px -apple-system, sans-serif";
const FONT_SUBTITLE = "600 11px -apple-system, sans-serif";
const FONT_ELLIPSIS = "16px -apple-system, sans-serif";
// The canvas draws without a language, so a generic face may take Japanese glyph forms for Chinese:
// the Chinese texts name Simplified-Chinese faces before it.
export const CHINESE_FACES = "-apple-system, 'PingFang SC', 'Microsoft YaHei', 'Noto Sans CJK SC', 'Source Han Sans SC', sans-serif";
const FONT_TRANSLATION = `14px ${CHINESE_FACES}`;
const FONT_FOOTER = `11px ${CHINESE_FACES}`;

const INK = "#1c1c1e";
const ACCENT = "#f2682c";
const MUTED = "#8e8e93";
const DIVIDER = "#e5e5ea";
const FOOTER_INK = "#c7c7cc";

const BRAND = "ZAVRI";
const SUBTITLE = "· PHONETICS";
const FOOTER = "用 ZAVRI 划词注音 · zavri";

/** The part of a 2-D context that measuring needs. */
export type MeasureContext = Pick<CanvasRenderingContext2D, "font" | "measureText">;

/** Greedy wrap, code point by code point, with no regard for word boundaries. */
export function wrapByWidth(ctx: MeasureContext, text: string, width: number): string[] {
  const lines: string[] = [];
  let line = "";
  for (const ch of text) {
    if (line !== "" && ctx.measureText(line + ch).width > width) {
      lines.push(line);
      line = ch;
    } else {
      line += ch;
    }
  }
  if (line !== "") lines.push(line);
  return lines;
}

export interface PosterSlot {
  token: WordToken;
  x: number;
  /** Top of the slot's row; the pronunciation sits at y + 12, the word at y + 34. */
  y: number;
  w: number;
  rawWidth: number;
  ipaWidth: number;
}

export interface PosterLayout {
  slots: PosterSlot[];
  /** More tokens were given than are drawn. */
  truncated: boolean;
  subtitleX: number;
  /** Bottom edge of the words; also the divider's y when there are translation lines. */
  wordsBottom: number;
  lines: string[];
  height: number;
}

function width(ctx: MeasureContext, font: string, text: string): number {
  ctx.font = font;
  return ctx.measureText(text).width;
}

export function layoutPoster(ctx: MeasureContext, result: Pick<LookupResult, "words" | "translation">): PosterLayout {
  const tokens = result.words.slice(0, POSTER_MAX_WORDS);
  const slots: PosterSlot[] = [];
  const right = POSTER_MARGIN + POSTER_CONTENT_WIDTH;
  let x = POSTER_MARGIN;
  let y = HEADER_HEIGHT + POSTER_MARGIN;
  for (const token of tokens) {
    const rawWidth = width(ctx, FONT_WORD, token.raw);
    const ipaWidth = token.phonetic ? width(ctx, FONT_IPA, token.phonetic) : 0;
    const w = Math.max(rawWidth, ipaWidth);
    if (x + w > right && x > POSTER_MARGIN) {
      x = POSTER_MARGIN;
      y += ROW_HEIGHT;
    }
    slots.push({ token, x, y, w, rawWidth, ipaWidth });
    x += w + WORD_GAP;
  }

  let wordsBottom = y + ROW_HEIGHT;
  let lines: string[] = [];
  if (result.translation) {
    wordsBottom += 10;
    ctx.font = FONT_TRANSLATION;
    lines = wrapByWidth(ctx, result.translation, POSTER_CONTENT_WIDTH);
  }
  const block = lines.length > 0 ? 14 + LINE_HEIGHT * lines.length : 0;
  return {
    slots,
    truncated: result.words.length > POSTER_MAX_WORDS,
    subtitleX: POSTER_MARGIN + width(ctx, FONT_SUBTITLE, BRAND + " ") + 40,
    wordsBottom,
    lines,
    height: wordsBottom + block + 24 + POSTER_MARGIN,
  };
}

/** The part of a 2-D context that drawing needs, in CSS pixels. */
export type DrawContext = Pick<
  CanvasRenderingContext2D,
  | "font"
  | "fillStyle"
  | "strokeStyle"
  | "textAlign"
  | "textBaseline"
  | "fillRect"
  | "fillText"
  | "createLinearGradient"
  | "beginPath"
  | "moveTo"
  | "lineTo"
  | "stroke"
>;

function text(ctx: DrawContext, font: string, color: string, s: string, x: number, y: number): void {
  ctx.font = font;
  ctx.fillStyle = color;
  ctx.fillText(s, x, y);
}

export function drawPoster(ctx: DrawContext, layout: PosterLayout): void {
  const H = layout.height;
  ctx.textAlign = "left";
  ctx.textBaseline = "alphabetic";

  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, POSTER_WIDTH, H);
  const band = ctx.createLinearGradient(0, 0, POSTER_WIDTH, HEADER_HEIGHT);
  band.addColorStop(0, "#FF9A5A");
  band.addColorStop(1, "#F2682C");
  ctx.fillStyle = band;
  ctx.fillRect(0, 0, POSTER_WIDTH, HEADER_HEIGHT);

  text(ctx, FONT_BRAND, "#ffffff", BRAND, POSTER_MARGIN, 40);
  text(ctx, FONT_SUBTITLE, "rgba(255,255,255,0.85)", SUBTITLE, layout.subtitleX, 40);

  for (const s of layout.slots) {
    if (s.token.phonetic) text(ctx, FONT_IPA, ACCENT, s.token.phonetic, s.x + (s.w - s.ipaWidth) / 2, s.y + 12);
    text(ctx, FONT_WORD, INK, s.token.raw, s.x + (s.w - s.rawWidth) / 2, s.y + 34);
  }
  const last = layout.slots[layout.slots.length - 1];
  if (layout.truncated && last) text(ctx, FONT_ELLIPSIS, MUTED, "…", last.x + last.w + WORD_GAP, last.y + 34);

  if (layout.lines.length > 0) {
    const b = layout.wordsBottom;
    ctx.strokeStyle = DIVIDER;
    ctx.beginPath();
    ctx.moveTo(POSTER_MARGIN, b);
    ctx.lineTo(POSTER_MARGIN + POSTER_CONTENT_WIDTH, b);
    ctx.stroke();
    layout.lines.forEach((line, i) => text(ctx, FONT_TRANSLATION, MUTED, line, POSTER_MARGIN, b + 26 + LINE_HEIGHT * i));
  }

  text(ctx, FONT_FOOTER, FOOTER_INK, FOOTER, POSTER_MARGIN, H - 20);
}

export function posterFileName(nowMs: number): string {
  return `ZAVRI-${nowMs}.png`;
}

/** Saves the PNG into Downloads and reveals it, then puts it on the clipboard; failures only clear a flag. */
export async function deliverPoster(png: Blob | null, nowMs: number = Date.now()): Promise<PosterResult> {
  const out: PosterResult = { saved: false, copied: false };
  if (!png || png.size === 0) return out;

  const name = posterFileName(nowMs);
  try {
    await writeDownloadFile(name, bytesToBase64(new Uint8Array(await png.arrayBuffer())));
    out.saved = true;
  } catch {
    // Outside the permitted folder, disk full, …: the clipboard is still worth a try.
  }
  if (out.saved) {
    try {
      await revealItemInDir(await joinPath([await resolveDownloadDir(), name]));
    } catch {
      // The file is saved; not showing it is no failure.
    }
  }

  try {
    await navigator.clipboard.write([new ClipboardItem({ "image/png": png })]);
    out.copied = true;
  } catch {
    // No image clipboard in this web view.
  }
  return out;
}

function context2d(canvas: HTMLCanvasElement): CanvasRenderingContext2D {
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no 2-D canvas");
  return ctx;
}

/** Draws, saves and copies the poster of a look-up. Rejects only when the web view has no 2-D canvas. */
export async function renderPoster(result: LookupResult): Promise<PosterResult> {
  // The height follows from the rows and lines, so measure before making the drawing canvas.
  const layout = layoutPoster(context2d(document.createElement("canvas")), result);

  const canvas = document.createElement("canvas");
  canvas.width = POSTER_WIDTH * POSTER_SCALE;
  canvas.height = layout.height * POSTER_SCALE;
  const ctx = context2d(canvas);
  ctx.scale(POSTER_SCALE, POSTER_SCALE);
  drawPoster(ctx, layout);

  const png = await new Promise<Blob | null>((resolve) => {
    try {
      canvas.toBlob(resolve, "image/png");
    } catch {
      resolve(null);
    }
  });
  return deliverPoster(png);
}
