import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridgeBackend } from "../bridge";
import { ApiClient, ApiError, errorDescription, errorMessage, isJwtExpired, relayFetch, requestFailedMessage } from ".";

interface Req {
  method: string;
  url: string;
  headers: Record<string, string>;
  body?: string;
}
interface Answer {
  status: number;
  body?: string;
}

const BASE = "https://api.example.test";
const json = (status: number, value: unknown): Answer => ({ status, body: JSON.stringify(value) });
const ok = (data: unknown) => json(200, { data });
const failure = (status: number, description: string) => json(status, { error: { description } });
const EXPIRED = failure(401, "Token expired.");

/** The backend's `api_fetch` as a function of the request; records every request. */
function installApi(handler: (req: Req) => Answer | Promise<Answer>): Req[] {
  const requests: Req[] = [];
  setBridgeBackend({
    async invoke(command, args) {
      if (command !== "api_fetch") throw `Command ${command} not found`;
      const req = args as unknown as Req;
      requests.push(req);
      const answer = await handler(req);
      return { status: answer.status, body: answer.body ?? "" };
    },
    listen: () => () => undefined,
  });
  return requests;
}

const path = (req: Req) => new URL(req.url).pathname;

function jwt(expSecondsFromNow: number | undefined, now = Date.now()): string {
  const b64 = (v: unknown) => Buffer.from(JSON.stringify(v)).toString("base64url");
  const payload = expSecondsFromNow === undefined ? { sub: "u" } : { sub: "u", exp: Math.floor(now / 1000) + expSecondsFromNow };
  return `${b64({ alg: "HS256" })}.${b64(payload)}.sig`;
}

afterEach(() => {
  setBridgeBackend(undefined);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("ApiClient.request", () => {
  it("sends the headers in order, later ones overriding, to the base URL without its trailing slash", async () => {
    const requests = installApi(() => ok({ fine: true }));
    const client = new ApiClient(`${BASE}/`);
    client.setSession("tok", "ref");
    const data = await client.request("/api/things", { method: "post", body: '{"a":1}', headers: { "content-type": "text/plain", "X-Init": "i" } }, { "X-Extra": "e" });
    expect(data).toEqual({ fine: true });
    expect(requests).toEqual([
      {
        method: "POST",
        url: `${BASE}/api/things`,
        headers: { "X-Extra": "e", Authorization: "Bearer tok", "content-type": "text/plain", "X-Init": "i" },
        body: '{"a":1}',
      },
    ]);
  });

  it("sends no bearer header while signed out and no body for a GET", async () => {
    const requests = installApi(() => ok([]));
    await new ApiClient(BASE).listNodes();
    expect(requests[0]).toEqual({ method: "GET", url: `${BASE}/api/nodes`, headers: { "Content-Type": "application/json" } });
  });

  it("gives nothing for 204 without failing", async () => {
    installApi(() => ({ status: 204 }));
    await expect(new ApiClient(BASE).request("/api/x")).resolves.toBeUndefined();
  });

  it.each([
    [failure(400, "  Email already registered.  "), "Email already registered.", 400],
    [{ status: 500, body: "<html>oops</html>" }, "Request failed (500).", 500],
    [{ status: 503, body: "" }, "Request failed (503).", 503],
    [failure(401, "Invalid credentials."), "Invalid credentials.", 401],
  ])("turns a failure answer into an ApiError (%#)", async (answer, message, status) => {
    installApi(() => answer);
    const error = await new ApiClient(BASE).request("/api/x").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ name: "ApiError", message, status });
  });

  it("turns a transport failure into the network sentence with the base URL's host", async () => {
    setBridgeBackend(undefined);
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
    const error = await new ApiClient(BASE).me().catch((e: Error) => e);
    expect(error).not.toBeInstanceOf(ApiError);
    expect((error as Error).message).toBe("Cannot reach api.example.test. Check your internet connection. Sign-in uses the API before VPN connects.");
  });

  it("passes a backend relay error through as the message", async () => {
    setBridgeBackend({
      invoke: async () => Promise.reject("api_fetch: URL not allowed"),
      listen: () => () => undefined,
    });
    await expect(new ApiClient(BASE).me()).rejects.toThrow("api_fetch: URL not allowed");
  });
});

