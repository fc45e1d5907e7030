// Pronunciation engine figures: table and page file sizes, table load time, tokenize throughput.
// Run after `npx vite build`:  node bench/engine.mjs
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";
import { build } from "esbuild";
import { dictionary } from "cmu-pronouncing-dictionary";

const repo = fileURLToPath(new URL("..", import.meta.url));
const LOAD_RUNS = 9;
const TOKENIZE_RUNS = 31;
const TOKENIZE_WARMUP = 30;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
const brotli = (buf) =>
  brotliCompressSync(buf, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_LGWIN]: 24,
      [constants.BROTLI_PARAM_SIZE_HINT]: buf.length,
    },
  }).length;

async function bundle(entry, plugins = [], minify = false) {
  const out = await build({
    entryPoints: [join(repo, entry)],
    bundle: true,
    format: "esm",
    platform: "neutral",
    external: ["node:fs"],
    target: "es2022",
    charset: "utf8",
    minify,
    write: false,
    logLevel: "silent",
    plugins,
  });
  return out.outputFiles[0].text;
}

const tmp = mkdtempSync(join(tmpdir(), "engine-bench-"));
try {
  // The generator, exactly as the build plugin runs it.
  const generatorFile = join(tmp, "generator.mjs");
  writeFileSync(generatorFile, await bundle("ui/engine/tableBuild.ts"));
  const { generatePronouncingTable, packPronouncingTable } = await import(pathToFileURL(generatorFile).href);
  const entries = generatePronouncingTable(dictionary);
  const packed = Buffer.from(packPronouncingTable(entries), "latin1");
  console.log(`table entries generated: ${entries.length}`);
  console.log(`table file: ${kib(packed.length)} raw, ${kib(brotli(packed))} brotli`);

  // Page files as built.
  const assets = join(repo, "dist", "assets");
  for (const f of readdirSync(assets).filter((f) => f.endsWith(".js") || f.endsWith(".bin"))) {
    const buf = readFileSync(join(assets, f));
    console.log(`page file dist/assets/${f}: ${kib(buf.length)} raw, ${kib(brotli(buf))} brotli`);
  }

  // The engine, minified as the page build does, with the table handed over as the built page
  // fetches it: bytes from a file.
  const tableFile = join(tmp, "table.bin");
  writeFileSync(tableFile, packed);
  const virtualTable = {
    name: "pronouncing-table",
    setup(b) {
      b.onResolve({ filter: /^virtual:pronouncing-table$/ }, () => ({ path: "table", namespace: "pt" }));
      b.onLoad({ filter: /.*/, namespace: "pt" }, () => ({
        contents:
          `import { readFileSync } from "node:fs";` +
          `export async function loadPackedTable() { return new Uint8Array(readFileSync(${JSON.stringify(tableFile)})); }`,
        loader: "js",
      }));
    },
  };
  const engineMin = Buffer.from(await bundle("ui/engine/index.ts", [virtualTable], true));
  console.log(`engine, minified: ${kib(engineMin.length)} raw, ${kib(brotli(engineMin))} brotli`);
  const engineFile = join(tmp, "engine.mjs");
  writeFileSync(engineFile, engineMin);

  // Table ready in a fresh process: load the engine, read the table, build its index, first look-up.
  const probe =
    `const t0 = performance.now();` +
    `const m = await import(${JSON.stringify(pathToFileURL(engineFile).href)});` +
    `await m.loadPronouncingTable();` +
    `if (m.lookupIpa("hello") === undefined) throw new Error("no hello");` +
    `process.stdout.write(String(performance.now() - t0));`;
  const loads = [];
  for (let i = 0; i < LOAD_RUNS; i++) {
    loads.push(Number(execFileSync(process.execPath, ["--input-type=module", "-e", probe], { encoding: "utf8" })));
  }
  console.log(
    `table ready in a fresh node: median ${median(loads).toFixed(1)} ms over ${LOAD_RUNS} runs ` +
      `(min ${Math.min(...loads).toFixed(1)}, max ${Math.max(...loads).toFixed(1)}; target < 150 ms)`,
  );

  // tokenize on a 10,000-word English text with punctuation, digits and non-headwords.
  const { loadPronouncingTable, tokenize } = await import(pathToFileURL(engineFile).href);
  await loadPronouncingTable();
  const sample = (
    "The quick brown fox jumps over the lazy dog. It's 2024 now, and a.m. meetings start at " +
    "nine o'clock sharp; Dr. Smith said: \"Well-known facts aren't always true!\" Pronunciation " +
    "dictionaries, however, can't cover every word - quorx, zeeqth and nightion are made up. " +
    "Hello, world. She sells seashells by the seashore (mostly on Sundays) \u2014 naïve, isn't it? " +
    "Reading aloud helps learners hear the rhythm of English sentences and remember them."
  ).split(/\s+/);
  const words = [];
  for (let i = 0; words.length < 10_000; i++) words.push(sample[(i * 7) % sample.length]);
  const text = words.join(" ");
  const tokens = tokenize(text).length;
  // Steady state: let the JIT settle first.
  for (let i = 0; i < TOKENIZE_WARMUP; i++) tokenize(text);
  const times = [];
  for (let i = 0; i < TOKENIZE_RUNS; i++) {
    const t0 = performance.now();
    tokenize(text);
    times.push(performance.now() - t0);
  }
  const ms = median(times);
  console.log(
    `tokenize: ${tokens} tokens from ${words.length} words in median ${ms.toFixed(2)} ms ` +
      `= ${((tokens / ms) * 1000 / 1e6).toFixed(2)} million tokens/s (target > 1)`,
  );
} finally {
  rmSync(tmp, { recursive: true, force: true });
}
