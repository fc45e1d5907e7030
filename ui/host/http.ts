// Fetch-style requests carried out by the host's HTTP service, so that every request
// passes the host's URL scope and shares its cookie store.
import { invoke } from "./core";

export interface HostFetchInit {
  method?: string;
  headers?: Record<string, string> | [string, string][];
  body?: string | Uint8Array | ArrayBuffer | null;
}

export interface HostResponse {
  readonly status: number;
  readonly statusText: string;
  readonly ok: boolean;
  /** Response headers as the host reports them, in order. */
  readonly headers: [string, string][];
  /** Final URL, after redirects. */
  readonly url: string;
  readonly bodyUsed: boolean;
  arrayBuffer(): Promise<ArrayBuffer>;
  text(): Promise<string>;
  /** Tells the host that the body will not be read, so that it is dropped there. */
  cancel(): Promise<void>;
}

interface SendAnswer {
  status: number;
  statusText: string;
  headers: [string, string][];
  url: string;
  rid: number;
}

interface ChunkAnswer {
  data: string;
  done: boolean;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let bin = "";
  // Chunked so that large bodies do not overflow the argument list.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

export function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function bodyBytes(body: HostFetchInit["body"]): Uint8Array | null {
  if (body == null) return null;
  if (typeof body === "string") return new TextEncoder().encode(body);
  return body instanceof Uint8Array ? body : new Uint8Array(body);
}

function headerList(headers: HostFetchInit["headers"]): [string, string][] {
  const entries = Array.isArray(headers) ? headers : Object.entries(headers ?? {});
  return entries.map(([name, value]) => [name.toLowerCase(), value]);
}

async function readAll(rid: number): Promise<Uint8Array> {
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    let chunk: ChunkAnswer;
    try {
      chunk = await invoke<ChunkAnswer>("plugin:http|fetch_read_body", { rid });
    } catch (e) {
      try {
        await invoke("plugin:http|fetch_cancel_body", { rid });
      } catch {
        // The read error is the one worth reporting.
      }
      throw e;
    }
    if (chunk.data) {
      const bytes = base64ToBytes(chunk.data);
      chunks.push(bytes);
      total += bytes.length;
    }
    if (chunk.done) break;
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

/**
 * Sends one request through the host. Resolves once status and headers are in; the body is
 * read only when asked for. Rejects with the host's error text, or a TypeError for a bad URL.
 */
export async function hostFetch(url: string, init: HostFetchInit = {}): Promise<HostResponse> {
  const href = new URL(url).href;
  const bytes = bodyBytes(init.body);
  const requestRid = await invoke<number>("plugin:http|fetch", {
    clientConfig: {
      method: init.method ?? "GET",
      url: href,
      headers: headerList(init.headers),
      data: bytes ? bytesToBase64(bytes) : null,
    },
  });
  const head = await invoke<SendAnswer>("plugin:http|fetch_send", { rid: requestRid });

  let used = false;
  const consume = (): Promise<Uint8Array> => {
    if (used) return Promise.reject(new TypeError("body already read"));
    used = true;
    return readAll(head.rid);
  };

  return {
    status: head.status,
    statusText: head.statusText,
    ok: head.status >= 200 && head.status <= 299,
    headers: head.headers,
    url: head.url,
    get bodyUsed() {
      return used;
    },
    async arrayBuffer() {
      const b = await consume();
      return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength) as ArrayBuffer;
    },
    async text() {
      return new TextDecoder().decode(await consume());
    },
    async cancel() {
      if (used) return;
      used = true;
      await invoke("plugin:http|fetch_cancel_body", { rid: head.rid });
    },
  };
}
