// Persisted interface state: one instance of each store over the web view's local storage
// and the system's credential store.
import { DeviceStore } from "./device";
import { SessionStore } from "./session";
import { SettingsStore } from "./settingsStore";
import { SignInStore } from "./signIn";

export { KEYS } from "./keys";
export { DeviceStore, type StoredDevice } from "./device";
export { SessionStore, type VpnSession } from "./session";
export { SettingsStore, type LogLevel, type RouteMode } from "./settingsStore";
export { SignInStore, type StoredSignIn } from "./signIn";
export { credentialDelete, credentialGet, credentialSet } from "./credentials";

export const signInStore = new SignInStore();
export const deviceStore = new DeviceStore();
export const settingsStore = new SettingsStore();
export const sessionStore = new SessionStore();
