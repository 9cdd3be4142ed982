// Sends a service API request: through the backend's `api_fetch` inside the desktop shell,
// through the web view's own fetch outside it.
import { inShell, invoke } from "../bridge";

export interface RelayInit {
  method?: string;
  body?: unknown;
  headers?: HeadersInit;
}

/** The part of a fetch response the API client reads. */
export interface RelayResponse {
  ok: boolean;
  status: number;
  statusText: string;
  text(): Promise<string>;
  json(): Promise<unknown>;
}

interface ApiFetchResponse {
  status: number;
  body: string;
}

function headerObject(headers: HeadersInit | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  if (!headers) return out;
  if (typeof Headers !== "undefined" && headers instanceof Headers) {
    headers.forEach((value, name) => {
      out[name] = value;
    });
  } else if (Array.isArray(headers)) {
    for (const [name, value] of headers) out[name] = value;
  } else {
    Object.assign(out, headers);
  }
  return out;
}

export async function relayFetch(url: string, init: RelayInit = {}): Promise<RelayResponse> {
  if (!inShell()) return fetch(url, init as RequestInit);
  const args: Record<string, unknown> = {
    method: (init.method ?? "GET").toUpperCase(),
    url,
    headers: headerObject(init.headers),
  };
  if (typeof init.body === "string") args.body = init.body;
  const answer = await invoke<ApiFetchResponse>("api_fetch", args);
  const body = typeof answer?.body === "string" ? answer.body : "";
  const status = Number(answer?.status);
  return {
    ok: status >= 200 && status < 300,
    status,
    statusText: String(status),
    text: async () => body,
    json: async () => JSON.parse(body),
  };
}
