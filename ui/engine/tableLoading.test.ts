import { describe, expect, it } from "vitest";
import { loadPronouncingTable, pronouncingTableLoaded, toIpa, tokenize } from ".";

// Its own file: the table must not have been loaded by another test of the same module instance.
describe("pronouncing table loading", () => {
  it("refuses to guess a word before the table is there, and answers from the table once loaded", async () => {
    expect(pronouncingTableLoaded()).toBe(false);
    expect(() => toIpa("kitchen")).toThrow(/not loaded/);
    expect(() => tokenize("kitchen")).toThrow(/not loaded/);
    // Tokens without letters need no table.
    expect(tokenize("你好 42")).toEqual([
      { raw: "你好", clean: "" },
      { raw: "42", clean: "" },
    ]);

    const first = loadPronouncingTable();
    expect(loadPronouncingTable()).toBe(first); // fetched once
    await first;
    expect(pronouncingTableLoaded()).toBe(true);
    expect(toIpa("kitchen")).toBe("/ˈkɪtʃən/");
  }, 60_000); // generating the table from the dictionary takes seconds on a busy machine
});
