// The diagnostics fold: the statistics table, the key-frame and TV buttons, the LG remote and the
// log with copying to the clipboard.

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Status, TvCapabilities } from "../../src/api";
import { noCapabilities } from "../fixtures";
import { LIVING_ROOM_TV, defaultScript, stats, status } from "./fixtures";
import { PageLab, enabled, eventually, expectLogged, logLines, startButton, stopButton, text, texts } from "./harness";
import { gate, refuse } from "./shell";

const lab = new PageLab(defaultScript);
beforeAll(() => lab.start());
afterAll(() => lab.stop());
afterEach(() => lab.checkClean());

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const HELLO = { platform: "webos", osVersion: "6.0", appVersion: "1.2.0", capabilities: {} } as unknown as Status["receiver"];

/** A session whose snapshot the test changes; events make the page show the new one. */
async function castWith(initial: Status, options: Parameters<PageLab["open"]>[0] = {}) {
  let snapshot: Status | null = initial;
  const opened = await lab.open({
    ...options,
    script: { start_session: () => snapshot, session_status: () => snapshot, ...options.script },
  });
  const { page, shell } = opened;
  // The start-up read saw a session: the page opened during a cast.
  await eventually(() => enabled(stopButton(page)), [true]);
  await page.getByText("Подробности и журнал", { exact: true }).click();
  const show = async (next: Status | null) => {
    const before = shell.callsOf("session_status").length;
    snapshot = next;
    await shell.emit({ event: "peers", peers: [] });
    await shell.waitForCall("session_status", before + 1);
  };
  return { ...opened, show };
}

const rows = (page: Page) =>
  page.locator(".stats tr").evaluateAll((trs) => trs.map((tr) => [tr.children[0].textContent, tr.children[1].textContent]));
const remote = (page: Page, label?: string) =>
  page.getByRole("region", { name: "Пульт телевизора" }).getByRole("button", label ? { name: label, exact: true } : {});

function connectedTv(capabilities: Partial<TvCapabilities>): Status["tv"] {
  return {
    connected: true,
    device: LIVING_ROOM_TV,
    capabilities: { ...noCapabilities(), ...capabilities },
    receiver_launched: true,
    last_error: null,
  };
}

describe("statistics", () => {
  it("shows a hint until the status has stream statistics", async () => {
    const { page, show } = await castWith(status());
    const hint = page.getByText("Статистика появится, когда начнётся трансляция.");
    expect(await hint.count()).toBe(1);
    expect(await page.locator(".stats").count()).toBe(0);
    await show(status({ stream: stats(), connection_state: "connected" }));
    await eventually(() => hint.count(), 0);
    // The new session's snapshot has a fingerprint but no receiver yet.
    expect((await rows(page)).map(([label]) => label)).toEqual([
      "Соединение",
      "Кодировщик",
      "Кадров в секунду",
      "Битрейт",
      "Нагрузка на процессор",
      "Время в эфире",
      "Отпечаток TLS",
    ]);
  });

  it("fills the table from the encoder's and the receiver's statistics", async () => {
    const fingerprint = status().tls_fingerprint!;
    const { page, show } = await castWith(
      status({
        connection_state: "checking",
        stream: { ...stats(), hardware_encoder: true, encoder: "vah264enc", uptime_secs: 3725.8 },
        tv_stats: { rttMs: 12.5, bitrateKbps: 7400, lossPct: 0.125, fps: 59.5, decoder: "hw", e2eMs: 84.5 },
        receiver: { ...HELLO!, deviceName: "Гостиная" },
      }),
    );
    expect(await rows(page)).toEqual([
      ["Соединение", "checking"],
      ["Кодировщик", "vah264enc — аппаратный"],
      ["Кадров в секунду", "59.9 (всего 1800)"],
      ["Битрейт", "7.8 Мбит/с"],
      ["Нагрузка на процессор", "9.4 % всего · 37.5 % одного ядра"],
      ["Время в эфире", "1:02:05"],
      ["Телевизор", "60 кадров/с · 7.4 Мбит/с · потери 0.13 % · отклик сети 13 мс · задержка 85 мс"],
      ["Приёмник", "webos 6.0 Гостиная"],
      ["Отпечаток TLS", "AB:CD…67:89"],
    ]);
    const code = page.locator(".stats code");
    expect(await code.getAttribute("title")).toBe(fingerprint);
    expect(await code.evaluate((e) => getComputedStyle(e).fontFamily)).toMatch(/mono/i);

    // Without an end-to-end delay, a device name or a fingerprint, their parts are left out.
    await show(
      status({
        connection_state: "connected",
        stream: { ...stats(), bitrate_kbps: 640 },
        tv_stats: { rttMs: 3, bitrateKbps: 999.6, lossPct: 0, fps: 30, decoder: "hw" },
        receiver: HELLO,
        tls_fingerprint: null,
      }),
    );
    await eventually(() => rows(page), [
      ["Соединение", "подключено"],
      ["Кодировщик", "x264enc — программный"],
      ["Кадров в секунду", "59.9 (всего 1800)"],
      ["Битрейт", "640 кбит/с"],
      ["Нагрузка на процессор", "9.4 % всего · 37.5 % одного ядра"],
      ["Время в эфире", "0:30"],
      ["Телевизор", "30 кадров/с · 1000 кбит/с · потери 0.00 % · отклик сети 3 мс"],
      ["Приёмник", "webos 6.0 "],
    ]);
  });
});

