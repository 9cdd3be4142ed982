// Sign-in, registration, the profile, billing, sign-out, session expiry and the restoration of
// a stored sign-in at start.
import { ApiError, errorMessage, type ApiClient, type NodeInfo, type RefreshResult, type SignInResult } from "../api";
import type { AppState } from "../app/state";
import type { Store } from "../app/store";
import type { ConnectionController, Invoke, Logger } from "../controller/connection";
import type { StoredSignIn } from "../state";

export interface AccountSettings {
  googleClientId: string;
  clientIdSetting: string;
  pricingPageUrl: string;
  locale: string;
}

export interface AccountDeps {
  store: Store<AppState>;
  api: ApiClient;
  invoke: Invoke;
  log: Logger;
  controller: ConnectionController;
  signIn: {
    save(accessToken: string, refreshToken: string, email: string): Promise<void>;
    clear(): Promise<void>;
  };
  settings: { setRegion(region: string): void };
  /** Opens an address in the default browser; rejects when it cannot. */
  openUrl(url: string): Promise<void>;
  config: AccountSettings;
}

export class AccountFlows {
  /** The sign-in page's address while a Google sign-in waits on it. */
  private googleSignInUrl: string | null = null;

  constructor(private readonly deps: AccountDeps) {}

  private get state(): AppState {
    return this.deps.store.get();
  }

  private set(patch: Partial<AppState>): void {
    this.deps.store.set(patch);
  }

  /** Installs the client's callbacks; gives the function that removes them. */
  attach(): () => void {
    const { api } = this.deps;
    api.onSessionExpired = () => this.onSessionExpired();
    api.onTokensRefreshed = (result) => this.onTokensRefreshed(result);
    return () => {
      api.onSessionExpired = null;
      api.onTokensRefreshed = null;
    };
  }

  setAuthMode(authMode: AppState["authMode"]): void {
    this.set({ authMode, showResend: false, error: null, status: null });
  }

  backToSignIn(): void {
    this.set({ authMode: "login", error: null, status: null });
  }

  async submitCredentials(): Promise<void> {
    const { api, controller } = this.deps;
    const mode = this.state.authMode;
    const email = this.state.formEmail.trim();
    const password = this.state.formPassword;
    this.set({ busy: true, error: null, status: null, showResend: false });
    try {
      if (mode === "register") {
        await api.register(email, password);
        this.set({ formPassword: "", authMode: "pending" });
      } else {
        const result = await api.login(email, password);
        await this.completeSignIn(result);
      }
    } catch (error) {
      const offerResend =
        error instanceof ApiError &&
        ((mode === "register" && (error.status === 409 || error.status === 503)) ||
          (mode === "login" && error.status === 403 && error.message.toLowerCase().includes("verify your email")));
      if (offerResend) this.set({ error: error.message, showResend: true });
      else controller.reportError(error);
    } finally {
      this.set({ busy: false });
    }
  }

  async resendVerificationEmail(): Promise<void> {
    this.set({ busy: true, error: null, status: null });
    try {
      const result = await this.deps.api.resendVerification(this.state.formEmail.trim());
      this.set({ status: typeof result?.message === "string" ? result.message : null, showResend: false });
    } catch (error) {
      this.deps.controller.reportError(error);
    } finally {
      this.set({ busy: false });
    }
  }

  async signInWithGoogle(): Promise<void> {
    const { api, config } = this.deps;
    this.set({ busy: true, error: null });
    try {
      if (!config.googleClientId) {
        throw new Error(`Google sign-in is not configured. Set ${config.clientIdSetting} in .env (Desktop OAuth client) and restart.`);
      }
      this.googleSignInUrl = "";
      const idToken = await this.deps.invoke<string>("start_google_oauth", { clientId: config.googleClientId });
      this.endGoogleWait();
      const result = await api.oauth("google", idToken);
      await this.completeSignIn(result);
    } catch (error) {
      this.endGoogleWait();
      this.deps.controller.reportError(error);
    } finally {
      this.set({ busy: false });
    }
  }

