// Debian's Chromium as the page tests run it: no downloads, no network beyond loopback.

import { chromium, type Browser, type BrowserServer } from "playwright-core";

// playwright-core turns Chromium's sandbox off itself; nothing here asks for that.
const CHROMIUM_ARGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const OPTIONS = {
  executablePath: process.env.LUMORA_CHROMIUM ?? "/usr/bin/chromium",
  args: CHROMIUM_ARGS,
  headless: true,
  timeout: 30_000,
};

/** One browser that every test file connects to. */
export function launchBrowserServer(): Promise<BrowserServer> {
  return chromium.launchServer(OPTIONS);
}

/** A connection to that browser; closing it closes the contexts it made. */
export function connectBrowser(endpoint: string): Promise<Browser> {
  return chromium.connect(endpoint, { timeout: 30_000 });
}
