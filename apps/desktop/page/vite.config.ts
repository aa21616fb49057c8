import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The shell embeds what this writes; LUMORA_PAGE_OUT lets the native build put it in its own tree.
export default defineConfig({
  base: "/",
  resolve: {
    alias: {
      "@lumora/protocol": fileURLToPath(new URL("../../../packages/protocol/ts/index.ts", import.meta.url)),
    },
  },
  build: {
    outDir: process.env.LUMORA_PAGE_OUT ?? "dist",
    emptyOutDir: true,
    // Maps are written for debugging but not referenced from the bundle: the shell does not embed them.
    sourcemap: "hidden",
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  test: { include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tests/unit/**/*.test.ts"] },
});
