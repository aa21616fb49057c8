// Builds the page once for the run (unless LUMORA_PAGE_DIR names a built one) and starts one
// Chromium for every test file; hands both to the test files.

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import type { TestProject } from "vitest/node";
import { launchBrowserServer } from "./browser";

const project = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

export default async function setup({ provide }: TestProject) {
  const given = process.env.LUMORA_PAGE_DIR;
  let out: string | null = null;
  if (given) {
    provide("pageDir", path.resolve(given));
  } else {
    out = mkdtempSync(path.join(tmpdir(), "lumora-page-"));
    await build({ root: project, logLevel: "warn", build: { outDir: out, emptyOutDir: true, sourcemap: false } });
    provide("pageDir", out);
  }
  // A browser start costs more than a new context in a running one.
  const browser = await launchBrowserServer();
  provide("browserEndpoint", browser.wsEndpoint());
  return async () => {
    await browser.close();
    if (out) rmSync(out, { recursive: true, force: true });
  };
}