describe("token refresh", () => {
  it("refreshes once for two requests that find the token expired together, and repeats both", async () => {
    let expiredAnswers = 0;
    let releaseRefresh!: () => void;
    const refreshGate = new Promise<void>((resolve) => (releaseRefresh = resolve));
    const requests = installApi(async (req) => {
      if (path(req) === "/api/auth/refresh") {
        await refreshGate;
        return ok({ accessToken: "new", refreshToken: "ref2", email: "me@example.com" });
      }
      if (req.headers.Authorization === "Bearer old") {
        if (++expiredAnswers === 2) setTimeout(releaseRefresh, 0);
        return EXPIRED;
      }
      return ok({ path: path(req), auth: req.headers.Authorization });
    });
    const client = new ApiClient(BASE);
    client.setSession("old", "ref1");
    const refreshed = vi.fn();
    client.onTokensRefreshed = refreshed;

    const [me, nodes] = await Promise.all([client.me(), client.listNodes()]);

    expect(me).toEqual({ path: "/api/auth/me", auth: "Bearer new" });
    expect(nodes).toEqual({ path: "/api/nodes", auth: "Bearer new" });
    const refreshes = requests.filter((r) => path(r) === "/api/auth/refresh");
    expect(refreshes).toHaveLength(1);
    expect(JSON.parse(refreshes[0].body ?? "")).toEqual({ refreshToken: "ref1" });
    expect(refreshes[0].headers.Authorization).toBe("Bearer old");
    expect(refreshed).toHaveBeenCalledOnce();
    expect(refreshed).toHaveBeenCalledWith({ accessToken: "new", refreshToken: "ref2", email: "me@example.com" });
    expect([client.getAccessToken(), client.getRefreshToken()]).toEqual(["new", "ref2"]);
  });

  it("repeats without a second refresh when the token was already renewed while the request was out", async () => {
    let meCalls = 0;
    const requests = installApi(async (req) => {
      if (path(req) === "/api/auth/refresh") return ok({ accessToken: "new", refreshToken: "ref2" });
      if (path(req) === "/api/auth/me" && ++meCalls === 1) {
        // Answered only after another caller's refresh has finished.
        await client.refreshAccessToken();
        return EXPIRED;
      }
      return ok({ auth: req.headers.Authorization });
    });
    const client = new ApiClient(BASE);
    client.setSession("old", "ref1");
    await expect(client.me()).resolves.toEqual({ auth: "Bearer new" });
    expect(requests.filter((r) => path(r) === "/api/auth/refresh")).toHaveLength(1);
  });

  it.each(["/api/auth/login", "/api/auth/logout", "/api/auth/refresh"])("never refreshes after a 401 on %s", async (p) => {
    const requests = installApi(() => EXPIRED);
    const client = new ApiClient(BASE);
    client.setSession("old", "ref1");
    const error = await client.request(p, { method: "POST", body: "{}" }).catch((e: unknown) => e);
    expect(error).toMatchObject({ name: "ApiError", status: 401, message: "Token expired." });
    expect(requests).toHaveLength(1);
    expect(client.getAccessToken()).toBe("old");
  });

  it("signs the client out and reports the 401 when the refresh fails", async () => {
    installApi((req) => (path(req) === "/api/auth/refresh" ? failure(401, "Refresh token revoked.") : EXPIRED));
    const client = new ApiClient(BASE);
    client.setSession("old", "ref1");
    const expired = vi.fn();
    client.onSessionExpired = expired;
    const error = await client.me().catch((e: unknown) => e);
    expect(error).toMatchObject({ name: "ApiError", status: 401, message: "Token expired." });
    expect(expired).toHaveBeenCalledOnce();
    expect([client.getAccessToken(), client.getRefreshToken()]).toEqual([null, null]);
  });

  it("reports a second expiry within the repeated request as an ordinary 401", async () => {
    const requests = installApi((req) => (path(req) === "/api/auth/refresh" ? ok({ accessToken: "new", refreshToken: "ref2" }) : EXPIRED));
    const client = new ApiClient(BASE);
    client.setSession("old", "ref1");
    const expired = vi.fn();
    client.onSessionExpired = expired;
    await expect(client.me()).rejects.toMatchObject({ status: 401, message: "Token expired." });
    expect(requests.map(path)).toEqual(["/api/auth/me", "/api/auth/refresh", "/api/auth/me"]);
    expect(expired).not.toHaveBeenCalled();
  });

  it("does not refresh without a refresh token, and treats an answer without a token as a failed refresh", async () => {
    const requests = installApi(() => ok({ refreshToken: "only" }));
    const client = new ApiClient(BASE);
    client.setSession("old");
    await expect(client.refreshAccessToken()).resolves.toBe(false);
    expect(requests).toHaveLength(0);
    client.setSession("old", "ref1");
    await expect(client.refreshAccessToken()).resolves.toBe(false);
    expect(client.getAccessToken()).toBe("old");
  });

  it("drops a refresh answer that arrives after a sign-out", async () => {
    let answer!: (a: Answer) => void;
    installApi(() => new Promise<Answer>((resolve) => (answer = resolve)));
    const client = new ApiClient(BASE);
    client.setSession("old", "ref1");
    const refreshed = vi.fn();
    client.onTokensRefreshed = refreshed;
    const pending = client.refreshAccessToken();
    await vi.waitFor(() => expect(answer).toBeDefined());
    client.setSession(null);
    answer(ok({ accessToken: "new", refreshToken: "ref2" }));
    await expect(pending).resolves.toBe(false);
    expect(client.hasToken()).toBe(false);
    expect(refreshed).not.toHaveBeenCalled();
  });
});

