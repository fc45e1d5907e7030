import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { SettingsError, backendDomain, readSettings, saveSettings } from "./deployment-settings.mjs";

describe("backendDomain", () => {
  it.each([
    ["", ""],
    ["https://fn.zavri.localhost/functions/v1/translate", "zavri.localhost"],
    ["https://abcd.backend.example.com/functions/v1/translate", "backend.example.com"],
    ["https://fn.example.co.uk/x", "example.co.uk"],
    ["https://fn.localhost/x", "localhost"],
    ["https://fn.city.kawasaki.jp/x", "city.kawasaki.jp"],
  ])("%s gives %s", (endpoint, domain) => {
    expect(backendDomain(endpoint)).toBe(domain);
  });

  it.each([
    ["https://example.com/functions/v1/translate", /"com" is a top-level domain/],
    ["https://fn.co.uk/x", /"co.uk" is a public suffix/],
    ["https://fn.com.au/x", /"com.au" is a public suffix/],
    ["https://fn.foo.kawasaki.jp/x", /"foo.kawasaki.jp" is a public suffix/],
    ["https://127.0.0.1/x", /IP address/],
    ["https://127.1/x", /IP address/],
    ["https://[::1]/x", /IP address/],
    ["https://localhost/x", /is empty/],
    ["not a url", /not a URL/],
  ])("refuses %s", (endpoint, message) => {
    expect(() => backendDomain(endpoint)).toThrow(SettingsError);
    expect(() => backendDomain(endpoint)).toThrow(message);
  });
});

describe("settings file", () => {
  it("is private, merges what is given and keeps the rest", () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zavri-settings-"));
    const file = path.join(dir, "private", "deployment.env");
    try {
      saveSettings(file, { SUPABASE_ANON_KEY: "a.b.c", OCR_API_KEY: "K1", PATH: "/bin" });
      expect(fs.statSync(file).mode & 0o777).toBe(0o600);
      saveSettings(file, { OCR_API_KEY: "K2" });
      expect(readSettings(file)).toEqual({ TRANSLATE_ENDPOINT: "", SUPABASE_ANON_KEY: "a.b.c", OCR_ENDPOINT: "", OCR_API_KEY: "K2" });
      expect(() => saveSettings(file, { TRANSLATE_ENDPOINT: "https://example.com/x" })).toThrow(SettingsError);
      expect(readSettings(file).TRANSLATE_ENDPOINT).toBe("");
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
