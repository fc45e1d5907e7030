// Serves the pronouncing table to the page, generated from the pronouncing dictionary whenever the
// page is built, served or tested. A built page fetches it as a file of its own: kept as bytes, it
// costs the web view one copy, where a script keeps its source as well as the strings it makes.
import type { Plugin } from "vite";
import { generatePronouncingTable, packPronouncingTable } from "./tableBuild";

export const PRONOUNCING_TABLE_ID = "virtual:pronouncing-table";
const RESOLVED_ID = "\0" + PRONOUNCING_TABLE_ID;

export function pronouncingTablePlugin(): Plugin {
  let packed: Promise<string> | undefined;
  let isBuild = false;
  let info: (message: string) => void = () => {};

  async function generate(): Promise<string> {
    const { dictionary } = await import("cmu-pronouncing-dictionary");
    const entries = generatePronouncingTable(dictionary);
    if (isBuild) info(`pronouncing table: ${entries.length} entries`);
    return packPronouncingTable(entries);
  }

  return {
    name: "zavri-pronouncing-table",
    configResolved(config) {
      isBuild = config.command === "build";
      info = (message) => config.logger.info(message);
    },
    resolveId(id) {
      return id === PRONOUNCING_TABLE_ID ? RESOLVED_ID : undefined;
    },
    async load(id) {
      if (id !== RESOLVED_ID) return undefined;
      packed ??= generate();
      const text = await packed;
      if (!isBuild) {
        return `export function loadPackedTable() {
  return Promise.resolve(new TextEncoder().encode(${JSON.stringify(text)}));
}`;
      }
      const file = this.emitFile({ type: "asset", name: "pronouncing-table.bin", source: text });
      return `export async function loadPackedTable() {
  const response = await fetch(import.meta.ROLLUP_FILE_URL_${file});
  if (!response.ok) throw new Error("the pronouncing table did not load: " + response.status);
  return new Uint8Array(await response.arrayBuffer());
}`;
    },
  };
}
