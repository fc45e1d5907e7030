declare module "virtual:pronouncing-table" {
  /** Headword (lower case) to IPA; answers only the generated headwords. */
  export const pronouncingTable: {
    get(word: string): string | undefined;
  };
}
