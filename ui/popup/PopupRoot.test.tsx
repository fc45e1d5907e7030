// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// A stand-in pop-up that fails to draw while `broken`; `redraw` draws it again.
const state = { broken: false, forGood: false, mounts: [] as (string | undefined)[], redraw: () => {} };
vi.mock("./PopupApp", async (importOriginal) => ({
  ...(await importOriginal<typeof import("./PopupApp")>()),
  PopupApp: ({ notice }: { notice?: string }) => {
    const [, setTick] = useState(0);
    state.redraw = () => setTick((t) => t + 1);
    if (state.broken) throw new Error("cannot draw");
    useState(() => state.mounts.push(notice));
    return <div className="app">{notice && <div className="posterMsg">{notice}</div>}</div>;
  },
}));

import { PopupRoot, RECOVERED_MESSAGE } from "./PopupRoot";

const message = () => document.querySelector(".posterMsg")?.textContent ?? null;

beforeEach(() => {
  Object.assign(state, { broken: false, forGood: false, mounts: [] });
  // The failure has been caught once it is logged; unless it is for good, the next draw works.
  vi.spyOn(console, "error").mockImplementation(() => {
    if (!state.forGood) state.broken = false;
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("PopupRoot", () => {
  it("mounts the pop-up afresh with a message after a failure, and again after a later one", () => {
    render(<PopupRoot />);
    expect(state.mounts).toEqual([undefined]);
    for (const round of [1, 2]) {
      state.broken = true;
      act(() => state.redraw());
      expect(state.mounts).toHaveLength(1 + round);
      expect(state.mounts[round]).toBe(RECOVERED_MESSAGE);
      expect(message()).toBe(RECOVERED_MESSAGE);
    }
  });

  it("shows the card and the message when the pop-up cannot come up at all", () => {
    Object.assign(state, { broken: true, forGood: true });
    render(<PopupRoot />);
    expect(state.mounts).toEqual([]);
    expect(document.querySelector(".app")).not.toBeNull();
    expect(document.querySelector(".titlebar .brand")!.textContent).toBe("ZAVRI");
    expect(message()).toBe(RECOVERED_MESSAGE);
  });
});
