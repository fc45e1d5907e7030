declare module "virtual:pronouncing-table" {
  /** The packed pronouncing table (see `packPronouncingTable`), fetched once per call. */
  export function loadPackedTable(): Promise<Uint8Array>;
}