describe("service operations", () => {
  it("sends the documented bodies, with an invite code only when one is given", async () => {
    const requests = installApi(() => ok({}));
    const client = new ApiClient(BASE);
    await client.login("me@example.com", "pw");
    await client.register("me@example.com", "pw", "");
    await client.register("me@example.com", "pw", "INVITE");
    await client.resendVerification("me@example.com");
    await client.oauth("google", "id-token");
    await client.createPortalSession("en");
    await client.registerDevice("Linux x86_64", "linux");
    expect(requests.map((r) => [r.method, path(r), JSON.parse(r.body ?? "null")])).toEqual([
      ["POST", "/api/auth/login", { email: "me@example.com", password: "pw", client: "web" }],
      ["POST", "/api/auth/register", { email: "me@example.com", password: "pw", client: "web" }],
      ["POST", "/api/auth/register", { email: "me@example.com", password: "pw", client: "web", inviteCode: "INVITE" }],
      ["POST", "/api/auth/resend-verification", { email: "me@example.com", client: "web" }],
      ["POST", "/api/auth/oauth", { provider: "google", idToken: "id-token", client: "web" }],
      ["POST", "/api/payment/portal", { locale: "en" }],
      ["POST", "/api/devices", { name: "Linux x86_64", platform: "linux" }],
    ]);
  });

  it("logs out with the refresh token, ignores every failure and leaves the tokens to the caller", async () => {
    const requests = installApi(() => ({ status: 500 }));
    const client = new ApiClient(BASE);
    await client.logout();
    expect(requests).toHaveLength(0);
    client.setSession("tok", "ref");
    await expect(client.logout()).resolves.toBeUndefined();
    expect(JSON.parse(requests[0].body ?? "")).toEqual({ refreshToken: "ref" });
    expect(client.getRefreshToken()).toBe("ref");
  });

  it("setToken without a token forgets the refresh token too", () => {
    const client = new ApiClient(BASE);
    client.setSession("tok", "ref");
    client.setToken("other");
    expect(client.getRefreshToken()).toBe("ref");
    client.setToken(null);
    expect([client.hasToken(), client.getRefreshToken()]).toEqual([false, null]);
  });
});

