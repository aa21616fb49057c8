// Builds the page once for the run (unless LUMORA_PAGE_DIR names a built one) and hands its folder
// to the test files.

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import type { TestProject } from "vitest/node";

const project = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

export default async function setup({ provide }: TestProject) {
  const given = process.env.LUMORA_PAGE_DIR;
  if (given) {
    provide("pageDir", path.resolve(given));
    return;
  }
  const out = mkdtempSync(path.join(tmpdir(), "lumora-page-"));
  await build({ root: project, logLevel: "warn", build: { outDir: out, emptyOutDir: true, sourcemap: false } });
  provide("pageDir", out);
  return () => rmSync(out, { recursive: true, force: true });
}
