// The service API client: requests with the bearer token, the `data` envelope, one shared
// refresh of an expired access token, and failures turned into messages to show.
import type { VpnConfig } from "../config/types";
import { ApiError, errorDescription, errorMessage, requestFailedMessage } from "./errors";
import { isJwtExpired } from "./jwt";
import { relayFetch, type RelayResponse } from "./relay";
import type {
  DeviceRegistration,
  NodeInfo,
  PortalSession,
  Profile,
  Provisioning,
  RefreshResult,
  SignInResult,
  VerificationResult,
} from "./types";

export interface RequestInitLike {
  method?: string;
  body?: string;
  headers?: Record<string, string>;
}

const TOKEN_EXPIRED = "Token expired.";
const NO_REFRESH_PATHS = ["/api/auth/refresh", "/api/auth/logout", "/api/auth/login"];
const PROVISIONING_ATTEMPTS = 30;
const DEFAULT_RETRY_AFTER_MS = 2000;

/** Later headers override earlier ones of the same name, compared without case. */
function mergeHeaders(...sets: Array<Record<string, string> | undefined>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const set of sets) {
    for (const [name, value] of Object.entries(set ?? {})) {
      for (const existing of Object.keys(out)) if (existing.toLowerCase() === name.toLowerCase()) delete out[existing];
      out[name] = value;
    }
  }
  return out;
}

