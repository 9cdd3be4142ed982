// Local storage access that never fails on reading: an unreadable value counts as absent.

export class LocalValues {
  constructor(private readonly storage?: Storage) {}

  private get store(): Storage {
    return this.storage ?? globalThis.localStorage;
  }

  get(key: string): string | null {
    try {
      return this.store.getItem(key);
    } catch {
      return null;
    }
  }

  has(key: string): boolean {
    return this.get(key) !== null;
  }

  set(key: string, value: string): void {
    this.store.setItem(key, value);
  }

  /** A switch stored as "true" or "false"; anything else, or nothing, is `byDefault`. */
  getFlag(key: string, byDefault: boolean): boolean {
    const v = this.get(key);
    return byDefault ? v !== "false" : v === "true";
  }

  setFlag(key: string, on: boolean): void {
    this.set(key, on ? "true" : "false");
  }

  remove(key: string): void {
    this.store.removeItem(key);
  }
}
