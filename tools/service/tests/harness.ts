// Starts the stand-in in-process on a free port with its own data file, and calls it.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startService, type Running } from "../src/service.js";
import { readSettings } from "../src/settings.js";

export interface Answer {
  status: number;
  body: any;
  text: string;
}

export interface Harness extends Running {
  dataFile: string;
  lines: string[];
  call(method: string, path: string, options?: CallOptions): Promise<Answer>;
  signIn(email?: string, password?: string): Promise<{ accessToken: string; refreshToken: string; email: string }>;
  device(token: string): Promise<{ deviceId: string; deviceSecret: string }>;
}

export interface CallOptions {
  body?: unknown;
  token?: string;
  headers?: Record<string, string>;
}

export function tempDataFile(): string {
  return join(mkdtempSync(join(tmpdir(), "kivo-service-test-")), "service.json");
}

export const DEMO = { email: "demo@kivo.dev", password: "kivo-demo-123" };
export const UNPAID = { email: "unpaid@kivo.dev", password: "kivo-unpaid-123" };
export const UNVERIFIED = { email: "unverified@kivo.dev", password: "kivo-unverified-123" };

export async function start(env: Record<string, string> = {}, dataFile = tempDataFile()): Promise<Harness> {
  const { settings } = readSettings({ KIVO_SERVICE_PORT: "0", KIVO_SERVICE_DATA_FILE: dataFile, ...env }, []);
  const lines: string[] = [];
  const running = await startService(settings, (line) => lines.push(line));
  const call = async (method: string, path: string, options: CallOptions = {}): Promise<Answer> => {
    const headers: Record<string, string> = { "Content-Type": "application/json", ...options.headers };
    if (options.token) headers.Authorization = `Bearer ${options.token}`;
    const res = await fetch(running.url + path, {
      method,
      headers,
      body: options.body === undefined ? undefined : typeof options.body === "string" ? options.body : JSON.stringify(options.body),
    });
    const text = await res.text();
    let body: any = null;
    try {
      body = text === "" ? null : JSON.parse(text);
    } catch {
      body = null;
    }
    return { status: res.status, body, text };
  };
  return {
    ...running,
    dataFile,
    lines,
    call,
    async signIn(email = DEMO.email, password = DEMO.password) {
      const a = await call("POST", "/api/auth/login", { body: { email, password, client: "web" } });
      if (a.status !== 200) throw new Error(`sign-in of ${email} failed: ${a.status} ${a.text}`);
      return a.body.data;
    },
    async device(token: string) {
      const a = await call("POST", "/api/devices", { token, body: { name: "test machine", platform: "linux" } });
      if (a.status !== 201) throw new Error(`device registration failed: ${a.status} ${a.text}`);
      return a.body.data;
    },
  };
}

/** The description of a failure answer. */
export function description(a: Answer): string | undefined {
  return a.body?.error?.description;
}

export function jwtPayload(token: string): any {
  return JSON.parse(Buffer.from(token.split(".")[1]!, "base64url").toString("utf8"));
}

export function sleep(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms));
}

/** The verification link printed for `email`, newest first. */
export function verificationLink(lines: string[], email: string): string {
  const prefix = `verification link for ${email}: `;
  const line = [...lines].reverse().find((l) => l.startsWith(prefix));
  if (!line) throw new Error(`no verification link printed for ${email}`);
  return line.slice(prefix.length);
}
