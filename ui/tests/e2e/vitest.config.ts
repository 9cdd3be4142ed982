// The browser tests: the built interface in the Debian Chromium, a bridge double for the
// backend, the real service stand-in for the API.
import { defineConfig } from "vitest/config";

// Screenshots and the benchmark run only when asked for.
const shots = process.env.KIVO_SCREENSHOTS ? ["tests/e2e/**/*.shots.ts"] : [];
const bench = process.env.KIVO_BENCH ? ["tests/e2e/**/*.bench.ts"] : [];

export default defineConfig({
  root: new URL("../..", import.meta.url).pathname,
  test: {
    environment: "node",
    include: ["tests/e2e/**/*.e2e.ts", ...shots, ...bench],
    globalSetup: ["tests/e2e/setup.ts"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    // One browser at a time: the machine is small and the timings matter.
    fileParallelism: false,
    // A busy machine may take a few seconds where an idle one takes milliseconds.
    expect: { poll: { timeout: 10_000, interval: 50 } },
  },
});
