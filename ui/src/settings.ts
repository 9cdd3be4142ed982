// Build-time settings of the interface, from Vite's VITE_* variables (ui/.env; the environment wins).

declare global {
  interface ImportMetaEnv {
    readonly VITE_API_BASE_URL?: string;
    readonly VITE_GOOGLE_CLIENT_ID?: string;
    readonly VITE_WEB_SITE_URL?: string;
    readonly VITE_CRASH_REPORT_URL?: string;
  }
}

// Outside Vite (Node scripts) there is no import.meta.env; every setting is then empty.
const env: Partial<ImportMetaEnv> = import.meta.env ?? {};
const read = (value: string | undefined) => (value ?? "").trim();

/** The service's public HTTPS API origin, used when no base URL is set. */
export const DEFAULT_API_ORIGIN = "https://api.kivo.dev";
/** Its host name, named in the network-failure message. */
export const DEFAULT_API_HOST = new URL(DEFAULT_API_ORIGIN).hostname;

export const API_BASE_URL = read(env.VITE_API_BASE_URL) || DEFAULT_API_ORIGIN;
/** Google OAuth client id for desktop applications; empty disables Google sign-in. */
export const GOOGLE_CLIENT_ID = read(env.VITE_GOOGLE_CLIENT_ID);
export const WEB_SITE_URL = (read(env.VITE_WEB_SITE_URL) || "https://kivo.dev").replace(/\/+$/, "");
export const PRICING_PAGE_URL = `${WEB_SITE_URL}/en/pricing`;
/** The web site's domain name as shown to the user. */
export const WEB_SITE_DOMAIN = new URL(WEB_SITE_URL).hostname;
/** Where crash reports go; empty when this build sends none. */
export const CRASH_REPORT_URL = read(env.VITE_CRASH_REPORT_URL);
/** The interface locale passed to the billing portal. */
export const INTERFACE_LOCALE = "en";
export const APP_VERSION = "0.1.0";

/** The setting names that user-facing messages tell a developer to set. */
export const CLIENT_ID_SETTING = "VITE_GOOGLE_CLIENT_ID";
export const CRASH_REPORT_SETTING = "VITE_CRASH_REPORT_URL";
