import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { DEMO, UNPAID, UNVERIFIED, description, jwtPayload, sleep, start, verificationLink, type Harness } from "./harness.js";

describe("sign-in with e-mail and password", () => {
  let h: Harness;
  before(async () => { h = await start(); });
  after(() => h.close());

  test("the demo account signs in with a JWT-shaped access token carrying a real exp", async () => {
    const a = await h.call("POST", "/api/auth/login", { body: { ...DEMO, client: "web" } });
    assert.equal(a.status, 200);
    const { accessToken, refreshToken, email } = a.body.data;
    assert.equal(email, DEMO.email);
    assert.equal(accessToken.split(".").length, 3);
    assert.equal(typeof refreshToken, "string");
    const claims = jwtPayload(accessToken);
    assert.equal(claims.exp - claims.iat, 900);
    assert.ok(Math.abs(claims.iat - Date.now() / 1000) < 5);
  });

  const failures: Array<[string, unknown, number, string]> = [
    ["wrong password", { email: DEMO.email, password: "not-the-password" }, 401, "Incorrect email or password."],
    ["unknown address", { email: "nobody@kivo.dev", password: "whatever-123" }, 401, "Incorrect email or password."],
    ["missing password", { email: DEMO.email }, 400, "Email and password are required."],
    ["body not JSON", "{not json", 400, "Request body must be a JSON object."],
    ["unverified with a wrong password", { email: UNVERIFIED.email, password: "wrong-pass-1" }, 401, "Incorrect email or password."],
  ];
  for (const [name, body, status, text] of failures) {
    test(`refused: ${name}`, async () => {
      const a = await h.call("POST", "/api/auth/login", { body });
      assert.equal(a.status, status);
      assert.equal(description(a), text);
    });
  }

  test("an unverified account gets 403 whose text contains \"verify your email\"", async () => {
    const a = await h.call("POST", "/api/auth/login", { body: UNVERIFIED });
    assert.equal(a.status, 403);
    assert.match(description(a)!.toLowerCase(), /verify your email/);
  });

  test("the address is matched without case and surrounding blanks", async () => {
    const a = await h.call("POST", "/api/auth/login", { body: { email: "  Demo@KIVO.dev ", password: DEMO.password } });
    assert.equal(a.status, 200);
    assert.equal(a.body.data.email, DEMO.email);
  });

  test("a stale bearer on the sign-in call does not get in the way", async () => {
    const a = await h.call("POST", "/api/auth/login", { body: DEMO, token: "x.y.z" });
    assert.equal(a.status, 200);
  });

  test("profiles of the seeded accounts", async () => {
    const demo = await h.call("GET", "/api/auth/me", { token: (await h.signIn()).accessToken });
    assert.equal(demo.status, 200);
    assert.deepEqual(
      { ...demo.body.data, id: undefined, accessUntil: undefined },
      { id: undefined, email: DEMO.email, verified: true, planId: "pro", paymentCompleted: true, accessUntil: undefined,
        maxDevices: 5, hasStripeCustomer: true },
    );
    assert.ok(Date.parse(demo.body.data.accessUntil) > Date.now());
    const unpaid = await h.call("GET", "/api/auth/me", { token: (await h.signIn(UNPAID.email, UNPAID.password)).accessToken });
    assert.equal(unpaid.body.data.paymentCompleted, false);
    assert.equal(unpaid.body.data.planId, "starter");
    assert.ok(Date.parse(unpaid.body.data.accessUntil) < Date.now());
  });
});

