// The page under test: the built page served on loopback with the window's content security policy,
// opened in Debian's Chromium through playwright-core, its bridge answered by a ScriptedShell.

import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";
import { expect, inject } from "vitest";
import { connectBrowser } from "./browser";
import { ScriptedShell, type Handler } from "./shell";

declare module "vitest" {
  export interface ProvidedContext {
    pageDir: string;
    browserEndpoint: string;
  }
}

/** The window's policy; the shell adds the bundle's hash under script-src. */
export const POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

function files(dir: string, prefix = ""): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(path.join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`],
  );
}

/** Serves the built page folder as the window does: one policy header on HTML, script hashes in it. */
export async function servePage(dir: string): Promise<{ url: string; close: () => Promise<void> }> {
  const hashes = files(dir)
    .filter((f) => f.endsWith(".js"))
    .map((f) => `'sha256-${createHash("sha256").update(readFileSync(path.join(dir, f))).digest("base64")}'`);
  const policy = `${POLICY}; script-src 'self' ${hashes.join(" ")}`;
  const server: Server = createServer((req, res) => {
    let name = decodeURIComponent(new URL(req.url ?? "/", "http://page").pathname).replace(/^\/+/, "");
    if (name === "" || name.endsWith("/")) name += "index.html";
    // As the window does, a path that names no file gets the document.
    let file = path.join(dir, name);
    if (!file.startsWith(dir + path.sep) || !existsSync(file)) file = path.join(dir, "index.html");
    const body = readFileSync(file);
    const type = TYPES[path.extname(file)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type === "text/html") headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers).end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}

export interface OpenOptions {
  /** Handlers that replace the defaults. */
  script?: Record<string, Handler>;
  /** The text stored under the preferences key before the page loads. */
  stored?: string;
  colorScheme?: "light" | "dark";
  /** An existing context (its storage) to open the page in again. */
  context?: BrowserContext;
}

export interface Opened {
  page: Page;
  shell: ScriptedShell;
  context: BrowserContext;
}

/** A connection to the run's browser, the page server and every page opened, for one test file. */
export class PageLab {
  private browser!: Browser;
  private server!: { url: string; close: () => Promise<void> };
  private readonly pages: Page[] = [];
  private readonly errors: string[] = [];

  constructor(private readonly defaults: () => Record<string, Handler>) {}

  async start(): Promise<void> {
    this.browser = await connectBrowser(inject("browserEndpoint"));
    this.server = await servePage(inject("pageDir"));
  }

  async stop(): Promise<void> {
    await this.browser?.close();
    await this.server?.close();
  }

  get url(): string {
    return this.server.url;
  }

  async open(options: OpenOptions = {}): Promise<Opened> {
    const context =
      options.context ??
      (await this.browser.newContext({
        viewport: { width: 960, height: 720 },
        locale: "ru-RU",
        colorScheme: options.colorScheme ?? "light",
        serviceWorkers: "block",
      }));
    const shell = new ScriptedShell({ ...this.defaults(), ...options.script });
    const page = await context.newPage();
    page.setDefaultTimeout(5000);
    // Loading the page starts a renderer, which takes seconds on a loaded machine.
    page.setDefaultNavigationTimeout(30_000);
    page.on("pageerror", (e) => this.errors.push(`page error: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error") this.errors.push(`console: ${m.text()}`);
    });
    await shell.attach(page);
    if (options.stored !== undefined) {
      const stored = options.stored;
      // Only before the first load of this page, so that reloads see what the page itself stored.
      await page.addInitScript((text) => {
        if (sessionStorage.getItem("seeded") === null) {
          sessionStorage.setItem("seeded", "1");
          localStorage.setItem("lumora.prefs.v1", text);
        }
      }, stored);
    }
    this.pages.push(page);
    await page.goto(this.url);
    return { page, shell, context };
  }

  /** Fails the test when any page opened since the last check logged an error or broke the policy. */
  async checkClean(): Promise<void> {
    for (const page of this.pages.splice(0)) {
      if (page.isClosed()) continue;
      const violations = await page.evaluate(() => (window as unknown as { __policyViolations: string[] }).__policyViolations);
      this.errors.push(...violations.map((v) => `policy: ${v}`));
      await page.context().close();
    }
    const errors = this.errors.splice(0);
    expect(errors).toEqual([]);
  }
}

/** Where the run keeps its screenshots. */
export function shotDir(): string {
  const dir = process.env.LUMORA_PAGE_SHOTS ?? path.resolve("page-shots");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// --- reading the page ------------------------------------------------------------------------

/** The event log's lines without their time stamps. */
export async function logLines(page: Page): Promise<string[]> {
  const box = page.getByRole("log");
  if (!(await box.isVisible())) await page.getByText("Подробности и журнал", { exact: true }).click();
  const text = (await box.textContent()) ?? "";
  if (text === "пока пусто") return [];
  return text.split("\n").map((line) => line.replace(/^\d{1,2}[:.]\d{2}[:.]\d{2}(\s*[AP]M)?\s/i, ""));
}

/** Waits (bounded) until the log holds `line`. */
export async function expectLogged(page: Page, line: string): Promise<void> {
  await expect.poll(() => logLines(page), { timeout: 5000 }).toContain(line);
}

// Readers that never wait: `eventually` polls them.

/** The text of each element, in order. */
export function texts(loc: Locator): Promise<string[]> {
  return loc.allTextContents();
}

/** The text of the one element, or null when there is none (several are joined by "|"). */
export async function text(loc: Locator): Promise<string | null> {
  const all = await loc.allTextContents();
  return all.length === 0 ? null : all.join("|");
}

/** Whether each element takes input (a disabled fieldset around it counts). */
export function enabled(loc: Locator): Promise<boolean[]> {
  return loc.evaluateAll((els) => els.map((e) => !e.matches(":disabled")));
}

/** Whether each radio is marked (a checked input or aria-checked). */
export function checked(loc: Locator): Promise<boolean[]> {
  return loc.evaluateAll((els) =>
    els.map((e) => (e instanceof HTMLInputElement ? e.checked : e.getAttribute("aria-checked") === "true")),
  );
}

/** Polls `read` until it equals `expected` (at most 5 s). */
export async function eventually<T>(read: () => Promise<T>, expected: T): Promise<void> {
  await expect.poll(read, { timeout: 5000 }).toEqual(expected);
}

export function pill(page: Page): Locator {
  return page.getByRole("status");
}

export function banner(page: Page): Locator {
  return page.locator(".banner");
}

export function startButton(page: Page): Locator {
  return page.getByRole("button", { name: /^(Начать трансляцию|Запуск…)$/ });
}

export function stopButton(page: Page): Locator {
  return page.getByRole("button", { name: "Остановить" });
}

/** The destination entry whose title is `title`. */
export function destination(page: Page, title: string): Locator {
  return page.getByRole("radiogroup", { name: "Куда транслировать" }).locator(".target", { hasText: title });
}
