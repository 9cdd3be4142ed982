// Vitest set-up shared by every interface test.
export {};
