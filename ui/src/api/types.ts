// Records of the service's answers, as far as the interface reads them.
export type { VpnConfig } from "../config/types";

export interface SignInResult {
  accessToken: string;
  refreshToken: string;
  email: string;
}

export interface RefreshResult {
  accessToken: string;
  refreshToken: string;
  email?: string;
  [key: string]: unknown;
}

export interface VerificationResult {
  message: string;
}

export interface Profile {
  email: string;
  planId?: string | null;
  paymentCompleted?: boolean;
  accessUntil?: string | null;
  maxDevices?: number | null;
  hasStripeCustomer?: boolean;
  [key: string]: unknown;
}

export interface PortalSession {
  url: string;
}

export interface DeviceRegistration {
  deviceId: string;
  deviceSecret: string;
}

export interface NodeInfo {
  region: string;
  name: string;
  [key: string]: unknown;
}

/** A 202 answer of the VPN configuration while the service prepares it. */
export interface Provisioning {
  retryAfterMs?: number;
}
