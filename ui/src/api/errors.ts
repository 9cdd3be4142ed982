// Turns any failure into the one short English message the interface shows.
import { DEFAULT_API_HOST } from "../settings";

/** A failure answer of the service: the message to show and the HTTP status. */
export class ApiError extends Error {
  readonly status: number;

  constructor(message: string, status: number) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

/** The service's description in a JSON failure body (untrimmed), or none. */
export function errorDescription(bodyText: string): string | undefined {
  let body: unknown;
  try {
    body = JSON.parse(bodyText);
  } catch {
    return undefined;
  }
  if (typeof body !== "object" || body === null) return undefined;
  const error = (body as { error?: unknown }).error;
  if (typeof error !== "object" || error === null) return undefined;
  const description = (error as { description?: unknown }).description;
  return typeof description === "string" ? description : undefined;
}

export function requestFailedMessage(status: number, bodyText: string): string {
  const description = errorDescription(bodyText)?.trim();
  return description ? description : `Request failed (${status}).`;
}

function messageOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null) {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string") return message;
  }
  return "";
}

export function isNetworkError(error: unknown): boolean {
  const message = messageOf(error).toLowerCase();
  if (message === "load failed" || message === "failed to fetch") return true;
  if (message.includes("networkerror") || message.includes("network request failed") || message.includes("network error")) return true;
  if (error instanceof TypeError) return true;
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "NetworkError";
}

function hostOf(baseUrl: string): string {
  try {
    return new URL(baseUrl).hostname || DEFAULT_API_HOST;
  } catch {
    return DEFAULT_API_HOST;
  }
}

export function errorMessage(error: unknown, baseUrl: string): string {
  const message = messageOf(error).trim();
  if (message === "") return "Something went wrong. Try again.";
  if (isNetworkError(error)) {
    return `Cannot reach ${hostOf(baseUrl)}. Check your internet connection. Sign-in uses the API before VPN connects.`;
  }
  const status = /^(\d{3}):\s*([\s\S]*)$/.exec(message);
  if (status) return requestFailedMessage(Number(status[1]), status[2]);
  return message;
}
