// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const calls: [string, Record<string, unknown>][] = [];
let failing = new Set<string>();

vi.mock("../host/core", () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (failing.has(cmd)) throw `${cmd} failed`;
    if (cmd === "plugin:path|resolve_directory") return "/home/u/Downloads";
    if (cmd === "plugin:path|join") return (args.paths as string[]).join("/");
    return null;
  }),
}));

import type { WordToken } from "../engine/tokenize";
import {
  deliverPoster,
  drawPoster,
  layoutPoster,
  posterFileName,
  renderPoster,
  wrapByWidth,
  type DrawContext,
  type MeasureContext,
} from "./poster";

// Every character is half the font size wide: 8 px in the word font, 6 in the pronunciation
// font, 7 in the translation font.
function measurer(): MeasureContext {
  return {
    font: "10px sans-serif",
    measureText(text: string) {
      const px = Number(/(\d+)px/.exec(this.font)![1]);
      return { width: [...text].length * (px / 2) } as TextMetrics;
    },
  };
}

type Op = { op: string; args: unknown[]; font?: string; style?: unknown };
function recorder(): DrawContext & { ops: Op[] } {
  const ops: Op[] = [];
  const ctx = {
    ops,
    font: "",
    fillStyle: "" as unknown,
    strokeStyle: "" as unknown,
    textAlign: "start",
    textBaseline: "top",
    fillText: (...args: unknown[]) => ops.push({ op: "fillText", args, font: ctx.font, style: ctx.fillStyle }),
    fillRect: (...args: unknown[]) => ops.push({ op: "fillRect", args, style: ctx.fillStyle }),
    moveTo: (...args: unknown[]) => ops.push({ op: "moveTo", args }),
    lineTo: (...args: unknown[]) => ops.push({ op: "lineTo", args }),
    stroke: () => ops.push({ op: "stroke", args: [], style: ctx.strokeStyle }),
    beginPath: () => {},
    scale: (...args: unknown[]) => ops.push({ op: "scale", args }),
    createLinearGradient: (...args: unknown[]) => ({ args, stops: [] as unknown[], addColorStop(...s: unknown[]) { this.stops.push(s); } }),
  };
  return ctx as unknown as DrawContext & { ops: Op[] };
}

const tok = (raw: string, phonetic?: string): WordToken =>
  phonetic ? { raw, clean: raw.toLowerCase(), phonetic } : { raw, clean: "" };
const texts = (ops: Op[]) => ops.filter((o) => o.op === "fillText").map((o) => [o.args[0], o.args[1], o.args[2]]);

describe("wrapByWidth", () => {
  const ctx = measurer();
  ctx.font = "16px x"; // 8 px a character
  it.each([
    ["abcdef", 20, ["ab", "cd", "ef"]],
    ["abc", 5, ["a", "b", "c"]],
    ["a\nb", 100, ["a\nb"]],
    ["你好世界", 16, ["你好", "世界"]],
    ["", 100, []],
  ])("%j at %d", (text, width, lines) => {
    expect(wrapByWidth(ctx, text, width)).toEqual(lines);
  });
});

