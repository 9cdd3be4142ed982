// The VPN service API as the desktop client speaks it, plus a few /dev/ helpers for tests.
import { randomUUID } from "node:crypto";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { HttpError, readJsonObject, send, sendData, sendError, sendHtml, stringField } from "./http.js";
import { developmentServerKey, keysReport, userKey, type Method, type ShadowsocksTarget } from "./keys.js";
import { NODES, nodeByRegion } from "./nodes.js";
import { hashPassword, verifyPassword } from "./passwords.js";
import { isValidEmail, normalizeEmail, type SeedAccount, type Settings } from "./settings.js";
import { Store, type Account } from "./store.js";
import { decodeUnverified, digest, randomToken, signAccessToken, verifyAccessToken } from "./tokens.js";

export type Log = (line: string) => void;

interface Ctx {
  req: IncomingMessage;
  res: ServerResponse;
  url: URL;
}

type Handler = (ctx: Ctx) => Promise<void> | void;

const DAY_MS = 24 * 60 * 60 * 1000;
const VERIFICATION_TTL_MS = DAY_MS;
const PLAN_REQUIRED = "An active plan is required.";
const UNVERIFIED = "Please verify your email address before signing in. Check your inbox for the confirmation link.";

export class Service {
  /** Set once the server listens: the origin used in links the service hands out. */
  origin = "";
  private readonly secret: string;
  private readonly ss: ShadowsocksTarget;
  /** 202 answers given so far per device and region; provisioning is not kept across restarts. */
  private readonly provisioning = new Map<string, number>();
  private readonly routes: Record<string, Record<string, Handler>>;

  constructor(
    readonly settings: Settings,
    readonly store: Store,
    private readonly log: Log,
  ) {
    this.secret = settings.tokenSecret ?? store.data.tokenSecret;
    const method = settings.shadowsocks.method as Method;
    this.ss = {
      host: settings.shadowsocks.host,
      port: settings.shadowsocks.port,
      method,
      serverKey: settings.shadowsocks.serverKey ?? developmentServerKey(method),
    };
    this.routes = {
      "/api/auth/login": { POST: (c) => this.login(c) },
      "/api/auth/register": { POST: (c) => this.register(c) },
      "/api/auth/resend-verification": { POST: (c) => this.resendVerification(c) },
      "/api/auth/oauth": { POST: (c) => this.oauth(c) },
      "/api/auth/refresh": { POST: (c) => this.refresh(c) },
      "/api/auth/logout": { POST: (c) => this.logout(c) },
      "/api/auth/me": { GET: (c) => this.me(c) },
      "/api/payment/portal": { POST: (c) => this.portal(c) },
      "/api/devices": { GET: (c) => this.listDevices(c), POST: (c) => this.registerDevice(c) },
      "/api/nodes": { GET: (c) => this.nodes(c) },
      "/api/vpn/config": { GET: (c) => this.vpnConfig(c) },
      "/dev/health": { GET: (c) => sendData(c.res, 200, { status: "ok" }) },
      "/dev/verify": { GET: (c) => this.verifyLink(c), POST: (c) => this.verifyByEmail(c) },
      "/dev/plan": { POST: (c) => this.setPlan(c) },
      "/dev/revoke-sessions": { POST: (c) => this.revokeSessions(c) },
      "/dev/shadowsocks": { GET: (c) => this.shadowsocks(c) },
      "/dev/billing-portal": { GET: (c) => this.billingPage(c) },
    };
  }

  /** Creates or resets the three seeded accounts from the settings. */
  async seed(): Promise<void> {
    const now = Date.now();
    const iso = (ms: number) => new Date(ms).toISOString();
    await this.seedAccount(this.settings.demo, {
      verified: true, planId: "pro", paymentCompleted: true, accessUntil: iso(now + 365 * DAY_MS),
      maxDevices: 5, hasStripeCustomer: true,
    });
    await this.seedAccount(this.settings.unpaid, {
      verified: true, planId: "starter", paymentCompleted: false, accessUntil: iso(now - 30 * DAY_MS),
      maxDevices: 5, hasStripeCustomer: true,
    });
    await this.seedAccount(this.settings.unverified, {
      verified: false, planId: null, paymentCompleted: false, accessUntil: null, maxDevices: 0,
      hasStripeCustomer: false,
    });
    this.store.save();
  }

