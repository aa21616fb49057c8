// A cast to a receiver found by the search: the PIN, the invitation after the start, its failures
// and sending the code again.

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { SessionConfig } from "../../src/api";
import { KITCHEN, defaultScript, status } from "./fixtures";
import { PageLab, enabled, eventually, expectLogged, startButton, stopButton, text } from "./harness";
import { gate, refuse } from "./shell";

const lab = new PageLab(defaultScript);
beforeAll(() => lab.start());
afterAll(() => lab.stop());
afterEach(() => lab.checkClean());

async function openWithReceiver() {
  const opened = await lab.open({ script: { discover_receivers: () => [KITCHEN] } });
  // The only device found becomes the destination.
  await eventually(() => text(opened.page.locator(".target.chosen .title")), "Кухня");
  return opened;
}

const pinField = (page: Page) => page.getByPlaceholder("000000");
const alertBox = (page: Page) => page.locator(".target.chosen .alert");
const resend = (page: Page) => page.getByRole("button", { name: /^(Отправить код ещё раз|Отправка…)$/ });

describe("a cast to a receiver", () => {
  it("keeps the start closed until the PIN is valid and keeps only digits in it", async () => {
    const { page } = await openWithReceiver();
    expect(await text(page.locator(".target.chosen .subtitle"))).toBe("Android TV · 192.168.1.31");
    const note = page.getByText("Введите код с экрана телевизора", { exact: true });
    expect(await enabled(startButton(page))).toEqual([false]);
    expect(await note.count()).toBe(1);
    for (const [typed, kept, valid] of [
      ["123", "123", false],
      ["12a3 4-5", "12345", true],
      ["1234567890", "12345678", true],
    ] as const) {
      await pinField(page).fill(typed);
      expect(await pinField(page).inputValue()).toBe(kept);
      expect(await enabled(startButton(page))).toEqual([valid]);
      expect(await note.count()).toBe(valid ? 0 : 1);
    }
  });

  it("invites the receiver after the start, without TLS, and shows that it is connecting", async () => {
    const { page, shell } = await openWithReceiver();
    await pinField(page).pressSequentially("615204");
    await startButton(page).click();
    const start = await shell.waitForCall("start_session");
    const config = start.args.config as SessionConfig;
    expect(config.mode).toEqual({ mode: "lan", port: 8443, tls: false, static_dir: "/usr/lib/Lumora Tandem/receiver-web" });
    expect(config.tv).toBeNull();
    const invite = await shell.waitForCall("invite_receiver");
    expect(invite.args).toEqual({ receiver: KITCHEN, code: "615204" });
    expect(invite.seq).toBeGreaterThan(start.seq);
    await expectLogged(page, "Кухня принял приглашение");
    await eventually(() => text(page.locator(".target.chosen .target-detail")), "Телевизор принял код и подключается…");
    // Once the receiver is connected nothing more is shown under it.
    shell.on("session_status", () => status({ streaming: true, connection_state: "connected" }));
    await shell.emit({ event: "connection-state", state: "connected" });
    await eventually(() => page.locator(".target.chosen .target-detail").count(), 0);
    // A stopped stream lets the code be sent again.
    shell.on("session_status", () => status());
    await shell.emit({ event: "stream-stopped", reason: "receiver-left" });
    await eventually(() => pinField(page).inputValue(), "");
    expect(await enabled(resend(page))).toEqual([false]);
  });

  it("shows each failed invitation under the receiver and lets the code be sent again", async () => {
    const failures = [
      "приглашение работает только в режиме локальной сети",
      "сессия ещё не зарегистрирована в сигналинге",
      "для Android TV сессию нужно запустить без TLS (приёмник пока не проверяет сертификат ПК)",
      "приглашение: телевизор отклонил приглашение",
      "приглашение: нет ответа от 192.168.1.31:47000 за 5000 мс",
    ];
    const { page, shell } = await openWithReceiver();
    shell.on("invite_receiver", refuse(failures[0]));
    await pinField(page).fill("1234");
    await startButton(page).click();
    for (const [i, failure] of failures.entries()) {
      await eventually(() => text(alertBox(page)), failure);
      await expectLogged(page, `приглашение не принято: ${failure}`);
      // The start is not undone, and the typed code stays for another try.
      expect(await enabled(stopButton(page))).toEqual([true]);
      expect(await pinField(page).inputValue()).toBe(i === 0 ? "1234" : "99887766");
      if (i + 1 === failures.length) break;
      shell.on("invite_receiver", refuse(failures[i + 1]));
      await pinField(page).fill("99887766");
      if (i % 2 === 0) await resend(page).click();
      else await pinField(page).press("Enter");
      await shell.waitForCall("invite_receiver", i + 2);
    }
    expect(shell.callsOf("invite_receiver").map((c) => c.args.code)).toEqual(["1234", ...Array(4).fill("99887766")]);

    // While an invitation is under way the button waits; an accepted one clears the error and the code.
    const answer = gate<null>();
    shell.on("invite_receiver", () => answer.promise);
    await resend(page).click();
    await eventually(() => text(resend(page)), "Отправка…");
    expect(await enabled(resend(page))).toEqual([false]);
    expect(await alertBox(page).count()).toBe(0);
    answer.open(null);
    await eventually(() => text(page.locator(".target.chosen .target-detail")), "Телевизор принял код и подключается…");
  });

  it("sends nothing on Enter outside a cast or with an invalid code", async () => {
    const { page, shell } = await openWithReceiver();
    await pinField(page).fill("123456");
    await pinField(page).press("Enter");
    expect(await enabled(startButton(page))).toEqual([true]);
    await startButton(page).click();
    await shell.waitForCall("invite_receiver");
    await eventually(() => pinField(page).count(), 0);
    shell.on("session_status", () => status());
    await shell.emit({ event: "stream-stopped", reason: "receiver-left" });
    await pinField(page).fill("12");
    await pinField(page).press("Enter");
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    expect(shell.callsOf("invite_receiver")).toHaveLength(1);
  });
});
