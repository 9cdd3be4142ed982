import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setBridgeBackend } from "../bridge";
import { DeviceStore, KEYS, SessionStore, SettingsStore, SignInStore, type VpnSession } from ".";

/** The backend's credential store as a map, with commands that can be made to fail. */
function installCredentialStore() {
  const items = new Map<string, string>();
  const failing = new Set<string>();
  const calls: string[] = [];
  setBridgeBackend({
    async invoke(command, args) {
      const key = String(args?.key);
      calls.push(`${command} ${key}`);
      if (failing.has(command)) throw "credential store locked";
      switch (command) {
        case "credential_get":
          return items.get(key) ?? null;
        case "credential_set":
          items.set(key, String(args?.value));
          return null;
        case "credential_delete":
          items.delete(key);
          return null;
        default:
          throw `Command ${command} not found`;
      }
    },
    listen: () => () => undefined,
  });
  return { items, failing, calls };
}

let creds: ReturnType<typeof installCredentialStore>;
beforeEach(() => {
  localStorage.clear();
  creds = installCredentialStore();
});
afterEach(() => setBridgeBackend(undefined));

describe("SettingsStore", () => {
  const settings = new SettingsStore();

  it.each([
    [null, "global"],
    ["smart", "smart"],
    ["selective", "selective"],
    ["Smart", "global"],
    ["", "global"],
  ])("route mode stored as %j reads %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem(KEYS.routeMode, stored);
    expect(settings.getRouteMode()).toBe(expected);
  });

  it.each([
    [null, "warn"],
    ["debug", "debug"],
    ["info", "info"],
    ["error", "warn"],
  ])("log level stored as %j reads %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem(KEYS.logLevel, stored);
    expect(settings.getLogLevel()).toBe(expected);
  });

  it.each([
    [null, false],
    ["true", true],
    ["1", false],
    ["TRUE", false],
  ])("crash reporting stored as %j reads %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem(KEYS.crashReportingEnabled, stored);
    expect(settings.getCrashReportingEnabled()).toBe(expected);
  });

  it.each([
    [null, false],
    ["true", true],
    ["yes", false],
  ])("kill switch and its local network setting stored as %j read %s", (stored, expected) => {
    if (stored !== null) {
      localStorage.setItem(KEYS.killSwitch, stored);
      localStorage.setItem(KEYS.killSwitchAllowLan, stored);
    }
    expect(settings.getKillSwitch()).toBe(expected);
    expect(settings.getKillSwitchAllowLan()).toBe(expected);
  });

  it.each([
    [null, true, false],
    ["true", true, true],
    ["false", false, false],
    ["0", true, false],
  ])("reconnect after a drop and connect on start stored as %j read %s and %s", (stored, reconnect, onStart) => {
    if (stored !== null) {
      localStorage.setItem(KEYS.reconnectOnDrop, stored);
      localStorage.setItem(KEYS.connectOnStart, stored);
    }
    // Reconnecting is on unless turned off; connecting on start only when turned on.
    expect([settings.getReconnectOnDrop(), settings.getConnectOnStart()]).toEqual([reconnect, onStart]);
  });

  it("gives the region and Smart locale as stored, with none and auto when absent", () => {
    expect(settings.getRegion()).toBeNull();
    expect(settings.getSmartLocale()).toBe("auto");
    localStorage.setItem(KEYS.smartLocale, "xx");
    expect(settings.getSmartLocale()).toBe("xx");
  });

  it("writes every choice as text under its key", () => {
    settings.setRegion("de");
    settings.setRouteMode("selective");
    settings.setSmartLocale("cn");
    settings.setLogLevel("debug");
    settings.setCrashReportingEnabled(true);
    settings.setReconnectOnDrop(false);
    settings.setConnectOnStart(true);
    expect({ ...localStorage }).toEqual({
      "kivo.region": "de",
      "kivo.routeMode": "selective",
      "kivo.smartLocale": "cn",
      "kivo.logLevel": "debug",
      "kivo.crashReportingEnabled": "true",
      "kivo.reconnectOnDrop": "false",
      "kivo.connectOnStart": "true",
    });
    settings.setCrashReportingEnabled(false);
    expect(localStorage.getItem(KEYS.crashReportingEnabled)).toBe("false");
  });
});