/** The `data` member of a JSON answer body; nothing when the answer is not an object. */
function dataOf(bodyText: string): unknown {
  const body: unknown = JSON.parse(bodyText);
  return typeof body === "object" && body !== null ? (body as { data?: unknown }).data : undefined;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class ApiClient {
  readonly baseUrl: string;
  private accessToken: string | null = null;
  private refreshToken: string | null = null;
  private refreshPromise: Promise<boolean> | null = null;
  onSessionExpired: (() => void) | null = null;
  onTokensRefreshed: ((result: RefreshResult) => void) | null = null;

  constructor(baseUrl: string) {
    this.baseUrl = baseUrl;
  }

  // --- tokens ---

  setSession(accessToken: string | null, refreshToken: string | null = null): void {
    this.accessToken = accessToken;
    this.refreshToken = refreshToken;
  }

  setToken(accessToken: string | null): void {
    this.accessToken = accessToken;
    if (!accessToken) this.refreshToken = null;
  }

  hasToken(): boolean {
    return !!this.accessToken;
  }

  getAccessToken(): string | null {
    return this.accessToken;
  }

  getRefreshToken(): string | null {
    return this.refreshToken;
  }

  isAccessExpired(): boolean {
    return !this.accessToken || isJwtExpired(this.accessToken, 30);
  }

  // --- transport ---

  private url(path: string): string {
    return this.baseUrl.replace(/\/$/, "") + path;
  }

  private bearer(token: string | null): Record<string, string> {
    return token ? { Authorization: `Bearer ${token}` } : {};
  }

  private async send(url: string, init: RequestInitLike): Promise<RelayResponse> {
    try {
      return await relayFetch(url, init);
    } catch (failure) {
      throw new Error(errorMessage(failure, this.baseUrl));
    }
  }

  /**
   * Whether a request that was answered "Token expired." may be repeated: when another caller
   * refreshed while it was out the new token is used at once, otherwise one refresh is run
   * (shared with every caller waiting for it).
   */
  private async renewAfterExpiry(sentWith: string | null): Promise<boolean> {
    if (this.accessToken && this.accessToken !== sentWith) return true;
    return this.refreshAccessToken();
  }

  async request<T = unknown>(path: string, init: RequestInitLike = {}, extraHeaders: Record<string, string> = {}, allowRefresh = true): Promise<T> {
    const sentWith = this.accessToken;
    const headers = mergeHeaders({ "Content-Type": "application/json" }, extraHeaders, this.bearer(sentWith), init.headers);
    const res = await this.send(this.url(path), { method: init.method ?? "GET", body: init.body, headers });

    if (res.status === 401 && allowRefresh && !NO_REFRESH_PATHS.some((p) => path.includes(p))) {
      const body = await res.text();
      if (errorDescription(body) === TOKEN_EXPIRED) {
        if (await this.renewAfterExpiry(sentWith)) return this.request<T>(path, init, extraHeaders, false);
        this.clearAndNotifyExpired();
      }
      throw new ApiError(requestFailedMessage(401, body || res.statusText), 401);
    }
    if (res.status < 200 || res.status > 299) {
      const body = await res.text();
      throw new ApiError(requestFailedMessage(res.status, body || res.statusText), res.status);
    }
    if (res.status === 204) return undefined as T;
    return dataOf(await res.text()) as T;
  }

  /** One refresh at a time; every caller that found the token expired shares its outcome. */
  refreshAccessToken(): Promise<boolean> {
    if (!this.refreshToken) return Promise.resolve(false);
    if (this.refreshPromise) return this.refreshPromise;
    const used = this.refreshToken;
    const promise = (async () => {
      try {
        const result = await this.request<RefreshResult>(
          "/api/auth/refresh",
          { method: "POST", body: JSON.stringify({ refreshToken: used }) },
          {},
          false,
        );
        // An answer without a token is no refresh; one arriving after a sign-out is dropped.
        if (!result || typeof result.accessToken !== "string" || result.accessToken === "") return false;
        if (this.refreshToken !== used) return false;
        this.accessToken = result.accessToken;
        if (typeof result.refreshToken === "string" && result.refreshToken !== "") this.refreshToken = result.refreshToken;
        this.onTokensRefreshed?.(result);
        return true;
      } catch {
        return false;
      }
    })();
    this.refreshPromise = promise;
    void promise.finally(() => {
      if (this.refreshPromise === promise) this.refreshPromise = null;
    });
    return promise;
  }

  clearAndNotifyExpired(): void {
    this.accessToken = null;
    this.refreshToken = null;
    this.onSessionExpired?.();
  }

  // --- service operations ---

  login(email: string, password: string): Promise<SignInResult> {
    return this.request("/api/auth/login", { method: "POST", body: JSON.stringify({ email, password, client: "web" }) }, {}, false);
  }

  register(email: string, password: string, inviteCode?: string | null): Promise<unknown> {
    const body: Record<string, string> = { email, password, client: "web" };
    if (inviteCode?.trim()) body.inviteCode = inviteCode.trim();
    return this.request("/api/auth/register", { method: "POST", body: JSON.stringify(body) }, {}, false);
  }

  resendVerification(email: string): Promise<VerificationResult> {
    return this.request("/api/auth/resend-verification", { method: "POST", body: JSON.stringify({ email, client: "web" }) }, {}, false);
  }

  oauth(provider: string, idToken: string, inviteCode?: string | null): Promise<SignInResult> {
    const body: Record<string, string> = { provider, idToken, client: "web" };
    if (inviteCode?.trim()) body.inviteCode = inviteCode.trim();
    return this.request("/api/auth/oauth", { method: "POST", body: JSON.stringify(body) }, {}, false);
  }

  /** Tells the service to end the refresh token; never fails. The caller forgets the tokens. */
  async logout(): Promise<void> {
    if (!this.refreshToken) return;
    try {
      await this.request("/api/auth/logout", { method: "POST", body: JSON.stringify({ refreshToken: this.refreshToken }) }, {}, false);
    } catch {
      // Signing out goes on whatever the service said.
    }
  }

  me(): Promise<Profile> {
    return this.request("/api/auth/me");
  }

  createPortalSession(locale: string): Promise<PortalSession> {
    return this.request("/api/payment/portal", { method: "POST", body: JSON.stringify({ locale }) });
  }

  registerDevice(name: string, platform: string): Promise<DeviceRegistration> {
    return this.request("/api/devices", { method: "POST", body: JSON.stringify({ name, platform }) });
  }

  listNodes(): Promise<NodeInfo[]> {
    return this.request("/api/nodes");
  }

  /**
   * The region's VPN configuration, waiting while the service provisions it (at most 30
   * answers of 202). An expired token is refreshed once per call: a service that answers
   * "Token expired." again right after a successful refresh gets an ordinary 401 failure
   * instead of an endless loop.
   */
  async fetchVpnConfig(region: string, deviceId: string, deviceSecret: string): Promise<VpnConfig> {
    const url = this.url(`/api/vpn/config?region=${encodeURIComponent(region)}`);
    let refreshed = false;
    let attempts = 0;
    while (attempts < PROVISIONING_ATTEMPTS) {
      const sentWith = this.accessToken;
      const headers = {
        "Content-Type": "application/json",
        "X-Device-Id": deviceId,
        "X-Device-Token": deviceSecret,
        ...this.bearer(sentWith),
      };
      const res = await this.send(url, { method: "GET", headers });

      if (res.status === 401) {
        const body = await res.text();
        if (errorDescription(body) === TOKEN_EXPIRED && !refreshed) {
          refreshed = true;
          if (await this.renewAfterExpiry(sentWith)) continue;
          this.clearAndNotifyExpired();
        }
        throw new Error(requestFailedMessage(401, body || res.statusText));
      }
      if (res.status === 402) {
        const description = errorDescription(await res.text())?.trim();
        throw new ApiError(description || "An active plan is required.", 402);
      }
      if (res.status === 202) {
        attempts += 1;
        if (attempts >= PROVISIONING_ATTEMPTS) break;
        await sleep(retryAfter(await res.text()));
        continue;
      }
      if (res.status < 200 || res.status > 299) {
        const body = await res.text();
        throw new Error(requestFailedMessage(res.status, body || res.statusText));
      }
      const data = res.status === 204 ? undefined : dataOf(await res.text());
      if (typeof data !== "object" || data === null) throw new Error("The service sent no VPN configuration.");
      return data as VpnConfig;
    }
    throw new Error("VPN config provisioning timed out");
  }
}

function retryAfter(bodyText: string): number {
  try {
    const data = dataOf(bodyText) as Provisioning | undefined;
    const ms = data?.retryAfterMs;
    return typeof ms === "number" && Number.isFinite(ms) && ms >= 0 ? ms : DEFAULT_RETRY_AFTER_MS;
  } catch {
    return DEFAULT_RETRY_AFTER_MS;
  }
}
