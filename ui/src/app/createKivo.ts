// The main view's model over the real bridge, stores, API client and presets.
import { ApiClient } from "../api";
import { inShell, invoke, listen } from "../bridge";
import { generateClashApiSecret } from "../config";
import { appLogger } from "../logs";
import { loadRoutePresets } from "../presets";
import { API_BASE_URL, CLIENT_ID_SETTING, GOOGLE_CLIENT_ID, INTERFACE_LOCALE, PRICING_PAGE_URL } from "../settings";
import { deviceStore, sessionStore, settingsStore, signInStore } from "../state";
import { Kivo } from "./kivo";

/** Hands an address to the default browser. The shell answers with its failure; a new window
 * (outside the shell) cannot tell. */
async function openUrl(url: string): Promise<void> {
  if (inShell()) {
    await invoke("open_url", { url });
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

export function createKivo(): Kivo {
  return new Kivo({
    api: new ApiClient(API_BASE_URL),
    invoke,
    listen,
    log: appLogger,
    settings: settingsStore,
    sessions: sessionStore,
    device: deviceStore,
    signIn: signInStore,
    loadPresets: () => loadRoutePresets(),
    secret: generateClashApiSecret,
    now: () => Date.now(),
    deviceName: () => (typeof navigator !== "undefined" ? navigator.platform : ""),
    openUrl,
    account: {
      googleClientId: GOOGLE_CLIENT_ID,
      clientIdSetting: CLIENT_ID_SETTING,
      pricingPageUrl: PRICING_PAGE_URL,
      locale: INTERFACE_LOCALE,
    },
    window,
  });
}