describe("layout and drawing", () => {
  it("one row without translation: 380 × 182, footer 28 below the words", () => {
    const layout = layoutPoster(measurer(), { words: [tok("Hello", "/həˈloʊ/"), tok("2024")] });
    // "Hello" 40 px, its pronunciation 48 px: the slot is 48 wide.
    expect(layout.slots.map(({ x, y, w }) => [x, y, w])).toEqual([[24, 88, 48], [84, 88, 32]]);
    expect(layout).toMatchObject({ wordsBottom: 134, lines: [], height: 182, truncated: false });

    const ctx = recorder();
    drawPoster(ctx, layout);
    expect(texts(ctx.ops)).toEqual([
      ["ZAVRI", 24, 40],
      ["· PHONETICS", 24 + 6 * 5.5 + 40, 40],
      ["/həˈloʊ/", 24, 100],
      ["Hello", 28, 122],
      ["2024", 84, 122],
      ["用 ZAVRI 划词注音 · zavri", 24, 162],
    ]);
    expect(ctx.ops.some((o) => o.op === "stroke")).toBe(false);
    expect(ctx.ops.filter((o) => o.op === "fillRect").map((o) => o.args)).toEqual([[0, 0, 380, 182], [0, 0, 380, 64]]);
  });

  it("a translation of two lines: divider 144, lines 170 and 192, footer 230, height 250", () => {
    const translation = "译".repeat(47) + "文字";
    const layout = layoutPoster(measurer(), { words: [tok("hi", "/haɪ/")], translation });
    expect(layout.lines).toEqual(["译".repeat(47), "文字"]);
    expect(layout.height).toBe(250);

    const ctx = recorder();
    drawPoster(ctx, layout);
    const line = ctx.ops.filter((o) => ["moveTo", "lineTo", "stroke"].includes(o.op));
    expect(line.map((o) => o.args)).toEqual([[24, 144], [356, 144], []]);
    expect(line[2].style).toBe("#e5e5ea");
    expect(texts(ctx.ops).slice(-3)).toEqual([
      ["译".repeat(47), 24, 170],
      ["文字", 24, 192],
      ["用 ZAVRI 划词注音 · zavri", 24, 230],
    ]);
  });

  it("draws its Chinese texts in Simplified-Chinese faces ahead of the generic one", () => {
    const ctx = recorder();
    drawPoster(ctx, layoutPoster(measurer(), { words: [tok("hi", "/haɪ/")], translation: "骨直今" }));
    const chinese = ctx.ops.filter((o) => o.op === "fillText" && /[\u4e00-\u9fff]/.test(String(o.args[0])));
    expect(chinese.map((o) => o.args[0])).toEqual(["骨直今", "用 ZAVRI 划词注音 · zavri"]);
    for (const { font } of chinese) {
      const faces = font!.split(/\d+px /)[1].split(",").map((f) => f.trim().replace(/^'(.*)'$/, "$1"));
      for (const sc of ["PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", "Source Han Sans SC"]) {
        expect(faces.indexOf(sc)).toBeGreaterThan(-1);
        expect(faces.indexOf(sc)).toBeLessThan(faces.indexOf("sans-serif"));
      }
    }
  });

  it("an empty translation draws no divider and no lines", () => {
    expect(layoutPoster(measurer(), { words: [], translation: "" })).toMatchObject({ wordsBottom: 134, height: 182 });
  });

  it("breaks rows by width and never splits a word", () => {
    const wide = tok("w".repeat(50)); // 400 px, wider than the content
    const layout = layoutPoster(measurer(), { words: [tok("a".repeat(21)), tok("b".repeat(21)), wide, tok("c")] });
    expect(layout.slots.map(({ x, y }) => [x, y])).toEqual([[24, 88], [24, 134], [24, 180], [24, 226]]);
    expect(layout.wordsBottom).toBe(272);
  });

  it.each([
    [45, false],
    [46, true],
  ])("%d tokens: ellipsis %s", (n, ellipsis) => {
    const words = Array.from({ length: n }, () => tok("ab", "/ab/"));
    const layout = layoutPoster(measurer(), { words });
    expect(layout.slots).toHaveLength(45);
    const ctx = recorder();
    drawPoster(ctx, layout);
    const dots = ctx.ops.filter((o) => o.op === "fillText" && o.args[0] === "…");
    const last = layout.slots[44];
    expect(dots.map((o) => [o.args[1], o.args[2], o.font, o.style])).toEqual(
      ellipsis ? [[last.x + last.w + 12, last.y + 34, "16px -apple-system, sans-serif", "#8e8e93"]] : [],
    );
  });
});

