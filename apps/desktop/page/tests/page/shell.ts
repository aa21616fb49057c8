// A scripted stand-in for the application window's side of the bridge: the page's
// window.webkit.messageHandlers.lumora.postMessage({cmd, args}) reaches a handler in the test, whose
// answer resolves the page's Promise (or rejects it with the exact error text), and the test sends
// session events as the window does, as "session-event" DOM events.

import type { Page } from "playwright-core";

/** A command failure: the page's Promise rejects with exactly this text. */
export class Refusal extends Error {}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  /** Position among all calls, from 0. */
  seq: number;
}

/** Answers one call: a JSON value, a Promise of one, or a thrown Refusal. */
export type Handler = (args: Record<string, unknown>, call: Call) => unknown;

/** An answer the test gives later. */
export interface Gate<T = unknown> {
  promise: Promise<T>;
  open(value: T): void;
  refuse(text: string): void;
}

export function gate<T = unknown>(): Gate<T> {
  let open!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((resolve, fail) => {
    open = resolve;
    reject = fail;
  });
  return { promise, open, refuse: (text) => reject(new Refusal(text)) };
}

/** A handler that fails with `text`. */
export const refuse =
  (text: string): Handler =>
  () => {
    throw new Refusal(text);
  };

const BINDING = "__lumoraScriptedShell";

// Runs in the page before its own scripts: the window's message handler, and a record of every
// policy violation so that tests see a page that the window's policy would break.
const PAGE_SIDE = `
  window.__policyViolations = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__policyViolations.push(e.violatedDirective + " " + e.blockedURI));
  window.webkit = { messageHandlers: { lumora: { postMessage(message) {
    return window.${BINDING}(message.cmd, message.args === undefined ? {} : message.args).then((r) =>
      "err" in r ? Promise.reject(r.err) : r.ok);
  } } } };
`;

export class ScriptedShell {
  readonly calls: Call[] = [];
  private readonly handlers = new Map<string, Handler>();
  private page: Page | null = null;

  constructor(script: Record<string, Handler> = {}) {
    for (const [cmd, handler] of Object.entries(script)) this.handlers.set(cmd, handler);
  }

  /** Replaces the handler of one command. */
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Answers the next calls of `cmd` only when the returned gate opens. */
  hold<T = unknown>(cmd: string): Gate<T> {
    const g = gate<T>();
    this.on(cmd, () => g.promise);
    return g;
  }

  async attach(page: Page): Promise<void> {
    this.page = page;
    await page.exposeBinding(BINDING, async (_source, cmd: string, args: Record<string, unknown>) => {
      const call: Call = { cmd, args, seq: this.calls.length };
      this.calls.push(call);
      const handler = this.handlers.get(cmd);
      if (!handler) return { err: `command ${cmd} not found` };
      try {
        const value = await handler(args, call);
        return { ok: value === undefined ? null : value };
      } catch (failure) {
        if (failure instanceof Refusal) return { err: failure.message };
        throw failure;
      }
    });
    await page.addInitScript(PAGE_SIDE);
  }

  /** Sends one session event to the page, as the window does. */
  async emit(event: Record<string, unknown>): Promise<void> {
    await this.page!.evaluate((detail) => {
      window.dispatchEvent(new CustomEvent("session-event", { detail }));
    }, event);
  }

  /** The calls of one command, in order. */
  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** Waits (bounded) until `cmd` has been called `count` times; answers its last such call. */
  async waitForCall(cmd: string, count = 1, timeoutMs = 5000): Promise<Call> {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const calls = this.callsOf(cmd);
      if (calls.length >= count) return calls[count - 1];
      if (Date.now() > end) {
        throw new Error(`${cmd} called ${calls.length} times, not ${count}; calls: ${this.calls.map((c) => c.cmd).join(", ")}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }
}