describe("registration and verification", () => {
  let h: Harness;
  before(async () => { h = await start(); });
  after(() => h.close());

  test("register, refused sign-in, printed link verifies, then sign-in works", async () => {
    const reg = await h.call("POST", "/api/auth/register", { body: { email: " New.User@Example.com", password: "secret-123", client: "web" } });
    assert.equal(reg.status, 201);
    assert.equal(reg.body.data.email, "new.user@example.com");
    const refused = await h.call("POST", "/api/auth/login", { body: { email: "new.user@example.com", password: "secret-123" } });
    assert.equal(refused.status, 403);

    const link = verificationLink(h.lines, "new.user@example.com");
    assert.ok(link.startsWith(`${h.url}/dev/verify?token=`));
    const page = await fetch(link);
    assert.equal(page.status, 200);
    assert.equal((await fetch(link)).status, 400, "a link works once");

    await h.signIn("new.user@example.com", "secret-123");
  });

  test("a registered address, in any case, answers 409", async () => {
    for (const email of [DEMO.email, "DEMO@kivo.dev", UNVERIFIED.email]) {
      const a = await h.call("POST", "/api/auth/register", { body: { email, password: "another-123" } });
      assert.equal(a.status, 409, email);
      assert.match(description(a)!, /already exists/);
    }
  });

  test("two registrations of one address at the same time create one account", async () => {
    const body = { email: "race@example.com", password: "secret-123" };
    const answers = await Promise.all([1, 2, 3].map(() => h.call("POST", "/api/auth/register", { body })));
    assert.deepEqual(answers.map((a) => a.status).sort(), [201, 409, 409]);
    assert.equal(h.service.store.data.accounts.filter((a) => a.email === "race@example.com").length, 1);
  });

  const bad: Array<[string, unknown, string]> = [
    ["no e-mail", { password: "secret-123" }, "Enter a valid email address."],
    ["not an e-mail", { email: "user@localhost", password: "secret-123" }, "Enter a valid email address."],
    ["short password", { email: "short@example.com", password: "1234567" }, "Password must be at least 8 characters."],
    ["password not text", { email: "num@example.com", password: 12345678 }, "Password must be at least 8 characters."],
  ];
  for (const [name, body, text] of bad) {
    test(`register refused: ${name}`, async () => {
      const a = await h.call("POST", "/api/auth/register", { body });
      assert.equal(a.status, 400);
      assert.equal(description(a), text);
    });
  }

  test("resend gives a message and a new link; a verified address is told so", async () => {
    await h.call("POST", "/api/auth/register", { body: { email: "resend@example.com", password: "secret-123" } });
    const first = verificationLink(h.lines, "resend@example.com");
    const a = await h.call("POST", "/api/auth/resend-verification", { body: { email: "Resend@example.com", client: "web" } });
    assert.equal(a.status, 200);
    assert.equal(a.body.data.message, "We sent a new confirmation link to resend@example.com.");
    const second = verificationLink(h.lines, "resend@example.com");
    assert.notEqual(second, first);
    assert.equal((await fetch(second)).status, 200);

    const verified = await h.call("POST", "/api/auth/resend-verification", { body: { email: "resend@example.com" } });
    assert.equal(verified.body.data.message, "resend@example.com is already verified. Sign in with your password.");
    const unknown = await h.call("POST", "/api/auth/resend-verification", { body: { email: "ghost@example.com" } });
    assert.equal(unknown.status, 200);
  });

  test("the development verify endpoint unlocks an account by address", async () => {
    await h.call("POST", "/api/auth/register", { body: { email: "quick@example.com", password: "secret-123" } });
    const a = await h.call("POST", "/dev/verify", { body: { email: "quick@example.com" } });
    assert.equal(a.body.data.verified, true);
    await h.signIn("quick@example.com", "secret-123");
  });

  test("passwords and tokens never reach the log", async () => {
    await h.call("POST", "/api/auth/register", { body: { email: "quiet@example.com", password: "very-secret-pw" } });
    const session = await h.signIn();
    const joined = h.lines.join("\n");
    for (const secret of ["very-secret-pw", DEMO.password, session.accessToken, session.refreshToken]) {
      assert.ok(!joined.includes(secret), "a secret was logged");
    }
  });
});

describe("Google sign-in exchange", () => {
  let h: Harness;
  before(async () => { h = await start(); });
  after(() => h.close());

  const idToken = (claims: object) =>
    [{ alg: "RS256", typ: "JWT" }, claims].map((p) => Buffer.from(JSON.stringify(p)).toString("base64url")).join(".") + ".sig";

  test("a well-formed ID token with an e-mail signs in and creates a verified account", async () => {
    const a = await h.call("POST", "/api/auth/oauth", {
      body: { provider: "google", idToken: idToken({ sub: "1", email: "G.User@gmail.com", exp: Date.now() / 1000 + 600 }), client: "web" },
    });
    assert.equal(a.status, 200);
    assert.equal(a.body.data.email, "g.user@gmail.com");
    const me = await h.call("GET", "/api/auth/me", { token: a.body.data.accessToken });
    assert.equal(me.body.data.verified, true);
    assert.equal(me.body.data.paymentCompleted, false);
  });

  test("a Google sign-in to an existing address reaches that account", async () => {
    const a = await h.call("POST", "/api/auth/oauth", { body: { provider: "google", idToken: idToken({ email: DEMO.email }) } });
    const me = await h.call("GET", "/api/auth/me", { token: a.body.data.accessToken });
    assert.equal(me.body.data.planId, "pro");
  });

  const refused: Array<[string, unknown, number, string]> = [
    ["another provider", { provider: "apple", idToken: idToken({ email: "a@b.co" }) }, 400, "Unsupported sign-in provider: apple."],
    ["not a JWT", { provider: "google", idToken: "abc" }, 401, "Invalid Google ID token."],
    ["payload not JSON", { provider: "google", idToken: "eyJhIjoxfQ.bm90anNvbg.sig" }, 401, "Invalid Google ID token."],
    ["no e-mail", { provider: "google", idToken: idToken({ sub: "2" }) }, 401, "Google ID token carries no email address."],
    ["expired", { provider: "google", idToken: idToken({ email: "a@b.co", exp: 1000 }) }, 401, "Google ID token expired."],
  ];
  for (const [name, body, status, text] of refused) {
    test(`refused: ${name}`, async () => {
      const a = await h.call("POST", "/api/auth/oauth", { body });
      assert.equal(a.status, status);
      assert.equal(description(a), text);
    });
  }
});

