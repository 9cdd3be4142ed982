// The interface's storage keys. The three credentials live in the system's credential store
// under the same names; everything else lives in local storage.
export const KEYS = {
  accessToken: "kivo.accessToken",
  refreshToken: "kivo.refreshToken",
  tokenLegacy: "kivo.token",
  email: "kivo.email",
  deviceId: "kivo.deviceId",
  deviceSecret: "kivo.deviceSecret",
  region: "kivo.region",
  routeMode: "kivo.routeMode",
  smartLocale: "kivo.smartLocale",
  logLevel: "kivo.logLevel",
  crashReportingEnabled: "kivo.crashReportingEnabled",
  killSwitch: "kivo.killSwitch",
  killSwitchAllowLan: "kivo.killSwitchAllowLan",
  reconnectOnDrop: "kivo.reconnectOnDrop",
  connectOnStart: "kivo.connectOnStart",
  vpnSession: "kivo.vpnSession",
} as const;

export type CredentialKey = typeof KEYS.accessToken | typeof KEYS.refreshToken | typeof KEYS.deviceSecret;
