import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../api";
import { makeKit } from "../app/testKit";

const stored = { accessToken: "old-access", refreshToken: "old-refresh", email: "a@b.io" };

describe("restoreSignIn", () => {
  it("refreshes an access token about to expire before asking for the profile", async () => {
    const kit = makeKit();
    kit.api.isAccessExpired.mockReturnValue(true);
    kit.api.getAccessToken.mockReturnValue("new-access");
    kit.api.getRefreshToken.mockReturnValue("new-refresh");
    expect(await kit.kivo.account.restoreSignIn(stored, false)).toBe(true);
    expect(kit.api.refreshAccessToken.mock.invocationCallOrder[0]).toBeLessThan(kit.api.me.mock.invocationCallOrder[0]);
    expect(kit.storedSignIn()).toEqual({ accessToken: "new-access", refreshToken: "new-refresh", email: "a@b.io" });
    expect(kit.kivo.state.email).toBe("a@b.io");
  });

  it("a failed refresh gives false and leaves the stored sign-in and a running core alone", async () => {
    const kit = makeKit();
    kit.setStoredSignIn(stored);
    kit.api.isAccessExpired.mockReturnValue(true);
    kit.api.refreshAccessToken.mockResolvedValue(false);
    expect(await kit.kivo.account.restoreSignIn(stored, true)).toBe(false);
    expect(kit.storedSignIn()).toEqual(stored);
    expect(kit.cmds()).not.toContain("stop_vpn");
    expect(kit.api.me).not.toHaveBeenCalled();
  });

  it("with the core running, a failing profile stops the tunnel and tries once more", async () => {
    const kit = makeKit();
    kit.setStoredSignIn(stored);
    kit.api.me.mockRejectedValueOnce(new ApiError("Request failed (500).", 500));
    expect(await kit.kivo.account.restoreSignIn(stored, true)).toBe(true);
    expect(kit.api.me).toHaveBeenCalledTimes(2);
    expect(kit.cmds()).toContain("stop_vpn");
  });

  it("drops the stored sign-in when the profile keeps failing", async () => {
    const kit = makeKit();
    kit.setStoredSignIn(stored);
    kit.api.me.mockRejectedValue(new ApiError("Invalid access token.", 401));
    expect(await kit.kivo.account.restoreSignIn(stored, true)).toBe(false);
    expect(kit.api.me).toHaveBeenCalledTimes(2);
    expect(kit.storedSignIn()).toBeNull();
    expect(kit.api.setSession).toHaveBeenLastCalledWith(null, null);
    expect(kit.kivo.state.email).toBeNull();
  });

  it("a failing node list is reported but the sign-in stands; the first region is chosen in memory only", async () => {
    const kit = makeKit({}, { region: null });
    kit.api.listNodes.mockRejectedValueOnce(new Error("Request failed (503)."));
    expect(await kit.kivo.account.restoreSignIn(stored, false)).toBe(true);
    expect(kit.kivo.state.error).toBe("Request failed (503).");

    const again = makeKit({}, { region: null });
    await again.kivo.account.restoreSignIn(stored, false);
    expect(again.kivo.state.region).toBe("us");
    expect(again.local.has("region")).toBe(false);
  });
});

describe("sign-in flows", () => {
  it("completeSignIn stores the sign-in, registers a device, chooses and stores the first region", async () => {
    const kit = makeKit({}, { region: null });
    kit.setDevice(null);
    await kit.kivo.account.completeSignIn({ accessToken: "a", refreshToken: "r", email: "x@y.io" });
    expect(kit.storedSignIn()).toEqual({ accessToken: "a", refreshToken: "r", email: "x@y.io" });
    expect(kit.api.registerDevice).toHaveBeenCalledTimes(1);
    expect([kit.kivo.state.region, kit.local.get("region")]).toEqual(["us", "us"]);
    expect(kit.logs.at(-1)).toEqual(["info", "Signed in as x@y.io"]);
  });

  it.each([
    ["login 403 mentioning verification (any case)", "login", new ApiError("Please VERIFY YOUR EMAIL first.", 403), true],
    ["login 403 about something else", "login", new ApiError("Account locked.", 403), false],
    ["register 409", "register", new ApiError("An account with this email already exists.", 409), true],
    ["register 503", "register", new ApiError("Mail is down.", 503), true],
    ["register 400", "register", new ApiError("Enter a valid email address.", 400), false],
  ] as const)("%s: resend offered = %s", async (_name, mode, error, offered) => {
    const kit = makeKit();
    kit.kivo.account.setAuthMode(mode);
    kit.kivo.setForm({ formEmail: " a@b.io ", formPassword: "password-1" });
    (mode === "login" ? kit.api.login : kit.api.register).mockRejectedValueOnce(error);
    await kit.kivo.account.submitCredentials();
    expect(kit.kivo.state.showResend).toBe(offered);
    expect(kit.kivo.state.error).toBe(error.message);
    // Only failures without the resend offer reach the log.
    expect(kit.logs.some(([level]) => level === "error")).toBe(!offered);
    expect((mode === "login" ? kit.api.login : kit.api.register).mock.calls[0][0]).toBe("a@b.io");
  });

  it("a successful sign-in empties the password, so the form after a sign-out holds none", async () => {
    const kit = makeKit();
    kit.kivo.setForm({ formEmail: "a@b.io", formPassword: "password-1" });
    kit.api.login.mockResolvedValueOnce({ accessToken: "a", refreshToken: "r", email: "a@b.io" });
    await kit.kivo.account.submitCredentials();
    expect([kit.kivo.state.email, kit.kivo.state.formPassword]).toEqual(["a@b.io", ""]);
    await kit.kivo.account.signOut();
    expect([kit.kivo.state.email, kit.kivo.state.formEmail, kit.kivo.state.formPassword]).toEqual([null, "a@b.io", ""]);
  });

  it("a successful registration empties the password and shows the pending screen", async () => {
    const kit = makeKit();
    kit.kivo.account.setAuthMode("register");
    kit.kivo.setForm({ formEmail: "a@b.io", formPassword: "password-1" });
    kit.api.register.mockResolvedValueOnce({});
    await kit.kivo.account.submitCredentials();
    expect([kit.kivo.state.authMode, kit.kivo.state.formPassword, kit.kivo.state.busy]).toEqual(["pending", "", false]);
    expect(kit.api.register).toHaveBeenCalledWith("a@b.io", "password-1");
  });
});

