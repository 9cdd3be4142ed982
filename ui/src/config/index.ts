// The sing-box configuration builder.
export * from "./types";
export * from "./dns";
export * from "./secret";
export * from "./builder";
export * from "./probes";