describe("token lifetime, refresh and sign-out", () => {
  let h: Harness;
  // Lifetimes count in whole seconds from a truncated issue time, so a 1 s token may live for
  // almost no time at all; 3 s leaves the first use room on a busy machine.
  before(async () => { h = await start({ KIVO_SERVICE_TOKEN_TTL_SECONDS: "3" }); });
  after(() => h.close());

  test("an access token expires after its lifetime with \"Token expired.\" and a refresh brings a working pair", async () => {
    const session = await h.signIn();
    assert.equal((await h.call("GET", "/api/auth/me", { token: session.accessToken })).status, 200);
    let expired = await h.call("GET", "/api/nodes", { token: session.accessToken });
    for (const deadline = Date.now() + 8000; expired.status === 200 && Date.now() < deadline;) {
      await sleep(250);
      expired = await h.call("GET", "/api/nodes", { token: session.accessToken });
    }
    assert.equal(expired.status, 401);
    assert.equal(description(expired), "Token expired.");

    const r = await h.call("POST", "/api/auth/refresh", { body: { refreshToken: session.refreshToken }, token: session.accessToken });
    assert.equal(r.status, 200);
    assert.equal(r.body.data.email, DEMO.email);
    assert.notEqual(r.body.data.refreshToken, session.refreshToken);
    assert.equal((await h.call("GET", "/api/auth/me", { token: r.body.data.accessToken })).status, 200);

    const reused = await h.call("POST", "/api/auth/refresh", { body: { refreshToken: session.refreshToken } });
    assert.equal(reused.status, 401, "a refresh token is used once");
  });

  test("a forged or foreign token is never called expired", async () => {
    const { accessToken } = await h.signIn();
    const [head, payload] = accessToken.split(".");
    const claims = { ...JSON.parse(Buffer.from(payload!, "base64url").toString()), exp: 1 };
    const forged = `${head}.${Buffer.from(JSON.stringify(claims)).toString("base64url")}.${accessToken.split(".")[2]}`;
    for (const token of [forged, "not-a-token", `${head}.${payload}.AAAA`]) {
      const a = await h.call("GET", "/api/auth/me", { token });
      assert.equal(a.status, 401);
      assert.equal(description(a), "Invalid access token.");
    }
    const none = await h.call("GET", "/api/auth/me");
    assert.equal(none.status, 401);
    assert.equal(description(none), "Sign in required.");
  });

  test("logout ends the refresh token; unknown refresh tokens are refused", async () => {
    const session = await h.signIn();
    const out = await h.call("POST", "/api/auth/logout", { body: { refreshToken: session.refreshToken } });
    assert.equal(out.status, 204);
    assert.equal(out.text, "");
    for (const refreshToken of [session.refreshToken, "made-up", undefined]) {
      const a = await h.call("POST", "/api/auth/refresh", { body: { refreshToken } });
      assert.equal(a.status, 401);
      assert.equal(description(a), "Your session has ended. Sign in again.");
    }
  });

  test("revoking an account's sessions makes its next refresh fail", async () => {
    const session = await h.signIn(UNPAID.email, UNPAID.password);
    const revoked = await h.call("POST", "/dev/revoke-sessions", { body: { email: UNPAID.email } });
    assert.ok(revoked.body.data.revoked >= 1);
    assert.equal((await h.call("POST", "/api/auth/refresh", { body: { refreshToken: session.refreshToken } })).status, 401);
  });
});
