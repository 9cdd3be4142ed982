import { defineConfig } from "vitest/config";
import { routePresetPlugin } from "./src/presets/vite-plugin";

// The production build is embedded into kivo-desktop; the development server feeds the
// window in development mode on 127.0.0.1:1420.
export default defineConfig({
  base: "/",
  // The routing presets at "/route-preset", in development and in the embedded build.
  plugins: [routePresetPlugin()],
  publicDir: "public",
  esbuild: { jsx: "automatic" },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, target: "es2022", sourcemap: false },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/test-setup.ts"],
  },
});
