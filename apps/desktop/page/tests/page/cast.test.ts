// A cast: start, the session's events, stop, and the ways a session ends or fails.

import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { SessionConfig, Status } from "../../src/api";
import { KITCHEN, defaultConfig, defaultScript, stats, status } from "./fixtures";
import {
  PageLab,
  banner,
  enabled,
  eventually,
  expectLogged,
  logLines,
  pill,
  startButton,
  stopButton,
  text,
} from "./harness";
import { gate, refuse } from "./shell";

const lab = new PageLab(defaultScript);
beforeAll(() => lab.start());
afterAll(() => lab.stop());
afterEach(() => lab.checkClean());

const pairing = (page: import("playwright-core").Page) => page.locator(".pairing");

describe("a cast to another device", () => {
  it("runs from start through registration and streaming to stop", async () => {
    const started = gate<Status>();
    // No session until the start.
    let snapshot: Status | null = null;
    const { page, shell } = await lab.open({
      script: { start_session: () => started.promise, session_status: () => snapshot },
    });
    await eventually(() => enabled(startButton(page)), [true]);
    await startButton(page).click();

    // What the native side receives: the edited configuration, every key it gave kept, no TV.
    const call = await shell.waitForCall("start_session");
    expect(call.args).toEqual({ config: { ...defaultConfig(), tv: null } });
    expect((call.args.config as SessionConfig & { future_key: unknown }).future_key).toEqual({ kept: true });
    await eventually(() => text(startButton(page)), "Запуск…");
    expect(await enabled(startButton(page))).toEqual([false]);
    expect(await text(pill(page))).toBe("Запуск…");

    snapshot = status();
    started.open(snapshot);
    await eventually(() => text(pill(page)), "Ждём телевизор…");
    expect(await text(pairing(page))).toBe("адрес192.168.1.10 или 10.8.0.2:9000код······");

    snapshot = status({ room: "482913", pair_code: "615204", signaling: "registered" });
    await shell.emit({ event: "registered", room: "482913", pair_code: "615204", peer_id: "p1" });
    await expectLogged(page, "комната 482913, код 615204");
    await eventually(() => text(pairing(page)), "адрес192.168.1.10 или 10.8.0.2:9000код615204");

    const hello = { platform: "webos", osVersion: "6.0", appVersion: "1.2.0", deviceName: "Гостиная", capabilities: {} };
    snapshot = { ...snapshot, receiver: hello as Status["receiver"] };
    await shell.emit({ event: "hello", hello });
    await expectLogged(page, "приёмник: webos 6.0 Гостиная");
    await eventually(() => text(pill(page)), "Телевизор найден, соединяемся…");

    await shell.emit({ event: "stream-started", encoder: "x264enc", hardware: false });
    await expectLogged(page, "трансляция запущена: x264enc (программный)");
    snapshot = { ...snapshot, streaming: true, connection_state: "connected", stream: stats() };
    await shell.emit({ event: "connection-state", state: "connected" });
    await expectLogged(page, "WebRTC: подключено");
    await eventually(() => text(pill(page)), "● Идёт трансляция на Гостиная");
    expect(await pill(page).getAttribute("class")).toContain("live");
    expect(await text(page.locator(".start-row .muted"))).toBe("60 кадров/с · 7.8 Мбит/с");
    // Connected: the address and code are no longer needed.
    expect(await pairing(page).count()).toBe(0);

    snapshot = { ...snapshot, stream: { ...stats(), fps: 24.4, bitrate_kbps: 800 } };
    await shell.emit({ event: "stats", stream: snapshot.stream });
    await eventually(() => text(page.locator(".start-row .muted")), "24 кадров/с · 0.8 Мбит/с");

    const stopped = gate<null>();
    shell.on("stop_session", () => stopped.promise);
    await stopButton(page).click();
    await eventually(() => text(pill(page)), "Остановка…");
    expect(await enabled(stopButton(page))).toEqual([false]);
    stopped.open(null);
    await eventually(() => text(pill(page)), "Трансляция не идёт");
    expect(await enabled(startButton(page))).toEqual([true]);
    expect(await page.getByText("После запуска здесь появятся адрес и код").count()).toBe(1);
    // Events, and nothing else, made the page re-read the status; none after the stop.
    expect(shell.callsOf("session_status").length).toBeGreaterThan(1);
    expect(shell.callsOf("session_status").length).toBeLessThanOrEqual(1 + 5);
  });

  it("shows a failed start in the banner and returns to idle", async () => {
    const failure = "сигналинг не запустился: bind 0.0.0.0:8443: Address already in use";
    const { page, shell } = await lab.open({ script: { start_session: refuse(failure) } });
    await startButton(page).click();
    await eventually(() => text(banner(page)), failure);
    expect(await text(pill(page))).toBe("Трансляция не идёт");
    expect(await enabled(startButton(page))).toEqual([true]);
    // The next start clears the banner.
    shell.on("start_session", () => status());
    await startButton(page).click();
    await eventually(() => enabled(stopButton(page)), [true]);
    expect(await banner(page).count()).toBe(0);
  });

  it("shows a failed stop in the banner and still returns to idle", async () => {
    const { page } = await lab.open({ script: { stop_session: refuse("нет ответа от сессии") } });
    await startButton(page).click();
    await eventually(() => enabled(stopButton(page)), [true]);
    await stopButton(page).click();
    await eventually(() => text(banner(page)), "нет ответа от сессии");
    await eventually(() => text(pill(page)), "Трансляция не идёт");
    expect(await pairing(page).count()).toBe(0);
  });

  it("follows a session that ends by itself", async () => {
    let snapshot: Status | null = null;
    const { page, shell } = await lab.open({
      script: { session_status: () => snapshot, discover_receivers: () => [KITCHEN] },
    });
    const pin = page.getByPlaceholder("000000");
    await pin.fill("123456");
    await startButton(page).click();
    await eventually(() => enabled(stopButton(page)), [true]);
    snapshot = status({ streaming: true, connection_state: "connected", stream: stats() });
    await shell.emit({ event: "connection-state", state: "connected" });
    await eventually(() => pin.count(), 0);

    const failure = "сигналинг: соединение закрыто (1006)";
    await shell.emit({ event: "error", message: failure });
    await eventually(() => text(banner(page)), failure);
    expect(await enabled(stopButton(page))).toEqual([true]);
    // The ended session's snapshot, which the native side may still answer right after "stopped",
    // is not asked for: the receiver no longer counts as connected and its code field is back.
    const reads = shell.callsOf("session_status").length;
    await shell.emit({ event: "stopped" });
    await eventually(() => text(pill(page)), "Трансляция не идёт");
    await eventually(() => pin.count(), 1);
    expect(shell.callsOf("session_status")).toHaveLength(reads);
    expect(await text(banner(page))).toBe(failure);
    expect((await logLines(page)).slice(-2)).toEqual([`ОШИБКА: ${failure}`, "сессия завершена"]);
  });

  it("logs the session's other events and keeps the log at 200 lines", async () => {
    const { page, shell } = await lab.open();
    await startButton(page).click();
    await eventually(() => enabled(stopButton(page)), [true]);
    const events: [Record<string, unknown>, string][] = [
      [{ event: "registered", room: "111111", pair_code: null, peer_id: "p" }, "комната 111111, код —"],
      [{ event: "hello", hello: { platform: "tizen", osVersion: "7", appVersion: "1", capabilities: {} } }, "приёмник: tizen 7 "],
      [{ event: "stream-started", encoder: "vah264enc", hardware: true }, "трансляция запущена: vah264enc (аппаратный)"],
      [{ event: "connection-state", state: "checking" }, "WebRTC: checking"],
      [{ event: "tv-connected", device: { id: "tv1", host: "192.168.1.50", paired: true }, capabilities: {} }, "телевизор 192.168.1.50 подключён"],
      [{ event: "tv-receiver-launched", host: "192.168.1.10", port: 8443, room: "111111" }, "приёмник запущен на телевизоре 192.168.1.10"],
      [{ event: "tv-control-ack", request_id: "r", status: "unsupported" }, "команда телевизору: unsupported"],
      [{ event: "stream-stopped", reason: "receiver-left" }, "трансляция остановлена: receiver-left"],
    ];
    for (const [event] of events) await shell.emit(event);
    for (const quiet of ["signaling", "peers", "stats", "tv-stats"]) await shell.emit({ event: quiet });
    await eventually(async () => (await logLines(page)).slice(-events.length), events.map(([, line]) => line));
    const lines = await logLines(page);
    expect(lines.slice(-events.length)).toEqual(events.map(([, line]) => line));
    expect(await banner(page).count()).toBe(0);

    await page.evaluate(() => {
      for (let i = 0; i < 205; i++) {
        window.dispatchEvent(
          new CustomEvent("session-event", { detail: { event: "tv-control-ack", request_id: `${i}`, status: i < 100 ? "ok" : "error" } }),
        );
      }
    });
    await eventually(async () => (await logLines(page)).at(-1), "команда телевизору: error");
    const full = await logLines(page);
    expect(full).toHaveLength(200);
    expect(full.filter((l) => l === "команда телевизору: ok")).toHaveLength(95);
  });

  it("shows a receiver's refusal to start the picture in the banner", async () => {
    const { page, shell } = await lab.open();
    await startButton(page).click();
    await eventually(() => enabled(stopButton(page)), [true]);
    await shell.emit({ event: "stream-stopped", reason: "receiver-error: decoder failed " });
    await eventually(() => text(banner(page)), "Телевизор не смог начать показ: decoder failed");
    await expectLogged(page, "трансляция остановлена: receiver-error: decoder failed ");
  });
});
