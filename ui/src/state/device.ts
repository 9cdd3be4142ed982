// The device credentials the service issued: kept across sign-outs and reused by later sign-ins.
import { allSteps, readCredential, removeCredential, writeCredential } from "./credentials";
import { KEYS } from "./keys";
import { LocalValues } from "./local";

export interface StoredDevice {
  deviceId: string;
  deviceSecret: string;
}

export class DeviceStore {
  private readonly local: LocalValues;

  constructor(storage?: Storage) {
    this.local = new LocalValues(storage);
  }

  async save(deviceId: string, deviceSecret: string): Promise<void> {
    // The secret first: an id stored without its secret would load as no device anyway.
    await writeCredential(KEYS.deviceSecret, deviceSecret, this.local);
    this.local.set(KEYS.deviceId, deviceId);
  }

  async load(): Promise<StoredDevice | null> {
    const deviceId = this.local.get(KEYS.deviceId);
    const deviceSecret = await readCredential(KEYS.deviceSecret, this.local);
    if (!deviceId || !deviceSecret) return null;
    return { deviceId, deviceSecret };
  }

  clear(): Promise<void> {
    return allSteps([() => this.local.remove(KEYS.deviceId), () => removeCredential(KEYS.deviceSecret, this.local)]);
  }
}