describe("fetchVpnConfig", () => {
  const RECORD = { name: "Frankfurt", shadowsocks: { server: "203.0.113.7", port: 8388, method: "m", serverPassword: "s", userPassword: "u" } };

  beforeEach(() => vi.useFakeTimers());

  it("sends the device headers and the encoded region", async () => {
    const requests = installApi(() => ok(RECORD));
    const client = new ApiClient(BASE);
    client.setSession("tok", "ref");
    await expect(client.fetchVpnConfig("a b/c", "dev-1", "secret-1")).resolves.toEqual(RECORD);
    expect(requests[0]).toEqual({
      method: "GET",
      url: `${BASE}/api/vpn/config?region=a%20b%2Fc`,
      headers: { "Content-Type": "application/json", "X-Device-Id": "dev-1", "X-Device-Token": "secret-1", Authorization: "Bearer tok" },
    });
  });

  it("waits retryAfterMs after each 202 and gives the record once it is ready", async () => {
    let calls = 0;
    installApi(() => (++calls <= 3 ? json(202, { data: { retryAfterMs: 500 } }) : ok(RECORD)));
    const result = vi.fn();
    void new ApiClient(BASE).fetchVpnConfig("de", "d", "s").then(result);
    await vi.advanceTimersByTimeAsync(1499);
    expect(result).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toHaveBeenCalledWith(RECORD);
    expect(calls).toBe(4);
  });

  it("gives up after 30 answers of 202, waiting 2000 ms between them when no delay is given", async () => {
    const requests = installApi(() => json(202, { data: {} }));
    const outcome = new ApiClient(BASE).fetchVpnConfig("de", "d", "s").catch((e: Error) => e);
    await vi.advanceTimersByTimeAsync(29 * 2000 - 1);
    expect(requests).toHaveLength(29);
    await vi.advanceTimersByTimeAsync(1);
    const error = await outcome;
    expect(requests).toHaveLength(30);
    expect(error).not.toBeInstanceOf(ApiError);
    expect((error as Error).message).toBe("VPN config provisioning timed out");
  });

  it.each([
    [json(402, {}), "An active plan is required."],
    [failure(402, " Your trial has ended. "), "Your trial has ended."],
  ])("fails a 402 with status 402 (%#)", async (answer, message) => {
    installApi(() => answer);
    await expect(new ApiClient(BASE).fetchVpnConfig("de", "d", "s")).rejects.toMatchObject({ name: "ApiError", status: 402, message });
  });

  it("fails other statuses with a plain error", async () => {
    installApi(() => failure(404, "Unknown region."));
    const error = await new ApiClient(BASE).fetchVpnConfig("zz", "d", "s").catch((e: Error) => e);
    expect(error).not.toBeInstanceOf(ApiError);
    expect((error as Error).message).toBe("Unknown region.");
  });

  it("refreshes an expired token without counting the attempt", async () => {
    const requests = installApi((req) => {
      if (path(req) === "/api/auth/refresh") return ok({ accessToken: "new", refreshToken: "ref2" });
      return req.headers.Authorization === "Bearer old" ? EXPIRED : ok(RECORD);
    });
    const client = new ApiClient(BASE);
    client.setSession("old", "ref1");
    await expect(client.fetchVpnConfig("de", "d", "s")).resolves.toEqual(RECORD);
    expect(requests.map(path)).toEqual(["/api/vpn/config", "/api/auth/refresh", "/api/vpn/config"]);
  });

  it("refreshes at most once per call when the service keeps answering Token expired.", async () => {
    const requests = installApi((req) => (path(req) === "/api/auth/refresh" ? ok({ accessToken: `t${requests.length}`, refreshToken: "r" }) : EXPIRED));
    const client = new ApiClient(BASE);
    client.setSession("old", "ref1");
    const expired = vi.fn();
    client.onSessionExpired = expired;
    const error = await client.fetchVpnConfig("de", "d", "s").catch((e: Error) => e);
    expect((error as Error).message).toBe("Token expired.");
    expect(requests.filter((r) => path(r) === "/api/auth/refresh")).toHaveLength(1);
    expect(expired).not.toHaveBeenCalled();
  });

  it("signs out and fails when the refresh fails", async () => {
    installApi((req) => (path(req) === "/api/auth/refresh" ? { status: 500 } : EXPIRED));
    const client = new ApiClient(BASE);
    client.setSession("old", "ref1");
    const expired = vi.fn();
    client.onSessionExpired = expired;
    await expect(client.fetchVpnConfig("de", "d", "s")).rejects.toThrow("Token expired.");
    expect(expired).toHaveBeenCalledOnce();
    expect(client.hasToken()).toBe(false);
  });

  it("fails clearly when a success carries no configuration", async () => {
    installApi(() => json(200, {}));
    await expect(new ApiClient(BASE).fetchVpnConfig("de", "d", "s")).rejects.toThrow("The service sent no VPN configuration.");
  });
});

