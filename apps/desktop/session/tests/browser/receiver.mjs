// Drives Debian's chromium as a receiver of the session. Commands arrive as JSON lines on the FIFO
// named by the first argument: {"open": URL} loads the receiver page, {"join": {"url": WS_URL,
// "room": ROOM}} makes a page loaded without a room join one, {"bye": true} ends. What the page
// reports goes to standard output as JSON lines; {"type":"ready"} comes first, once the browser
// runs.
import { chromium } from "playwright-core";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const [fifo] = process.argv.slice(2);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "lumora-receiver-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  ignoreHTTPSErrors: true,
  args: [
    "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--autoplay-policy=no-user-gesture-required", "--ignore-certificate-errors",
    "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
  ],
});
const page = context.pages()[0] ?? (await context.newPage());
await page.exposeFunction("report", (message) => console.log(message));
page.on("pageerror", (error) => console.log(JSON.stringify({ type: "page-error", message: String(error) })));

let closing = false;
async function close() {
  if (closing) return;
  closing = true;
  await Promise.race([context.close(), new Promise((done) => setTimeout(done, 5000))]);
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(0);
}
process.on("SIGTERM", close);

console.log(JSON.stringify({ type: "ready" }));
for await (const line of readline.createInterface({ input: fs.createReadStream(fifo) })) {
  const command = JSON.parse(line);
  try {
    if (command.open) await page.goto(command.open);
    if (command.join) await page.evaluate(([url, room]) => window.join(url, room), [command.join.url, command.join.room]);
  } catch (error) {
    console.log(JSON.stringify({ type: "page-error", message: String(error) }));
  }
  if (command.bye) break;
}
await close();