  private async seedAccount(seed: SeedAccount, shape: Partial<Account>): Promise<void> {
    let account = this.store.accountByEmail(seed.email);
    if (!account) {
      account = newAccount(seed.email, await hashPassword(seed.password));
      this.store.data.accounts.push(account);
    } else if (!(await verifyPassword(seed.password, account.passwordHash))) {
      account.passwordHash = await hashPassword(seed.password);
    }
    Object.assign(account, shape);
  }

  readonly handle = async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    const started = Date.now();
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const method = req.method ?? "GET";
    // The path only: a query may carry a verification token.
    res.on("finish", () => this.log(`${method} ${url.pathname} ${res.statusCode} ${Date.now() - started}ms`));
    try {
      if (method === "OPTIONS") return send(res, 204);
      const route = this.routes[url.pathname];
      if (!route) throw new HttpError(404, "Not found.");
      const handler = route[method];
      if (!handler) throw new HttpError(405, "Method not allowed.", { Allow: Object.keys(route).join(", ") });
      await handler({ req, res, url });
    } catch (e) {
      if (res.headersSent) return;
      if (e instanceof HttpError) return sendError(res, e);
      this.log(`internal error on ${url.pathname}: ${(e as Error).message}`);
      sendError(res, new HttpError(500, "Something went wrong on the service. Try again."));
    }
  };

  // ---- accounts and sessions

  private async login({ req, res }: Ctx): Promise<void> {
    const body = await readJsonObject(req);
    const email = normalizeEmail(stringField(body, "email") ?? "");
    const password = stringField(body, "password");
    if (email === "" || !password) throw new HttpError(400, "Email and password are required.");
    const account = this.store.accountByEmail(email);
    if (!account || !(await verifyPassword(password, account.passwordHash))) {
      throw new HttpError(401, "Incorrect email or password.");
    }
    if (!account.verified) throw new HttpError(403, UNVERIFIED);
    sendData(res, 200, this.startSession(account));
  }

  private async register({ req, res }: Ctx): Promise<void> {
    const body = await readJsonObject(req);
    const email = normalizeEmail(stringField(body, "email") ?? "");
    const password = stringField(body, "password") ?? "";
    if (!isValidEmail(email)) throw new HttpError(400, "Enter a valid email address.");
    if (password.length < 8) throw new HttpError(400, "Password must be at least 8 characters.");
    const taken = () => new HttpError(409, "An account with this email already exists. Sign in, or resend the verification email.");
    if (this.store.accountByEmail(email)) throw taken();
    const hash = await hashPassword(password);
    // Checked again: another registration of the same address may have finished while hashing.
    if (this.store.accountByEmail(email)) throw taken();
    const account = newAccount(email, hash);
    this.store.data.accounts.push(account);
    this.issueVerificationLink(account);
    this.store.save();
    sendData(res, 201, { email, verified: false, message: `We sent a confirmation link to ${email}.` });
  }

  private async resendVerification({ req, res }: Ctx): Promise<void> {
    const body = await readJsonObject(req);
    const email = normalizeEmail(stringField(body, "email") ?? "");
    if (!isValidEmail(email)) throw new HttpError(400, "Enter a valid email address.");
    const account = this.store.accountByEmail(email);
    if (account?.verified) {
      return sendData(res, 200, { message: `${email} is already verified. Sign in with your password.` });
    }
    // An unknown address gets the same answer as an unverified one, and nothing is sent.
    if (account) {
      this.issueVerificationLink(account);
      this.store.save();
    }
    sendData(res, 200, { message: `We sent a new confirmation link to ${email}.` });
  }

  /** Development stand-in for the Google exchange: any well-formed ID token carrying an e-mail is accepted. */
  private async oauth({ req, res }: Ctx): Promise<void> {
    const body = await readJsonObject(req);
    const provider = stringField(body, "provider");
    if (provider !== "google") {
      throw new HttpError(400, provider ? `Unsupported sign-in provider: ${provider}.` : "Sign-in provider is required.");
    }
    const claims = decodeUnverified(stringField(body, "idToken") ?? "");
    if (!claims) throw new HttpError(401, "Invalid Google ID token.");
    if (typeof claims.exp === "number" && claims.exp <= Date.now() / 1000) {
      throw new HttpError(401, "Google ID token expired.");
    }
    const email = typeof claims.email === "string" ? normalizeEmail(claims.email) : "";
    if (!isValidEmail(email)) throw new HttpError(401, "Google ID token carries no email address.");
    let account = this.store.accountByEmail(email);
    if (!account) {
      account = newAccount(email, null);
      this.store.data.accounts.push(account);
    }
    account.verified = true; // Google has confirmed the address.
    sendData(res, 200, this.startSession(account));
  }

  private async refresh({ req, res }: Ctx): Promise<void> {
    const body = await readJsonObject(req);
    const token = stringField(body, "refreshToken") ?? "";
    const records = this.store.data.refreshTokens;
    const index = token === "" ? -1 : records.findIndex((r) => r.digest === digest(token));
    const record = index >= 0 ? records[index] : undefined;
    const account = record && record.expiresAt > Date.now() ? this.store.accountById(record.accountId) : undefined;
    if (!account) throw new HttpError(401, "Your session has ended. Sign in again.");
    // Refresh tokens are single-use: the old one is gone once the new pair is out.
    records.splice(index, 1);
    sendData(res, 200, this.startSession(account));
  }

  private async logout({ req, res }: Ctx): Promise<void> {
    const body = await readJsonObject(req);
    const token = stringField(body, "refreshToken");
    if (token) {
      const d = digest(token);
      this.store.data.refreshTokens = this.store.data.refreshTokens.filter((r) => r.digest !== d);
      this.store.save();
    }
    send(res, 204);
  }

  private me(ctx: Ctx): void {
    sendData(ctx.res, 200, profile(this.authenticate(ctx)));
  }

  private async portal(ctx: Ctx): Promise<void> {
    const account = this.authenticate(ctx);
    const body = await readJsonObject(ctx.req);
    const locale = stringField(body, "locale")?.trim() || "en";
    if (!account.hasStripeCustomer) {
      throw new HttpError(400, "No billing account yet. Subscribe on the website first.");
    }
    const url = new URL(this.settings.portalUrl ?? `${this.origin}/dev/billing-portal`);
    url.searchParams.set("locale", locale);
    sendData(ctx.res, 200, { url: url.toString() });
  }

  private startSession(account: Account) {
    const refreshToken = randomToken(32);
    this.store.data.refreshTokens.push({
      digest: digest(refreshToken),
      accountId: account.id,
      expiresAt: Date.now() + this.settings.refreshTtlSeconds * 1000,
    });
    this.store.save();
    return {
      accessToken: signAccessToken(this.secret, account, this.settings.tokenTtlSeconds),
      refreshToken,
      email: account.email,
      expiresIn: this.settings.tokenTtlSeconds,
    };
  }

  private authenticate({ req }: Ctx): Account {
    const header = req.headers.authorization ?? "";
    const match = /^Bearer\s+(\S+)$/i.exec(header.trim());
    if (!match) throw new HttpError(401, "Sign in required.");
    const result = verifyAccessToken(this.secret, match[1]!);
    if (!result.ok) {
      throw new HttpError(401, result.reason === "expired" ? "Token expired." : "Invalid access token.");
    }
    const account = this.store.accountById(result.claims.sub);
    if (!account) throw new HttpError(401, "Invalid access token.");
    return account;
  }

  private issueVerificationLink(account: Account): void {
    const token = randomToken(24);
    this.store.data.verifications.push({
      digest: digest(token),
      accountId: account.id,
      expiresAt: Date.now() + VERIFICATION_TTL_MS,
    });
    // Stands in for the e-mail: development only.
    this.log(`verification link for ${account.email}: ${this.origin}/dev/verify?token=${token}`);
  }

  // ---- devices, nodes, vpn config

  private async registerDevice(ctx: Ctx): Promise<void> {
    const account = this.authenticate(ctx);
    const body = await readJsonObject(ctx.req);
    const name = (stringField(body, "name") ?? "").trim();
    const platform = (stringField(body, "platform") ?? "").trim();
    if (name === "" || name.length > 200) throw new HttpError(400, "Device name must be 1 to 200 characters.");
    if (platform === "" || platform.length > 64) throw new HttpError(400, "Device platform must be 1 to 64 characters.");
    const deviceSecret = randomToken(32);
    const device = {
      id: `dev_${randomUUID()}`,
      secretDigest: digest(deviceSecret),
      accountId: account.id,
      name,
      platform,
      createdAt: new Date().toISOString(),
    };
    this.store.data.devices.push(device);
    this.store.save();
    sendData(ctx.res, 201, { deviceId: device.id, deviceSecret, name, platform, createdAt: device.createdAt });
  }

  private listDevices(ctx: Ctx): void {
    const account = this.authenticate(ctx);
    const mine = this.store.data.devices.filter((d) => d.accountId === account.id);
    sendData(ctx.res, 200, mine.map((d) => ({ deviceId: d.id, name: d.name, platform: d.platform, createdAt: d.createdAt })));
  }

  private nodes(ctx: Ctx): void {
    this.authenticate(ctx);
    sendData(ctx.res, 200, NODES);
  }

  private vpnConfig(ctx: Ctx): void {
    const account = this.authenticate(ctx);
    const deviceId = String(ctx.req.headers["x-device-id"] ?? "").trim();
    const deviceToken = String(ctx.req.headers["x-device-token"] ?? "").trim();
    if (deviceId === "" || deviceToken === "") throw new HttpError(400, "Device credentials are required.");
    // A device is the machine, not the user: after a sign-in with another account it stays valid.
    const device = this.store.data.devices.find((d) => d.id === deviceId);
    if (!device || device.secretDigest !== digest(deviceToken)) {
      throw new HttpError(403, "Unknown device. Sign out and sign in again to register it.");
    }
    const region = (ctx.url.searchParams.get("region") ?? "").trim().toLowerCase();
    if (region === "") throw new HttpError(400, "Region is required.");
    const node = nodeByRegion(region);
    if (!node) throw new HttpError(404, `Unknown region: ${region}.`);
    if (!account.paymentCompleted) throw new HttpError(402, PLAN_REQUIRED);
    const key = `${device.id}|${region}`;
    const answered = this.provisioning.get(key) ?? 0;
    if (answered < this.settings.provisionCount) {
      this.provisioning.set(key, answered + 1);
      return sendData(ctx.res, 202, { status: "provisioning", retryAfterMs: this.settings.provisionRetryMs });
    }
    sendData(ctx.res, 200, {
      region: node.region,
      name: node.name,
      shadowsocks: {
        server: this.ss.host,
        port: this.ss.port,
        method: this.ss.method,
        serverPassword: this.ss.serverKey,
        userPassword: userKey(this.ss.method, this.ss.serverKey, account.email),
      },
      wireguard: { dns: this.settings.vpnDns },
    });
  }

  // ---- development helpers (not part of the service API)

  private verifyLink({ res, url }: Ctx): void {
    const token = url.searchParams.get("token") ?? "";
    const record = this.store.data.verifications.find((v) => v.digest === digest(token) && v.expiresAt > Date.now());
    const account = record && this.store.accountById(record.accountId);
    if (!account) {
      return sendHtml(res, 400, "Link expired", "This confirmation link is not valid any more. Ask Kivo to resend it.");
    }
    account.verified = true;
    this.store.data.verifications = this.store.data.verifications.filter((v) => v.accountId !== account.id);
    this.store.save();
    sendHtml(res, 200, "Email confirmed", `${account.email} is confirmed. Return to Kivo and sign in with your password.`);
  }

  private async verifyByEmail({ req, res }: Ctx): Promise<void> {
    const account = await this.accountFromBody(req);
    account.verified = true;
    this.store.save();
    sendData(res, 200, profile(account));
  }

  private async setPlan({ req, res }: Ctx): Promise<void> {
    const body = await readJsonObject(req);
    const account = this.accountNamed(stringField(body, "email"));
    const fields: Array<[keyof Account, (v: unknown) => boolean]> = [
      ["planId", (v) => v === null || typeof v === "string"],
      ["paymentCompleted", (v) => typeof v === "boolean"],
      ["accessUntil", (v) => v === null || typeof v === "string"],
      ["maxDevices", (v) => Number.isSafeInteger(v) && (v as number) >= 0],
      ["hasStripeCustomer", (v) => typeof v === "boolean"],
    ];
    for (const [name, ok] of fields) {
      if (!(name in body)) continue;
      if (!ok(body[name])) throw new HttpError(400, `Invalid ${name}.`);
      (account as unknown as Record<string, unknown>)[name] = body[name];
    }
    this.store.save();
    sendData(res, 200, profile(account));
  }

  private async revokeSessions({ req, res }: Ctx): Promise<void> {
    const account = await this.accountFromBody(req);
    const before = this.store.data.refreshTokens.length;
    this.store.data.refreshTokens = this.store.data.refreshTokens.filter((r) => r.accountId !== account.id);
    this.store.save();
    sendData(res, 200, { revoked: before - this.store.data.refreshTokens.length });
  }

  private shadowsocks({ res, url }: Ctx): void {
    const emails = url.searchParams.getAll("email").map(normalizeEmail);
    sendData(res, 200, this.keys(emails.length > 0 ? emails : [this.settings.demo.email]));
  }

  keys(emails: string[]) {
    return keysReport(this.ss, emails.map(normalizeEmail));
  }

  private billingPage({ res }: Ctx): void {
    sendHtml(res, 200, "Billing portal", "Development stand-in: nothing to manage here. Close this page and return to Kivo.");
  }

  private async accountFromBody(req: IncomingMessage): Promise<Account> {
    return this.accountNamed(stringField(await readJsonObject(req), "email"));
  }

  private accountNamed(email: string | null): Account {
    const account = this.store.accountByEmail(normalizeEmail(email ?? ""));
    if (!account) throw new HttpError(404, "No account uses this email address.");
    return account;
  }
}

