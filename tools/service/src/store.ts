// The stand-in's state in one small JSON file: accounts, refresh tokens, devices, verification links.
// Every change is written at once (temporary file, then rename), so a restart loses nothing.
import { closeSync, fsyncSync, mkdirSync, openSync, readFileSync, renameSync, writeSync } from "node:fs";
import { dirname } from "node:path";
import { randomToken } from "./tokens.js";

export interface Account {
  id: string;
  email: string;
  /** null for accounts created by a Google sign-in. */
  passwordHash: string | null;
  verified: boolean;
  planId: string | null;
  paymentCompleted: boolean;
  accessUntil: string | null;
  maxDevices: number;
  hasStripeCustomer: boolean;
  createdAt: string;
}

export interface RefreshRecord {
  digest: string;
  accountId: string;
  expiresAt: number;
}

export interface DeviceRecord {
  id: string;
  secretDigest: string;
  accountId: string;
  name: string;
  platform: string;
  createdAt: string;
}

export interface VerificationRecord {
  digest: string;
  accountId: string;
  expiresAt: number;
}

export interface Data {
  version: 1;
  tokenSecret: string;
  accounts: Account[];
  refreshTokens: RefreshRecord[];
  devices: DeviceRecord[];
  verifications: VerificationRecord[];
}

export class DataFileError extends Error {}

export class Store {
  readonly data: Data;

  private constructor(readonly file: string, data: Data) {
    this.data = data;
  }

  /** Opens the file, or starts an empty one when it does not exist. A damaged file is refused, never replaced. */
  static open(file: string): Store {
    let text: string | null = null;
    try {
      text = readFileSync(file, "utf8");
    } catch (e) {
      if ((e as NodeJS.ErrnoException).code !== "ENOENT") {
        throw new DataFileError(`cannot read data file ${file}: ${(e as Error).message}`);
      }
    }
    if (text === null) {
      const store = new Store(file, {
        version: 1,
        tokenSecret: randomToken(32),
        accounts: [],
        refreshTokens: [],
        devices: [],
        verifications: [],
      });
      store.save();
      return store;
    }
    return new Store(file, parse(file, text));
  }

  save(): void {
    const now = Date.now();
    this.data.refreshTokens = this.data.refreshTokens.filter((r) => r.expiresAt > now);
    this.data.verifications = this.data.verifications.filter((v) => v.expiresAt > now);
    mkdirSync(dirname(this.file), { recursive: true, mode: 0o700 });
    const tmp = `${this.file}.${process.pid}.tmp`;
    const fd = openSync(tmp, "w", 0o600);
    try {
      writeSync(fd, `${JSON.stringify(this.data, null, 2)}\n`);
      fsyncSync(fd);
    } finally {
      closeSync(fd);
    }
    renameSync(tmp, this.file);
  }

  accountByEmail(email: string): Account | undefined {
    return this.data.accounts.find((a) => a.email === email);
  }

  accountById(id: string): Account | undefined {
    return this.data.accounts.find((a) => a.id === id);
  }
}

function parse(file: string, text: string): Data {
  const fail = (why: string): never => {
    throw new DataFileError(
      `data file ${file} is unusable (${why}); it was left as it is: move it away or choose another with KIVO_SERVICE_DATA_FILE`,
    );
  };
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch (e) {
    return fail(`not JSON: ${(e as Error).message}`);
  }
  if (typeof data !== "object" || data === null) return fail("not a JSON object");
  const d = data as Partial<Data>;
  if (d.version !== 1) return fail(`unknown version ${JSON.stringify(d.version)}`);
  if (typeof d.tokenSecret !== "string" || d.tokenSecret === "") return fail("no tokenSecret");
  for (const key of ["accounts", "refreshTokens", "devices", "verifications"] as const) {
    if (!Array.isArray(d[key])) return fail(`"${key}" is not a list`);
  }
  for (const a of d.accounts!) {
    if (typeof a?.id !== "string" || typeof a.email !== "string") return fail("an account without id or email");
  }
  return d as Data;
}