describe("token expiry", () => {
  const now = Date.UTC(2026, 0, 1);

  it.each([
    ["without a dot", "abc", true],
    ["whose payload has no exp", jwt(undefined, now), true],
    ["whose payload is not JSON", "a.bm90IGpzb24.c", true],
    ["expiring in 20 seconds", jwt(20, now), true],
    ["expiring in 40 seconds", jwt(40, now), false],
    ["expired an hour ago", jwt(-3600, now), true],
  ])("a token %s counts as expired: %s", (_name, token, expected) => {
    expect(isJwtExpired(token, 30, now)).toBe(expected);
  });

  it("isAccessExpired holds with no token and uses the 30-second margin", () => {
    const client = new ApiClient(BASE);
    expect(client.isAccessExpired()).toBe(true);
    client.setSession(jwt(40), "r");
    expect(client.isAccessExpired()).toBe(false);
    client.setSession(jwt(20), "r");
    expect(client.isAccessExpired()).toBe(true);
  });
});

describe("error mapping", () => {
  const NETWORK = (host: string) => `Cannot reach ${host}. Check your internet connection. Sign-in uses the API before VPN connects.`;

  it.each([
    ["an empty message", new Error("   "), BASE, "Something went wrong. Try again."],
    ["nothing at all", undefined, BASE, "Something went wrong. Try again."],
    ["a status and a JSON failure body", '502: {"error":{"description":" Upstream down. "}}', BASE, "Upstream down."],
    ["a status and a body over lines", "503:\n<html>\nbusy</html>", BASE, "Request failed (503)."],
    ["a status and nothing", "404:", BASE, "Request failed (404)."],
    ["Safari's network failure", new Error("Load failed"), BASE, NETWORK("api.example.test")],
    ["a network failure text", "NetworkError when attempting to fetch resource.", BASE, NETWORK("api.example.test")],
    ["a type error", new TypeError("x"), "", NETWORK("api.kivo.dev")],
    ["an error named NetworkError", Object.assign(new Error("offline"), { name: "NetworkError" }), "not a url", NETWORK("api.kivo.dev")],
    ["an ApiError", new ApiError("Invalid credentials.", 401), BASE, "Invalid credentials."],
    ["a backend text", "  helper not reachable  ", BASE, "helper not reachable"],
  ])("%s", (_name, error, base, expected) => {
    expect(errorMessage(error, base)).toBe(expected);
  });

  it("reads the service's description from a body", () => {
    expect(errorDescription('{"error":{"description":"  x "}}')).toBe("  x ");
    expect(errorDescription('{"error":"x"}')).toBeUndefined();
    expect(errorDescription("not json")).toBeUndefined();
    expect(requestFailedMessage(418, '{"error":{"description":"   "}}')).toBe("Request failed (418).");
  });
});

describe("relayFetch", () => {
  it("collects any header form into one object for api_fetch and passes only a text body", async () => {
    const requests = installApi(() => ({ status: 201, body: '{"data":1}' }));
    const res = await relayFetch(`${BASE}/x`, { headers: new Headers({ "X-A": "1" }), body: new Uint8Array([1]) });
    await relayFetch(`${BASE}/y`, { method: "delete", headers: [["X-B", "2"]], body: "text" });
    expect(requests).toEqual([
      { method: "GET", url: `${BASE}/x`, headers: { "x-a": "1" } },
      { method: "DELETE", url: `${BASE}/y`, headers: { "X-B": "2" }, body: "text" },
    ]);
    expect([res.ok, res.status, res.statusText, await res.json()]).toEqual([true, 201, "201", { data: 1 }]);
  });

  it("uses the web view's fetch outside the shell", async () => {
    setBridgeBackend(undefined);
    const fetchMock = vi.fn(async () => new Response('{"data":2}', { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    const res = await relayFetch(`${BASE}/z`, { method: "GET" });
    expect(await res.json()).toEqual({ data: 2 });
    expect(fetchMock).toHaveBeenCalledWith(`${BASE}/z`, { method: "GET" });
  });
});