// jsdom's Blob lacks arrayBuffer(); the web view has it.
if (!Blob.prototype.arrayBuffer) {
  Blob.prototype.arrayBuffer = function (this: Blob) {
    return new Promise<ArrayBuffer>((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(r.result as ArrayBuffer);
      r.readAsArrayBuffer(this);
    });
  };
}

describe("delivery", () => {
  const png = () => new Blob([new Uint8Array([137, 80, 78, 71])], { type: "image/png" });
  let clipboardFails = false;
  const copied: unknown[] = [];

  beforeEach(() => {
    calls.length = 0;
    copied.length = 0;
    failing = new Set();
    clipboardFails = false;
    vi.stubGlobal(
      "ClipboardItem",
      class {
        constructor(public items: Record<string, Blob>) {}
      },
    );
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        write: async (items: unknown[]) => {
          if (clipboardFails) throw new Error("denied");
          copied.push(...items);
        },
      },
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  it("names the file ZAVRI-<ms>.png", () => {
    expect(posterFileName(1700000000123)).toBe("ZAVRI-1700000000123.png");
    expect(posterFileName(Date.now())).toMatch(/^ZAVRI-\d{13}\.png$/);
  });

  it("writes into Downloads, reveals the file and copies the image", async () => {
    const blob = png();
    expect(await deliverPoster(blob, 1700000000123)).toEqual({ saved: true, copied: true });
    expect(calls).toEqual([
      ["plugin:fs|write_file", { path: "ZAVRI-1700000000123.png", data: "iVBORw==", options: { baseDir: 7 } }],
      ["plugin:path|resolve_directory", { directory: 7 }],
      ["plugin:path|join", { paths: ["/home/u/Downloads", "ZAVRI-1700000000123.png"] }],
      ["plugin:opener|reveal_item_in_dir", { paths: ["/home/u/Downloads/ZAVRI-1700000000123.png"] }],
    ]);
    expect(copied).toEqual([{ items: { "image/png": blob } }]);
  });

  it.each([
    ["plugin:fs|write_file", false, { saved: false, copied: true }, 1],
    ["plugin:path|join", false, { saved: true, copied: true }, 3],
    ["plugin:opener|reveal_item_in_dir", false, { saved: true, copied: true }, 4],
    ["", true, { saved: true, copied: false }, 4],
  ])("when %s fails (clipboard failing: %s)", async (cmd, clip, want, hostCalls) => {
    failing = new Set([cmd]);
    clipboardFails = clip;
    expect(await deliverPoster(png(), 1)).toEqual(want);
    expect(calls).toHaveLength(hostCalls);
  });

  it.each([[null], [new Blob([])]])("without PNG data does nothing", async (blob) => {
    expect(await deliverPoster(blob, 1)).toEqual({ saved: false, copied: false });
    expect(calls).toEqual([]);
    expect(copied).toEqual([]);
  });

  it("renders at twice the size and answers false twice when the canvas gives no PNG", async () => {
    const ctx = recorder();
    const measure = measurer();
    const sizes: number[][] = [];
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
      sizes.push([this.width, this.height]);
      return (sizes.length === 1 ? measure : ctx) as unknown as CanvasRenderingContext2D;
    });
    vi.spyOn(HTMLCanvasElement.prototype, "toBlob").mockImplementation((cb) => cb(null));
    const result = { sourceText: "Hello", englishText: "Hello", words: [tok("Hello", "/həˈloʊ/")] };
    expect(await renderPoster(result)).toEqual({ saved: false, copied: false });
    expect(sizes[1]).toEqual([760, 364]);
    expect(ctx.ops[0]).toEqual({ op: "scale", args: [2, 2] });
    expect(calls).toEqual([]);
    vi.restoreAllMocks();
  });

  it("fails without a 2-D canvas", async () => {
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    await expect(renderPoster({ sourceText: "", englishText: "", words: [] })).rejects.toThrow();
    vi.restoreAllMocks();
  });
});
