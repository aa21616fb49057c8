// Start-up: the loads issued at once, the screen built from their answers, and what each failure leaves.

import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { EnvironmentInfo } from "../../src/api";
import { KITCHEN, LIVING_ROOM_TV, defaultScript, environment, report, status } from "./fixtures";
import {
  PageLab,
  banner,
  checked,
  enabled,
  eventually,
  expectLogged,
  pill,
  startButton,
  stopButton,
  text,
  texts,
} from "./harness";
import { gate, refuse } from "./shell";

const lab = new PageLab(defaultScript);
beforeAll(() => lab.start());
afterAll(() => lab.stop());
afterEach(() => lab.checkClean());

const START_UP = [
  "environment",
  "session_status",
  "list_displays",
  "list_audio_sources",
  "platform_choice",
  "list_windows",
  "list_audio_apps",
  "discover_receivers",
  "discover_tvs",
];

describe("start-up", () => {
  it("issues every load at once and shows the screen once the environment arrives", async () => {
    const env = gate<EnvironmentInfo>();
    const { page, shell } = await lab.open({ script: { environment: () => env.promise } });
    // The environment has not answered, and every other load is already under way.
    for (const cmd of START_UP) await shell.waitForCall(cmd);
    expect(shell.callsOf("platform_choice")[0].args).toEqual({
      video: { kind: "screen", display: 0 },
      audio: { kind: "none" },
    });
    expect(shell.callsOf("discover_receivers")[0].args).toEqual({ timeoutMs: 3000 });
    expect(shell.callsOf("discover_tvs")[0].args).toEqual({ timeoutMs: 3000 });
    await eventually(() => text(pill(page)), "Загрузка…");
    expect(await startButton(page).count()).toBe(0);

    env.open(environment());
    await eventually(() => text(pill(page)), "Трансляция не идёт");
    expect(await text(page.locator("footer"))).toBe("linux · GStreamer 1.22.0");
    const tiles = page.getByRole("radiogroup", { name: "Что показывать" }).getByRole("radio");
    expect(await texts(tiles)).toEqual(["Экран 11920×1080 · основной", "Экран 22560×1440", "Окно приложениятолько одно окно"]);
    expect(await checked(tiles)).toEqual([true, false, false]);
    expect(await enabled(startButton(page))).toEqual([true]);
    await expectLogged(page, "поиск: устройств в сети — 0");
    expect(await text(page.locator(".search"))).toBe(
      "Телевизоров не найдено. Откройте приложение Lumora на телевизоре — он появится в списке. Искать снова",
    );
    expect(shell.calls.filter((c) => START_UP.includes(c.cmd))).toHaveLength(START_UP.length);
  });

  it("shows only the header, the banner, the diagnostics and an empty footer without an environment", async () => {
    const failure = "GStreamer не запускается: нет модуля coreelements";
    const { page } = await lab.open({ script: { environment: refuse(failure) } });
    await eventually(() => text(banner(page)), failure);
    expect(await text(pill(page))).toBe("Трансляция не идёт");
    expect(await page.getByText("Подробности и журнал", { exact: true }).isVisible()).toBe(true);
    expect(await text(page.locator("footer"))).toBe("");
    for (const hidden of ["Что показывать", "Куда", "Настройки"]) {
      expect(await page.getByText(hidden, { exact: true }).count()).toBe(0);
    }
    expect(await startButton(page).count()).toBe(0);
  });

  it("takes failed background loads as empty lists", async () => {
    const { page } = await lab.open({
      script: {
        list_displays: refuse("нет мониторов"),
        list_windows: refuse("xprop: не найден"),
        list_audio_apps: refuse("pw-dump: не найден"),
        list_audio_sources: refuse("нет устройств"),
        platform_choice: refuse("сбой"),
        session_status: refuse("сбой"),
        discover_receivers: refuse("mDNS недоступен: нет avahi"),
        discover_tvs: () => [LIVING_ROOM_TV],
      },
    });
    // The TV search still shows its TV, and as the only device found it becomes the destination.
    const targets = page.getByRole("radiogroup", { name: "Куда транслировать" }).getByRole("radio");
    await eventually(() => checked(targets), [true, false]);
    // A stand-by display; no portal.
    const tiles = page.getByRole("radiogroup", { name: "Что показывать" }).getByRole("radio");
    expect(await texts(tiles)).toEqual(["Весь экран", "Окно приложениятолько одно окно"]);
    const oneApp = page.getByRole("radio", { name: "Одно приложение" });
    expect(await enabled(oneApp)).toEqual([false]);
    expect(await oneApp.getAttribute("title")).toBe("Сейчас ни одно приложение не играет звук");
    expect(await text(pill(page))).toBe("Трансляция не идёт");
    expect(await banner(page).count()).toBe(0);
  });

  it("portal mode offers one screen tile and forgets the system's choice on request", async () => {
    const { page, shell } = await lab.open({ script: { platform_choice: () => report("wayland-portal") } });
    const tiles = page.getByRole("radiogroup", { name: "Что показывать" }).getByRole("radio");
    await eventually(() => texts(tiles), ["Экранкакой — спросит система", "Окно приложениякакое — спросит система"]);
    await tiles.nth(1).click();
    await eventually(() => checked(tiles), [false, true]);
    // The portal picks the window: no list is asked for and none is shown.
    expect(shell.callsOf("list_windows")).toHaveLength(1);
    expect(await page.getByRole("radiogroup", { name: "Окно" }).count()).toBe(0);
    await page.getByRole("button", { name: "Спросить заново" }).click();
    await shell.waitForCall("forget_capture_choice");
    await expectLogged(page, "выбор экрана забыт: при следующем запуске система спросит заново");
  });

  it("reopened during a cast shows the running session over the stored preferences", async () => {
    const running = status({ room: "482913", pair_code: "482913", signaling: "registered" });
    const stored = JSON.stringify({ stream: { audio: { kind: "system" } }, target: `receiver:${KITCHEN.id}` });
    const { page } = await lab.open({ stored, script: { session_status: () => running } });
    await eventually(() => enabled(stopButton(page)), [true]);
    expect(await text(pill(page))).toBe("Ждём телевизор…");
    // The manual destination, with the running session's address and code.
    expect(await text(page.locator(".target-detail"))).toBe(
      "На телевизоре откройте Lumora и введите:адрес192.168.1.10 или 10.8.0.2:9000код482913" +
        "Или откройте в браузере: https://192.168.1.10:8443/" +
        "Приёмник Android TV так подключить нельзя — выберите его из списка (ему нужен сигналинг без TLS, см. «Настройки»).",
    );
    expect(await checked(page.getByRole("radio", { name: "Весь звук компьютера" }))).toEqual([true]);
    // The source card takes no input during a cast; the destinations cannot change either.
    expect(await enabled(page.getByRole("radio", { name: /^Экран 2/ }))).toEqual([false]);
    expect(await enabled(page.getByRole("radiogroup", { name: "Куда транслировать" }).getByRole("radio"))).toEqual([
      false,
    ]);
    expect(await enabled(page.getByRole("button", { name: "Искать снова" }))).toEqual([false]);
  });
});