describe("session end and billing", () => {
  it("an expired service session stops the tunnel, clears the stored sign-in and the profile, keeps the view", async () => {
    const kit = makeKit();
    kit.setStoredSignIn(stored);
    kit.kivo.store.set({ email: "a@b.io", activeView: "settings", userProfile: { email: "a@b.io" }, conn: "connected" });
    kit.kivo.account.onSessionExpired();
    await vi.waitFor(() => expect(kit.kivo.state.conn).toBe("disconnected"));
    expect([kit.kivo.state.email, kit.kivo.state.userProfile, kit.kivo.state.activeView]).toEqual([null, null, "settings"]);
    expect(kit.storedSignIn()).toBeNull();
    expect(kit.cmds()).toContain("stop_vpn");
  });

  it("signing out stops the tunnel, forgets the tokens and returns to Home; the device stays", async () => {
    const kit = makeKit();
    kit.setStoredSignIn(stored);
    kit.kivo.store.set({ email: "a@b.io", activeView: "settings" });
    await kit.kivo.account.signOut();
    expect(kit.api.logout).toHaveBeenCalled();
    expect(kit.cmds()).toEqual(["stop_vpn"]);
    expect(kit.api.setSession).toHaveBeenLastCalledWith(null, null);
    expect([kit.kivo.state.email, kit.kivo.state.activeView, kit.storedSignIn()]).toEqual([null, "home", null]);
    expect(kit.logs.at(-1)).toEqual(["info", "Signed out"]);
  });

  it.each([
    ["not connected", "disconnected", "Billing portal did not return a URL."],
    ["connected", "connected", null],
  ] as const)("a portal answer without an address, %s", async (_name, conn, errorLine) => {
    const kit = makeKit();
    kit.kivo.store.set({ email: "a@b.io", conn });
    kit.api.createPortalSession.mockResolvedValueOnce({ url: "   " });
    await kit.kivo.account.openBillingPortal();
    expect(kit.kivo.state.profileError).toBe("Billing portal did not return a URL.");
    expect(kit.kivo.state.error).toBe(errorLine);
    expect([kit.kivo.state.portalBusy, kit.kivo.state.awaitingWebsiteReturn]).toEqual([false, false]);
    expect(kit.deps.openUrl).not.toHaveBeenCalled();
    expect(kit.api.createPortalSession).toHaveBeenCalledWith("en");
  });

  it("after the web site was opened, the profile is fetched again once when the window comes back", async () => {
    const kit = makeKit();
    await kit.kivo.start();
    kit.kivo.store.set({ email: "a@b.io" });
    await kit.kivo.account.openPricingPage();
    expect(kit.deps.openUrl).toHaveBeenCalledWith("https://kivo.dev/en/pricing");
    expect(kit.kivo.state.awaitingWebsiteReturn).toBe(true);
    kit.emit("main-window-visible", false);
    kit.emit("main-window-visible", true);
    kit.emit("main-window-focused", null);
    await vi.waitFor(() => expect(kit.api.me).toHaveBeenCalledTimes(1));
    expect(kit.kivo.state.awaitingWebsiteReturn).toBe(false);
  });

  it("a profile failure keeps the previous profile unless it is a 401", async () => {
    const kit = makeKit();
    kit.kivo.store.set({ email: "a@b.io", userProfile: { email: "a@b.io", planId: "pro" } });
    kit.api.me.mockRejectedValueOnce(new ApiError("Request failed (500).", 500));
    await kit.kivo.account.loadProfile();
    expect([kit.kivo.state.userProfile?.planId, kit.kivo.state.profileError]).toEqual(["pro", "Request failed (500)."]);
    kit.api.me.mockRejectedValueOnce(new ApiError("Invalid access token.", 401));
    await kit.kivo.account.loadProfile();
    expect([kit.kivo.state.userProfile, kit.kivo.state.profileLoading]).toEqual([null, false]);
  });
});