describe("SignInStore", () => {
  const signIn = new SignInStore();

  it("keeps the tokens in the credential store and the e-mail in local storage", async () => {
    localStorage.setItem(KEYS.tokenLegacy, "old");
    await signIn.save("access", "refresh", "me@example.com");
    expect(Object.fromEntries(creds.items)).toEqual({ "kivo.accessToken": "access", "kivo.refreshToken": "refresh" });
    expect({ ...localStorage }).toEqual({ "kivo.email": "me@example.com" });
    expect(await signIn.load()).toEqual({ accessToken: "access", refreshToken: "refresh", email: "me@example.com" });
  });

  it("drops a sign-in of the earlier layout: all four keys removed, none loaded", async () => {
    await signIn.save("access", "refresh", "me@example.com");
    localStorage.setItem(KEYS.tokenLegacy, "old");
    expect(await signIn.load()).toBeNull();
    expect(creds.items.size).toBe(0);
    expect(localStorage.length).toBe(0);
  });

  it("loads nothing from two of the three keys and leaves them in place", async () => {
    creds.items.set(KEYS.accessToken, "access");
    localStorage.setItem(KEYS.email, "me@example.com");
    expect(await signIn.load()).toBeNull();
    expect(creds.items.get(KEYS.accessToken)).toBe("access");
    expect(localStorage.getItem(KEYS.email)).toBe("me@example.com");
  });

  it("counts a credential the store cannot give as absent", async () => {
    await signIn.save("access", "refresh", "me@example.com");
    creds.failing.add("credential_get");
    expect(await signIn.load()).toBeNull();
  });

  it("moves a token still in local storage into the credential store on first read", async () => {
    localStorage.setItem(KEYS.accessToken, "legacy-access");
    creds.items.set(KEYS.refreshToken, "refresh");
    localStorage.setItem(KEYS.email, "me@example.com");
    expect(await signIn.load()).toEqual({ accessToken: "legacy-access", refreshToken: "refresh", email: "me@example.com" });
    expect(localStorage.getItem(KEYS.accessToken)).toBeNull();
    expect(creds.items.get(KEYS.accessToken)).toBe("legacy-access");
  });

  it("keeps a token in local storage when the move fails, and still gives it", async () => {
    localStorage.setItem(KEYS.accessToken, "legacy-access");
    creds.items.set(KEYS.refreshToken, "refresh");
    localStorage.setItem(KEYS.email, "me@example.com");
    creds.failing.add("credential_set");
    expect((await signIn.load())?.accessToken).toBe("legacy-access");
    expect(localStorage.getItem(KEYS.accessToken)).toBe("legacy-access");
  });

  it("drops a leftover local copy when saving, so the new token is the one read back", async () => {
    localStorage.setItem(KEYS.accessToken, "stale");
    await signIn.save("fresh", "refresh", "me@example.com");
    expect((await signIn.load())?.accessToken).toBe("fresh");
  });

  it("rejects a save the credential store refuses, with the backend's text", async () => {
    creds.failing.add("credential_set");
    await expect(signIn.save("a", "r", "me@example.com")).rejects.toBe("credential store locked");
  });

  it("clears everything it can and then reports a failed removal", async () => {
    await signIn.save("access", "refresh", "me@example.com");
    localStorage.setItem(KEYS.tokenLegacy, "old");
    creds.failing.add("credential_delete");
    await expect(signIn.clear()).rejects.toBe("credential store locked");
    expect(localStorage.length).toBe(0);
    expect(creds.calls.filter((c) => c.startsWith("credential_delete"))).toEqual([
      "credential_delete kivo.accessToken",
      "credential_delete kivo.refreshToken",
    ]);
  });
});

describe("DeviceStore", () => {
  const device = new DeviceStore();

  it("gives both values only when both are stored, and survives a sign-out", async () => {
    expect(await device.load()).toBeNull();
    await device.save("dev-1", "secret-1");
    expect(localStorage.getItem(KEYS.deviceSecret)).toBeNull();
    expect(creds.items.get(KEYS.deviceSecret)).toBe("secret-1");
    await new SignInStore().clear();
    expect(await device.load()).toEqual({ deviceId: "dev-1", deviceSecret: "secret-1" });
    creds.items.set(KEYS.deviceSecret, "");
    expect(await device.load()).toBeNull();
  });

  it("stores no id when the secret cannot be stored", async () => {
    creds.failing.add("credential_set");
    await expect(device.save("dev-1", "secret-1")).rejects.toBe("credential store locked");
    expect(localStorage.getItem(KEYS.deviceId)).toBeNull();
  });
});

describe("SessionStore", () => {
  const sessions = new SessionStore();
  const session: VpnSession = {
    region: "de",
    regionName: "Frankfurt",
    serverIp: "203.0.113.7",
    protocol: "shadowsocks",
    method: "2022-blake3-aes-128-gcm",
    routeMode: "smart",
    smartLocaleId: "de",
    smartLocaleLabel: "Germany",
    smartLocalePreference: "auto",
    connectedAt: 1700000000000,
  };

  it("gives back what it saved and forgets it on clear", () => {
    sessions.save(session);
    expect(sessions.load()).toEqual(session);
    sessions.clear();
    expect(sessions.load()).toBeNull();
  });

  it.each([
    ["not JSON", "{oops"],
    ["JSON null", "null"],
    ["an array", "[]"],
    ["connectedAt as text", JSON.stringify({ ...session, connectedAt: "1700000000000" })],
    ["an empty serverIp", JSON.stringify({ ...session, serverIp: "" })],
    ["no region", JSON.stringify({ ...session, region: undefined })],
  ])("loads nothing from %s", (_name, text) => {
    localStorage.setItem(KEYS.vpnSession, text);
    expect(sessions.load()).toBeNull();
  });

  it("does not validate the other fields", () => {
    localStorage.setItem(KEYS.vpnSession, JSON.stringify({ region: "de", serverIp: "1.2.3.4", connectedAt: 5, extra: true }));
    expect(sessions.load()).toEqual({ region: "de", serverIp: "1.2.3.4", connectedAt: 5, extra: true });
  });

  it("keeps the DNS probes it saved, and drops probes that do not read right", () => {
    const probes = [{ server: "dns-direct", upstream: "223.5.5.5", suffix: "cn" }];
    sessions.save({ ...session, dnsProbes: probes });
    expect(sessions.load()?.dnsProbes).toEqual(probes);
    for (const bad of [[{ server: "dns-direct", upstream: "223.5.5.5" }], "cn", [null]]) {
      localStorage.setItem(KEYS.vpnSession, JSON.stringify({ ...session, dnsProbes: bad }));
      expect(sessions.load()).toEqual(session);
    }
  });
});
