import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: [string, Record<string, unknown>][] = [];
let answers: Record<string, ((args: Record<string, unknown>) => unknown)[]> = {};

vi.mock("./core", () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
    calls.push([cmd, args]);
    const next = answers[cmd]?.shift();
    if (!next) throw `unexpected ${cmd}`;
    return next(args);
  }),
}));

import { base64ToBytes, bytesToBase64, hostFetch } from "./http";

const b64 = (s: string) => bytesToBase64(new TextEncoder().encode(s));
const head = { status: 200, statusText: "OK", headers: [["content-type", "text/plain"]], url: "https://a.example.co/x", rid: 7 };

function script(chunks: (string | Error)[]) {
  answers = {
    "plugin:http|fetch": [() => 3],
    "plugin:http|fetch_send": [() => head],
    "plugin:http|fetch_read_body": chunks.map((c, i) => () => {
      if (c instanceof Error) throw "connection reset";
      return { data: c, done: i === chunks.length - 1 };
    }),
    "plugin:http|fetch_cancel_body": [() => null],
  };
}

beforeEach(() => {
  calls.length = 0;
});

describe("hostFetch", () => {
  it("prepares, sends and reads the body chunk by chunk", async () => {
    // "é" is split across two chunks; an empty chunk is allowed.
    const bytes = new TextEncoder().encode("héllo");
    script([bytesToBase64(bytes.subarray(0, 2)), "", bytesToBase64(bytes.subarray(2))]);

    const res = await hostFetch("https://a.example.co/x", {
      method: "POST",
      headers: [["Content-Type", "application/json"], ["ApiKey", "k"]],
      body: "{\"t\":\"ü\"}",
    });
    expect(res).toMatchObject({ status: 200, statusText: "OK", ok: true, url: head.url, headers: head.headers });
    expect(await res.text()).toBe("héllo");
    expect(calls).toEqual([
      [
        "plugin:http|fetch",
        {
          clientConfig: {
            method: "POST",
            url: "https://a.example.co/x",
            headers: [["content-type", "application/json"], ["apikey", "k"]],
            data: b64("{\"t\":\"ü\"}"),
          },
        },
      ],
      ["plugin:http|fetch_send", { rid: 3 }],
      ["plugin:http|fetch_read_body", { rid: 7 }],
      ["plugin:http|fetch_read_body", { rid: 7 }],
      ["plugin:http|fetch_read_body", { rid: 7 }],
    ]);
    await expect(res.text()).rejects.toThrow(TypeError);
  });

  it("sends no body as null and returns raw bytes", async () => {
    script([bytesToBase64(new Uint8Array([0, 255, 128]))]);
    const res = await hostFetch("https://a.example.co/x");
    expect(calls[0][1]).toEqual({
      clientConfig: { method: "GET", url: "https://a.example.co/x", headers: [], data: null },
    });
    expect([...new Uint8Array(await res.arrayBuffer())]).toEqual([0, 255, 128]);
  });

  it("drops an unread body at the host when cancelled, once", async () => {
    script([b64("never read")]);
    const res = await hostFetch("https://a.example.co/x");
    await res.cancel();
    await res.cancel();
    expect(calls.slice(2)).toEqual([["plugin:http|fetch_cancel_body", { rid: 7 }]]);
    expect(res.bodyUsed).toBe(true);
    await expect(res.text()).rejects.toThrow(TypeError);
  });

  it("releases the body when a read fails and reports the read error", async () => {
    script([b64("ab"), new Error()]);
    const res = await hostFetch("https://a.example.co/x");
    await expect(res.text()).rejects.toBe("connection reset");
    expect(calls.slice(-1)).toEqual([["plugin:http|fetch_cancel_body", { rid: 7 }]]);
  });

  it.each([
    ["not a url", "", TypeError],
    ["refused by the scope", "https://evil.example.org/", "url not allowed on the configured scope: https://evil.example.org/"],
  ])("rejects a request %s", async (_, url, err) => {
    answers = { "plugin:http|fetch": [(a) => { throw `url not allowed on the configured scope: ${(a.clientConfig as { url: string }).url}`; }] };
    const p = hostFetch(url);
    if (typeof err === "string") await expect(p).rejects.toBe(err);
    else await expect(p).rejects.toThrow(err);
    expect(calls.map((c) => c[0])).toEqual(typeof err === "string" ? ["plugin:http|fetch"] : []);
  });

  it("round-trips Base64", () => {
    expect([b64(""), b64("a"), b64("ab"), b64("abc"), bytesToBase64(new Uint8Array([0, 255, 128]))]).toEqual(
      ["", "YQ==", "YWI=", "YWJj", "AP+A"],
    );
    // Longer than one encoding chunk.
    const big = new Uint8Array(70_000).map((_, i) => i * 7);
    const back = base64ToBytes(bytesToBase64(big));
    expect(back.length === big.length && back.every((v, i) => v === big[i])).toBe(true);
  });
});