describe("a credential store that refuses", () => {
  const refusal = "credential store: the keyring is locked";
  const notRemembered = "The sign-in could not be stored, so it will not be remembered: credential store: the keyring is locked";
  const notRemoved = "The stored sign-in could not be removed: credential store: the keyring is locked";

  it.each([
    [
      "a sign-in stands and says it will not be remembered",
      (kit: ReturnType<typeof makeKit>) => kit.kivo.account.completeSignIn({ accessToken: "a", refreshToken: "r", email: "x@y.io" }),
      "x@y.io",
      notRemembered,
    ],
    [
      "a restored sign-in stands and says the renewed tokens will not be remembered",
      (kit: ReturnType<typeof makeKit>) => kit.kivo.account.restoreSignIn(stored, false),
      "a@b.io",
      notRemembered,
    ],
    [
      "renewed tokens say they will not be remembered",
      async (kit: ReturnType<typeof makeKit>) => {
        kit.kivo.store.set({ email: "a@b.io" });
        kit.kivo.account.onTokensRefreshed({ accessToken: "a2", refreshToken: "r2", email: "a@b.io" });
      },
      "a@b.io",
      notRemembered,
    ],
    [
      "a sign-out ends the sign-in and shows that the password stays stored",
      async (kit: ReturnType<typeof makeKit>) => {
        kit.kivo.store.set({ email: "a@b.io" });
        await kit.kivo.account.signOut();
      },
      null,
      notRemoved,
    ],
    [
      "an expired session ends the sign-in and shows that the password stays stored",
      async (kit: ReturnType<typeof makeKit>) => {
        kit.kivo.store.set({ email: "a@b.io" });
        kit.kivo.account.onSessionExpired();
      },
      null,
      notRemoved,
    ],
  ] as const)("%s", async (_name, act, email, error) => {
    const kit = makeKit();
    vi.mocked(kit.deps.signIn.save).mockRejectedValue(refusal);
    vi.mocked(kit.deps.signIn.clear).mockRejectedValue(refusal);
    await act(kit);
    await vi.waitFor(() => expect(kit.kivo.state.error).toBe(error));
    expect(kit.kivo.state.email).toBe(email);
    expect(kit.logs).toContainEqual(["error", error]);
  });
});

describe("country detection for Settings", () => {
  it("drops an answer that arrives after the user changed", async () => {
    let release: ((v: unknown) => void) | null = null;
    const kit = makeKit({ detect_country_iso: () => new Promise((r) => (release = r)) });
    await kit.kivo.start();
    kit.kivo.store.set({ email: "a@b.io" });
    kit.kivo.store.set({ email: null });
    release!("GB");
    await new Promise((r) => setTimeout(r, 0));
    expect(kit.kivo.state.detectedCountry).toBeNull();
  });
});

describe("Google sign-in without a browser", () => {
  it("shows the sign-in page's address while the sign-in waits, and takes it away when the sign-in ends", async () => {
    let finish: (token: string) => void = () => undefined;
    const kit = makeKit({ start_google_oauth: () => new Promise<string>((resolve) => (finish = resolve)) });
    kit.deps.account.googleClientId = "client-1.apps";
    kit.api.oauth.mockResolvedValueOnce({ accessToken: "a", refreshToken: "r", email: "a@b.io" });
    await kit.kivo.start();

    const url = "https://accounts.google.com/o/oauth2/v2/auth?client_id=client-1.apps&state=s";
    kit.emit("sign-in-browser-not-opened", { error: "open browser: no default browser", url });
    expect(kit.kivo.state.browserFailure).toBeNull(); // no sign-in is waiting: not ours to show

    const signingIn = kit.kivo.account.signInWithGoogle();
    await vi.waitFor(() => expect(kit.cmds()).toContain("start_google_oauth"));
    kit.emit("sign-in-browser-not-opened", { error: "open browser: no default browser", url: "file:///etc/passwd" });
    expect(kit.kivo.state.browserFailure).toBeNull();
    kit.emit("sign-in-browser-not-opened", { error: "open browser: no default browser", url });
    expect(kit.kivo.state.browserFailure).toEqual({ message: "open browser: no default browser", url });

    finish("id.tok.en");
    await signingIn;
    expect(kit.kivo.state.email).toBe("a@b.io");
    expect(kit.kivo.state.browserFailure).toBeNull();
  });
});