describe("session buttons", () => {
  it("asks for a key frame without showing its failure", async () => {
    const { page, shell } = await castWith(status(), { script: { request_keyframe: refuse("нет потока") } });
    expect(await page.getByRole("button", { name: "Отключить пульт LG" }).count()).toBe(0);
    const before = await logLines(page);
    await page.getByRole("button", { name: "Обновить картинку на телевизоре" }).click();
    expect((await shell.waitForCall("request_keyframe")).args).toEqual({});
    await page.getByRole("button", { name: "Обновить картинку на телевизоре" }).click();
    await shell.waitForCall("request_keyframe", 2);
    expect(await logLines(page)).toEqual(before);
    expect(await page.locator(".banner").count()).toBe(0);
  });

  it("shows neither button nor remote without a session", async () => {
    const { page } = await lab.open();
    await eventually(() => enabled(startButton(page)), [true]);
    await page.getByText("Подробности и журнал", { exact: true }).click();
    expect(await page.getByRole("button", { name: "Обновить картинку на телевизоре" }).count()).toBe(0);
    expect(await page.getByRole("region", { name: "Пульт телевизора" }).count()).toBe(0);
  });

  it("disconnects the TV and drops the remote only with the next snapshot", async () => {
    const tv = connectedTv({ volume: true, key: true });
    const { page, shell, show } = await castWith(status({ tv }), { script: { disconnect_tv: refuse("уже отключён") } });
    const reads = shell.callsOf("session_status").length;
    await page.getByRole("button", { name: "Отключить пульт LG" }).click();
    expect((await shell.waitForCall("disconnect_tv")).args).toEqual({});
    // The page does not re-read the status by itself, and the failure is not shown.
    expect(shell.callsOf("session_status")).toHaveLength(reads);
    expect(await remote(page).count()).toBe(8);
    expect(await page.getByRole("button", { name: "Отключить пульт LG" }).count()).toBe(1);
    await show(status({ tv: { ...tv, connected: false } }));
    await eventually(() => remote(page).count(), 0);
    expect(await page.getByRole("button", { name: "Отключить пульт LG" }).count()).toBe(0);
    expect(await page.getByText("Пульт телевизора").count()).toBe(0);
    expect(await logLines(page)).not.toContain("уже отключён");
  });
});

