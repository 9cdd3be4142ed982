// The stored sign-in: both tokens (credentials) and the e-mail address.
import { allSteps, readCredential, removeCredential, writeCredential } from "./credentials";
import { KEYS } from "./keys";
import { LocalValues } from "./local";

export interface StoredSignIn {
  accessToken: string;
  refreshToken: string;
  email: string;
}

export class SignInStore {
  private readonly local: LocalValues;

  constructor(storage?: Storage) {
    this.local = new LocalValues(storage);
  }

  async save(accessToken: string, refreshToken: string, email: string): Promise<void> {
    this.local.remove(KEYS.tokenLegacy);
    await writeCredential(KEYS.accessToken, accessToken, this.local);
    await writeCredential(KEYS.refreshToken, refreshToken, this.local);
    this.local.set(KEYS.email, email);
  }

  /** None for a partial sign-in (left in place) and for one of the earlier layout (dropped). */
  async load(): Promise<StoredSignIn | null> {
    if (this.local.has(KEYS.tokenLegacy)) {
      await this.clear().catch(() => undefined);
      return null;
    }
    const accessToken = await readCredential(KEYS.accessToken, this.local);
    const refreshToken = await readCredential(KEYS.refreshToken, this.local);
    const email = this.local.get(KEYS.email);
    if (!accessToken || !refreshToken || !email) return null;
    return { accessToken, refreshToken, email };
  }

  clear(): Promise<void> {
    return allSteps([
      () => this.local.remove(KEYS.tokenLegacy),
      () => removeCredential(KEYS.accessToken, this.local),
      () => removeCredential(KEYS.refreshToken, this.local),
      () => this.local.remove(KEYS.email),
    ]);
  }
}
