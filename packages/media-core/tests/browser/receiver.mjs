// Drives Debian's chromium as the sender's receiver. Messages from the test arrive as JSON lines
// on the FIFO named by the second argument; what the page reports goes to stdout as JSON lines.
import { chromium } from "playwright-core";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const [pagePath, fifo] = process.argv.slice(2);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "lumora-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--autoplay-policy=no-user-gesture-required",
  ],
});
const page = await context.newPage();
await page.exposeFunction("toSender", (message) => console.log(message));
await page.goto("file://" + pagePath);

const stats = setInterval(async () => {
  try {
    console.log(await page.evaluate(() => window.receiveStats()));
  } catch {}
}, 300);

let closing = false;
async function close() {
  if (closing) return;
  closing = true;
  clearInterval(stats);
  await Promise.race([context.close(), new Promise((done) => setTimeout(done, 5000))]);
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(0);
}
process.on("SIGTERM", close);

console.log(JSON.stringify({ type: "ready" }));
for await (const line of readline.createInterface({ input: fs.createReadStream(fifo) })) {
  const message = JSON.parse(line);
  if (message.type === "offer") await page.evaluate((sdp) => window.onOffer(sdp), message.sdp);
  if (message.type === "candidate") {
    await page.evaluate(([m, c]) => window.onCandidate(m, c), [message.mline, message.candidate]);
  }
  if (message.type === "bye") break;
}
await close();