describe("LG remote", () => {
  const ALL = ["Тише", "Громче", "Без звука", "Со звуком", "Выключить ТВ", "▲", "▼", "◀", "▶", "OK", "Назад"];
  it.each([
    { caps: { volume: true, standby: true }, connected: true, buttons: ["Тише", "Громче", "Выключить ТВ"] },
    { caps: { mute: true, key: true }, connected: true, buttons: ["Без звука", "Со звуком", ...ALL.slice(5)] },
    {
      caps: { volume: true, mute: true, standby: true, key: true, input: true, launch: true, pointer: true, text: true },
      connected: true,
      buttons: ALL,
    },
    { caps: { input: true, launch: true, pointer: true, text: true }, connected: true, buttons: [] },
    { caps: { volume: true, standby: true, key: true }, connected: false, buttons: [] },
  ])("follows the capabilities $caps while connected: $connected", async ({ caps, connected, buttons }) => {
    const { page } = await castWith(status({ tv: { ...connectedTv(caps), connected } }));
    expect(await texts(remote(page))).toEqual(buttons);
    expect(await page.getByText("Пульт телевизора", { exact: true }).count()).toBe(buttons.length ? 1 : 0);
  });

  it("sends each press as a new control message and logs a failure's text alone", async () => {
    const failure = gate<null>();
    let presses = 0;
    const { page, shell } = await castWith(status({ tv: connectedTv({ volume: true, key: true, standby: true }) }), {
      script: { tv_control: () => (++presses === 3 ? failure.promise : null) },
    });
    const press = async (label: string, count: number) => {
      await remote(page, label).click();
      return (await shell.waitForCall("tv_control", count)).args.control as Record<string, unknown>;
    };
    const up = await press("Громче", 1);
    expect(Object.keys(up)).toEqual(["cmd", "requestId"]);
    expect(up.cmd).toBe("volume-up");
    expect(up.requestId).toMatch(UUID_V4);
    const ok = await press("OK", 2);
    expect(ok).toMatchObject({ cmd: "key", args: { keyCode: "ENTER" } });
    expect(ok.requestId).not.toBe(up.requestId);

    const off = await press("Выключить ТВ", 3);
    expect(off).toMatchObject({ cmd: "standby" });
    failure.refuse("телевизор не подключён");
    await expectLogged(page, "телевизор не подключён");
    // The remote stays as it was, and the TV's answer arrives as an event that the page logs.
    expect(await remote(page).count()).toBe(9);
    await shell.emit({ event: "tv-control-ack", request_id: up.requestId, status: "ok" });
    await expectLogged(page, "команда телевизору: ok");
  });
});

describe("log", () => {
  const copyButton = (page: Page) => page.getByRole("button", { name: /^(Скопировать журнал|Скопировано)$/ });

  it("is empty with the copy button disabled until a line arrives", async () => {
    const search = gate<[]>();
    const { page } = await lab.open({ script: { discover_receivers: () => search.promise } });
    await eventually(() => enabled(startButton(page)), [true]);
    await page.getByText("Подробности и журнал", { exact: true }).click();
    expect(await text(page.getByRole("log"))).toBe("пока пусто");
    expect(await enabled(copyButton(page))).toEqual([false]);
    search.open([]);
    await expectLogged(page, "поиск: устройств в сети — 0");
    expect(await enabled(copyButton(page))).toEqual([true]);
  });

  it("copies the lines to the clipboard and says so for two seconds", async () => {
    const { page, shell, context } = await castWith(status());
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: lab.url });
    await shell.emit({ event: "registered", room: "482913", pair_code: "615204", peer_id: "p1" });
    await shell.emit({ event: "tv-control-ack", request_id: "r", status: "error" });
    await expectLogged(page, "команда телевизору: error");
    const shown = await text(page.getByRole("log"));
    // The page's timers stand still from here; the test moves them on.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await copyButton(page).click();
    await eventually(() => text(copyButton(page)), "Скопировано");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    expect(copied).toBe(shown);
    expect(copied.split("\n").map((l) => l.replace(/^\S+ /, ""))).toEqual(await logLines(page));
    expect(copied.split("\n")).toHaveLength(3);
    await page.clock.runFor(1990);
    expect(await text(copyButton(page))).toBe("Скопировано");
    await page.clock.runFor(20);
    await eventually(() => text(copyButton(page)), "Скопировать журнал");
  });

  it("logs a copy that the browser refuses and shows the normal label again", async () => {
    const { page, shell, context } = await castWith(status());
    await shell.emit({ event: "stopped" });
    await expectLogged(page, "сессия завершена");
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await copyButton(page).click();
    await eventually(() => text(copyButton(page)), "Скопировано");

    const cdp = await context.newCDPSession(page);
    const { targetInfo } = await cdp.send("Target.getTargetInfo");
    await cdp.send("Browser.setPermission", {
      permission: { name: "clipboard-write" },
      setting: "denied",
      origin: new URL(lab.url).origin,
      browserContextId: targetInfo.browserContextId,
    });
    await copyButton(page).click();
    await expectLogged(
      page,
      "журнал не скопирован: Failed to execute 'writeText' on 'Clipboard': Write permission denied.",
    );
    expect(await text(copyButton(page))).toBe("Скопировать журнал");
  });
});
