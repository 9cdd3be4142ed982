// The credentials in the system's credential store, reached through the backend's commands.
import { invoke } from "../bridge";
import type { CredentialKey } from "./keys";
import type { LocalValues } from "./local";

export function credentialGet(key: CredentialKey): Promise<string | null> {
  return invoke<string | null>("credential_get", { key });
}

export async function credentialSet(key: CredentialKey, value: string): Promise<void> {
  await invoke("credential_set", { key, value });
}

export async function credentialDelete(key: CredentialKey): Promise<void> {
  await invoke("credential_delete", { key });
}

/**
 * Reads a credential; one still found in local storage (an earlier layout) is moved into the
 * credential store first. A value the store cannot give counts as absent.
 */
export async function readCredential(key: CredentialKey, local: LocalValues): Promise<string | null> {
  const leftover = local.get(key);
  if (leftover !== null) {
    try {
      await credentialSet(key, leftover);
      local.remove(key);
    } catch {
      // Kept in local storage so nothing is lost; the next read tries the move again.
    }
    return leftover;
  }
  try {
    const value = await credentialGet(key);
    return typeof value === "string" ? value : null;
  } catch {
    return null;
  }
}

/** Writes a credential and drops any local-storage copy, which would otherwise win on the next read. */
export async function writeCredential(key: CredentialKey, value: string, local: LocalValues): Promise<void> {
  await credentialSet(key, value);
  local.remove(key);
}

/** Removes a credential from both places. */
export async function removeCredential(key: CredentialKey, local: LocalValues): Promise<void> {
  local.remove(key);
  await credentialDelete(key);
}

/** Runs every step, then fails with the first failure: a failed step does not skip the others. */
export async function allSteps(steps: Array<() => unknown>): Promise<void> {
  let first: { error: unknown } | undefined;
  for (const step of steps) {
    try {
      await step();
    } catch (error) {
      first ??= { error };
    }
  }
  if (first) throw first.error;
}
