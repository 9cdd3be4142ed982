// Routing presets: loading, Smart-profile resolution and the derived domain and rule-set sets.
export * from "./types";
export * from "./load";
export * from "./resolve";
export * from "./domains";
