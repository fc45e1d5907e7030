// Serves the pronouncing table to the page as a virtual module generated from the
// pronouncing dictionary whenever the page is built, served or tested.
import type { Plugin } from "vite";
import { generatePronouncingTable, pronouncingTableModule } from "./tableBuild";

export const PRONOUNCING_TABLE_ID = "virtual:pronouncing-table";
const RESOLVED_ID = "\0" + PRONOUNCING_TABLE_ID;

export function pronouncingTablePlugin(): Plugin {
  let source: Promise<string> | undefined;
  let isBuild = false;
  let info: (message: string) => void = () => {};

  async function generate(): Promise<string> {
    const { dictionary } = await import("cmu-pronouncing-dictionary");
    const entries = generatePronouncingTable(dictionary);
    if (isBuild) info(`pronouncing table: ${entries.length} entries`);
    return pronouncingTableModule(entries);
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
    load(id) {
      if (id !== RESOLVED_ID) return undefined;
      source ??= generate();
      return source;
    },
  };
}
