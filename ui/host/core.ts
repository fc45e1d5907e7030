// Page side of the application host's command channel.
// The host injects `window.__ZAVRI_INTERNALS__` before any page script runs; every call is
// answered exactly once, with the value or with the command's error text (a string).

export type EventCallback<T> = (event: { event: string; id: number; payload: T }) => void;

interface Internals {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (data: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  windowLabel: string;
}

declare global {
  interface Window {
    __ZAVRI_INTERNALS__?: Internals;
  }
}

function internals(): Internals {
  const i = typeof window !== "undefined" ? window.__ZAVRI_INTERNALS__ : undefined;
  if (!i) throw "application host not available";
  return i;
}

/** Invokes a host command or service operation ("plugin:<service>|<op>"). Rejects with the error text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await internals().invoke(cmd, args)) as T;
}

/** Subscribes to a host event sent to any target; resolves to a function that ends the subscription. */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<() => Promise<void>> {
  const i = internals();
  const handlerId = i.transformCallback(handler as (data: unknown) => void);
  const eventId = await invoke<number>("plugin:event|listen", {
    event,
    target: { kind: "Any" },
    handler: handlerId,
  });
  return async () => {
    i.unregisterCallback(handlerId);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

/** Label of the window that shows this page. */
export function currentWindowLabel(): string {
  try {
    return internals().windowLabel;
  } catch {
    return "main";
  }
}