function newAccount(email: string, passwordHash: string | null): Account {
  return {
    id: randomUUID(),
    email,
    passwordHash,
    verified: false,
    planId: null,
    paymentCompleted: false,
    accessUntil: null,
    maxDevices: 0,
    hasStripeCustomer: false,
    createdAt: new Date().toISOString(),
  };
}

function profile(a: Account) {
  return {
    id: a.id,
    email: a.email,
    verified: a.verified,
    planId: a.planId,
    paymentCompleted: a.paymentCompleted,
    accessUntil: a.accessUntil,
    maxDevices: a.maxDevices,
    hasStripeCustomer: a.hasStripeCustomer,
  };
}

export interface Running {
  server: Server;
  service: Service;
  url: string;
  close(): Promise<void>;
}

/** Opens the data file, seeds the accounts and listens on 127.0.0.1. */
export async function startService(settings: Settings, log: Log): Promise<Running> {
  const store = Store.open(settings.dataFile);
  const service = new Service(settings, store, log);
  await service.seed();
  const server = createServer((req, res) => void service.handle(req, res));
  await new Promise<void>((resolve, reject) => {
    server.once("error", (e: NodeJS.ErrnoException) =>
      reject(e.code === "EADDRINUSE" ? new Error(`127.0.0.1:${settings.port} is already in use`) : e));
    server.listen(settings.port, "127.0.0.1", () => resolve());
  });
  const { port } = server.address() as AddressInfo;
  service.origin = `http://127.0.0.1:${port}`;
  return {
    server,
    service,
    url: service.origin,
    close: () =>
      new Promise<void>((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}