  /**
   * The backend could not hand the sign-in page to a browser and waits on: the page's address is
   * shown, to be opened by hand. Ignored outside a Google sign-in.
   */
  onSignInBrowserNotOpened(payload: unknown): void {
    const p = (payload ?? {}) as { error?: unknown; url?: unknown };
    if (this.googleSignInUrl === null || typeof p.url !== "string" || !/^https?:\/\//.test(p.url)) return;
    const message = typeof p.error === "string" && p.error !== "" ? p.error : "open browser: failed";
    this.googleSignInUrl = p.url;
    this.set({ browserFailure: { message, url: p.url } });
    this.deps.log.error(message);
  }

  private endGoogleWait(): void {
    const shown = this.googleSignInUrl;
    this.googleSignInUrl = null;
    if (shown && this.state.browserFailure?.url === shown) this.set({ browserFailure: null });
  }

  private holdNodes(nodes: NodeInfo[], storeChoice: boolean): void {
    const list = Array.isArray(nodes) ? nodes : [];
    const patch: Partial<AppState> = { nodes: list };
    if (!this.state.region && list.length > 0 && list[0].region) {
      patch.region = list[0].region;
      if (storeChoice) this.deps.settings.setRegion(list[0].region);
    }
    this.set(patch);
  }

  async completeSignIn(result: SignInResult): Promise<void> {
    const { api, controller } = this.deps;
    api.setSession(result.accessToken, result.refreshToken);
    await this.storeSignIn(result.accessToken, result.refreshToken, result.email);
    // The password has done its work: it must not wait in the form for the next sign-out.
    this.set({ email: result.email, formPassword: "" });
    await controller.ensureDevice();
    this.holdNodes(await api.listNodes(), true);
    await this.loadProfile();
    this.deps.log.info(`Signed in as ${result.email}`);
  }

  async loadProfile(): Promise<void> {
    const { api } = this.deps;
    if (!api.hasToken()) {
      this.resetProfile();
      return;
    }
    this.set({ profileLoading: true, profileError: null });
    try {
      const profile = await api.me();
      this.set({ userProfile: profile });
    } catch (error) {
      const patch: Partial<AppState> = { profileError: errorMessage(error, api.baseUrl) };
      if (error instanceof ApiError && error.status === 401) patch.userProfile = null;
      this.set(patch);
    } finally {
      this.set({ profileLoading: false });
    }
  }

  resetProfile(): void {
    this.set({ userProfile: null, profileLoading: false, profileError: null, portalBusy: false, awaitingWebsiteReturn: false });
  }

  async openBillingPortal(): Promise<void> {
    const { api } = this.deps;
    if (this.state.portalBusy || !api.hasToken()) return;
    this.set({ portalBusy: true, profileError: null });
    const fail = (message: string) => {
      this.set(this.state.conn === "connected" ? { profileError: message } : { profileError: message, error: message });
    };
    try {
      const session = await api.createPortalSession(this.deps.config.locale);
      const url = typeof session?.url === "string" ? session.url.trim() : "";
      if (url === "") {
        fail("Billing portal did not return a URL.");
        return;
      }
      await this.openInBrowser(url);
    } catch (error) {
      fail(errorMessage(error, api.baseUrl));
    } finally {
      this.set({ portalBusy: false });
    }
  }

  async openPricingPage(): Promise<void> {
    await this.openInBrowser(this.deps.config.pricingPageUrl);
  }

  /** A page the browser could not be given stays on screen with its address, to be opened by hand. */
  private async openInBrowser(url: string): Promise<void> {
    this.set({ awaitingWebsiteReturn: true, browserFailure: null });
    try {
      await this.deps.openUrl(url);
    } catch (error) {
      const message = errorMessage(error, this.deps.api.baseUrl);
      this.set({ awaitingWebsiteReturn: false, browserFailure: { message, url } });
      this.deps.log.error(message);
    }
  }

  dismissBrowserFailure(): void {
    this.set({ browserFailure: null });
  }

  async signOut(): Promise<void> {
    const { api, controller } = this.deps;
    await api.logout();
    await controller.stopQuietly();
    api.setSession(null, null);
    // Shown on the sign-in form that follows: a password left in the store is the user's to know of.
    await this.forgetSignIn();
    this.set({ email: null, activeView: "home" });
    this.resetProfile();
    this.deps.log.info("Signed out");
  }

  onSessionExpired(): void {
    void this.deps.controller.stopQuietly();
    void this.forgetSignIn();
    this.set({ email: null });
    this.resetProfile();
  }

  onTokensRefreshed(result: RefreshResult): void {
    const email = typeof result.email === "string" && result.email !== "" ? result.email : this.state.email;
    if (email) void this.storeSignIn(result.accessToken, result.refreshToken, email);
    // A refresh that finishes after a sign-out must not sign the user in again.
    if (this.state.email !== null && email) this.set({ email });
  }

  async restoreSignIn(stored: StoredSignIn, coreRunning: boolean): Promise<boolean> {
    const { api, controller } = this.deps;
    api.setSession(stored.accessToken, stored.refreshToken);
    const attempt = async (): Promise<boolean> => {
      if (api.isAccessExpired() && !(await api.refreshAccessToken())) return false;
      const profile = await api.me();
      const access = api.getAccessToken();
      const refresh = api.getRefreshToken();
      if (access && refresh) await this.storeSignIn(access, refresh, profile.email);
      this.set({ email: profile.email, userProfile: profile, profileError: null });
      try {
        this.holdNodes(await api.listNodes(), false);
      } catch (error) {
        controller.reportError(error);
      }
      return true;
    };
    try {
      return await attempt();
    } catch {
      if (coreRunning) {
        await controller.stopQuietly();
        try {
          return await attempt();
        } catch {
          // Falls through to dropping the stored sign-in.
        }
      }
      await this.forgetSignIn();
      api.setSession(null, null);
      return false;
    }
  }

  /** The sign-in stands for this run even when the credential store refuses it; the user is told
   * it will not be remembered. */
  private async storeSignIn(accessToken: string, refreshToken: string, email: string): Promise<void> {
    try {
      await this.deps.signIn.save(accessToken, refreshToken, email);
    } catch (error) {
      this.reportStoreFailure("The sign-in could not be stored, so it will not be remembered", error);
    }
  }

  private async forgetSignIn(): Promise<void> {
    try {
      await this.deps.signIn.clear();
    } catch (error) {
      this.reportStoreFailure("The stored sign-in could not be removed", error);
    }
  }

  private reportStoreFailure(what: string, error: unknown): void {
    const message = `${what}: ${errorMessage(error, this.deps.api.baseUrl)}`;
    this.set({ error: message });
    this.deps.log.error(message);
  }
}
