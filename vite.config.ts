import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { pronouncingTablePlugin } from "./ui/engine/pronouncingTablePlugin";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("./ui", import.meta.url));

export default defineConfig({
  root,
  plugins: [react(), pronouncingTablePlugin()],
  // Deployment settings of the translation function, compiled into the page.
  define: {
    __TRANSLATE_ENDPOINT__: JSON.stringify(process.env.TRANSLATE_ENDPOINT ?? ""),
    __SUPABASE_ANON_KEY__: JSON.stringify(process.env.SUPABASE_ANON_KEY ?? ""),
  },
  // An all-ASCII script lets the web view keep its 2 MB source as one byte per character.
  esbuild: { charset: "ascii" },
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: fileURLToPath(new URL("./dist", import.meta.url)),
    emptyOutDir: true,
    target: "es2022",
    // The entry module and one stylesheet draw the pop-up; the pronouncing table (about 2 MB) is a
    // chunk of its own that the page fetches once its first frame is up. The host embeds every file
    // of dist/.
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 5000,
  },
  test: {
    root: fileURLToPath(new URL(".", import.meta.url)),
    include: ["ui/**/*.test.{ts,tsx}", "tools/**/*.test.mjs"],
    environment: "node",
  },
});
