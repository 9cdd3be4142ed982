// The service's answer shapes: {"data": …} on success, {"error": {"description": …}} on failure.
import type { IncomingMessage, ServerResponse } from "node:http";

/** A failure answer; the message is the description the client shows to the user. */
export class HttpError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly headers: Record<string, string> = {},
  ) {
    super(message);
  }
}

const MAX_BODY_BYTES = 64 * 1024;

// Browser tests load the interface from another origin and call the API with plain fetch.
// No cookies are used, so any origin may call.
const CORS: Record<string, string> = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
  "Access-Control-Allow-Headers": "Content-Type, Authorization, X-Device-Id, X-Device-Token",
  "Access-Control-Max-Age": "600",
};

export function send(
  res: ServerResponse,
  status: number,
  body?: unknown,
  headers: Record<string, string> = {},
): void {
  const all: Record<string, string> = { ...CORS, "Cache-Control": "no-store", ...headers };
  if (body === undefined) {
    res.writeHead(status, all).end();
    return;
  }
  const text = JSON.stringify(body);
  all["Content-Type"] = "application/json; charset=utf-8";
  all["Content-Length"] = String(Buffer.byteLength(text));
  res.writeHead(status, all).end(text);
}

export function sendData(res: ServerResponse, status: number, data: unknown): void {
  send(res, status, { data });
}

export function sendError(res: ServerResponse, err: HttpError): void {
  send(res, err.status, { error: { description: err.message } }, err.headers);
}

export function sendHtml(res: ServerResponse, status: number, title: string, paragraph: string): void {
  const esc = (s: string) => s.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
  const html = `<!doctype html><html><head><meta charset="utf-8"><title>${esc(title)}</title></head>` +
    `<body style="font-family:sans-serif;max-width:36rem;margin:4rem auto"><h1>${esc(title)}</h1>` +
    `<p>${esc(paragraph)}</p></body></html>`;
  res.writeHead(status, { ...CORS, "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" }).end(html);
}

/** Reads the request body as a JSON object; an empty body counts as {}. */
export async function readJsonObject(req: IncomingMessage): Promise<Record<string, unknown>> {
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const chunk of req) {
    size += (chunk as Buffer).length;
    if (size > MAX_BODY_BYTES) throw new HttpError(413, "Request body is too large.");
    chunks.push(chunk as Buffer);
  }
  const text = Buffer.concat(chunks).toString("utf8").trim();
  if (text === "") return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new HttpError(400, "Request body must be a JSON object.");
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    throw new HttpError(400, "Request body must be a JSON object.");
  }
  return value as Record<string, unknown>;
}

export function stringField(body: Record<string, unknown>, name: string): string | null {
  const v = body[name];
  return typeof v === "string" ? v : null;
}
