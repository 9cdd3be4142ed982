// The service API client and the mapping of failures to the messages the interface shows.
export * from "./types";
export { ApiError, errorDescription, errorMessage, isNetworkError, requestFailedMessage } from "./errors";
export { isJwtExpired } from "./jwt";
export { relayFetch, type RelayInit, type RelayResponse } from "./relay";
export { ApiClient, type RequestInitLike } from "./client";
