// The page tests: the built page in Debian's Chromium with a scripted bridge.

import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

export default defineConfig({
  root: fileURLToPath(new URL("../..", import.meta.url)),
  test: {
    include: ["tests/page/**/*.test.ts"],
    globalSetup: ["tests/page/global-setup.ts"],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    // One browser for the run, a context per test; two files at a time are enough for a 2-core
    // machine. The files share their worker's modules, so playwright-core loads once per worker.
    maxWorkers: 2,
    isolate: false,
  },
});
