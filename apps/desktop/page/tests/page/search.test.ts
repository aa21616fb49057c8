// The destination card: search results, searching again, an LG TV typed by address, a cast to an LG TV.

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Receiver, SessionConfig, TvDevice } from "../../src/api";
import { KITCHEN, LIVING_ROOM_TV, defaultScript, status } from "./fixtures";
import { PageLab, checked, enabled, eventually, expectLogged, startButton, stopButton, text, texts } from "./harness";
import { gate, refuse } from "./shell";

const lab = new PageLab(defaultScript);
beforeAll(() => lab.start());
afterAll(() => lab.stop());
afterEach(() => lab.checkClean());

const entries = (page: Page) => page.getByRole("radiogroup", { name: "Куда транслировать" }).locator(".target");
const radios = (page: Page) => page.getByRole("radiogroup", { name: "Куда транслировать" }).getByRole("radio");
const titles = (page: Page) => texts(entries(page).locator(".title"));
const searchHint = (page: Page) => text(page.locator(".search"));
const searchAgain = (page: Page) => page.getByRole("button", { name: "Искать снова" });

const BEDROOM: Receiver = { id: "rx-bed", name: "Спальня", host: "192.168.1.32", port: 47000 };

describe("the destination card", () => {
  it("lists receivers, then TVs, then the manual destination, and searches again on request", async () => {
    const { page, shell } = await lab.open({
      script: { discover_receivers: () => [KITCHEN, BEDROOM], discover_tvs: () => [LIVING_ROOM_TV] },
    });
    await eventually(() => titles(page), ["Кухня", "Спальня", "WebOS/4.1.0", "Другое устройство"]);
    expect(await texts(entries(page).locator(".subtitle"))).toEqual([
      "Android TV · 192.168.1.31",
      "телевизор · 192.168.1.32",
      "LG · 192.168.1.50 · уже подключался",
      "браузер или телевизор, которого нет в списке — по адресу и коду",
    ]);
    // Several devices: the manual destination stays chosen.
    expect(await checked(radios(page))).toEqual([false, false, false, true]);
    expect(await searchHint(page)).toBe("Android TV виден в списке, пока на нём открыто приложение Lumora. Искать снова");
    await expectLogged(page, "поиск: устройств в сети — 3");

    const receivers = gate<Receiver[]>();
    const tvs = gate<TvDevice[]>();
    shell.on("discover_receivers", () => receivers.promise).on("discover_tvs", () => tvs.promise);
    await searchAgain(page).click();
    await eventually(() => searchHint(page), "Ищем телевизоры в сети… Искать снова");
    expect(await enabled(searchAgain(page))).toEqual([false]);
    expect((await shell.waitForCall("discover_tvs", 2)).args).toEqual({ timeoutMs: 3000 });
    // The search waits for both kinds; a failed kind counts as none.
    tvs.refuse("SSDP: сеть недоступна");
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    expect(await searchHint(page)).toBe("Ищем телевизоры в сети… Искать снова");
    receivers.open([BEDROOM]);
    await eventually(() => titles(page), ["Спальня", "Другое устройство"]);
    await expectLogged(page, "поиск: устройств в сети — 1");
    // One device found while the manual destination is chosen: it becomes the destination.
    expect(await checked(radios(page))).toEqual([true, false]);
  });

  it("keeps a chosen device that a later search misses first in the list", async () => {
    const { page, shell } = await lab.open({ script: { discover_tvs: () => [LIVING_ROOM_TV, { ...LIVING_ROOM_TV, id: "tv2", host: "192.168.1.51", description: null, paired: false }] } });
    await eventually(() => titles(page), ["WebOS/4.1.0", "Телевизор LG", "Другое устройство"]);
    await radios(page).nth(1).check();
    expect(await checked(radios(page))).toEqual([false, true, false]);
    shell.on("discover_tvs", () => []);
    await searchAgain(page).click();
    await expectLogged(page, "поиск: устройств в сети — 0");
    await eventually(() => titles(page), ["Телевизор LG", "Другое устройство"]);
    expect(await checked(radios(page))).toEqual([true, false]);
    expect(await text(entries(page).nth(0).locator(".subtitle"))).toBe(
      "LG · 192.168.1.51 · при первом подключении подтвердите на телевизоре",
    );
    // It counts as a found device for the hint.
    expect(await searchHint(page)).toBe("Android TV виден в списке, пока на нём открыто приложение Lumora. Искать снова");
  });

  it("chooses an LG TV by a typed address and starts the cast with it", async () => {
    const { page, shell } = await lab.open();
    const field = page.getByLabel("Телевизор LG по адресу");
    const choose = page.getByRole("button", { name: "Выбрать" });
    await eventually(() => enabled(choose), [false]);
    for (const [typed, valid] of [
      ["fe80::1", false],
      ["192.168.1.50:", false],
      ["tv.local:65536", false],
      ["гостиная", false],
      [" 192.168.1.50:3001 ", true],
    ] as const) {
      await field.fill(typed);
      expect(await enabled(choose), typed).toEqual([valid]);
    }
    await choose.click();
    await eventually(() => titles(page), ["Телевизор LG", "Другое устройство"]);
    expect(await checked(radios(page))).toEqual([true, false]);

    shell.on("start_session", () => status());
    await startButton(page).click();
    const config = (await shell.waitForCall("start_session")).args.config as SessionConfig;
    expect(config.tv).toEqual({ id: "192.168.1.50:3001", host: "192.168.1.50", port: 3001, paired: false });
    expect(config.mode).toMatchObject({ mode: "lan", tls: true });
    await eventually(() => enabled(stopButton(page)), [true]);
    expect(await text(page.locator(".target.chosen .target-detail"))).toBe(
      "Если телевизор спрашивает разрешение — подтвердите его пультом.",
    );
    expect(shell.callsOf("invite_receiver")).toHaveLength(0);
    expect(shell.callsOf("connect_tv")).toHaveLength(0);
  });

  it("does not fail the search when both kinds fail", async () => {
    const { page } = await lab.open({
      script: { discover_receivers: refuse("mDNS недоступен: нет avahi"), discover_tvs: refuse("SSDP: нет сети") },
    });
    await expectLogged(page, "поиск: устройств в сети — 0");
    expect(await titles(page)).toEqual(["Другое устройство"]);
    expect(await enabled(searchAgain(page))).toEqual([true]);
  });
});
