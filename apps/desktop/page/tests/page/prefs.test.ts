// The user's choices kept in local storage: what is stored, what a reload restores, and how the
// remembered destination is found again.

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { EnvironmentInfo, SessionConfig } from "../../src/api";
import { MANUAL_TARGET, PREFS_KEY, toPrefs } from "../../src/model";
import { KITCHEN, LIVING_ROOM_TV, defaultConfig, defaultScript, environment } from "./fixtures";
import { PageLab, checked, eventually, startButton, text, texts } from "./harness";
import { gate } from "./shell";

const lab = new PageLab(defaultScript);
beforeAll(() => lab.start());
afterAll(() => lab.stop());
afterEach(() => lab.checkClean());

const stored = (page: Page) =>
  page.evaluate((key) => {
    const value = localStorage.getItem(key);
    return value === null ? null : JSON.parse(value);
  }, PREFS_KEY);
const storedTarget = async (page: Page) => ((await stored(page)) as { target?: string } | null)?.target;
const chosenTitle = (page: Page) => text(page.locator(".target.chosen .title"));
const segment = (page: Page, name: string) => page.getByRole("radio", { name, exact: true });
const TWO_FOUND = { discover_receivers: () => [KITCHEN], discover_tvs: () => [LIVING_ROOM_TV] };

describe("preferences", () => {
  it("stores the configuration at once and restores the choices after a reload", async () => {
    const { page, shell } = await lab.open();
    await eventually(() => stored(page), toPrefs(defaultConfig(), MANUAL_TARGET));

    await page.getByRole("radio", { name: /^Экран 2/ }).click();
    await segment(page, "Весь звук компьютера").click();
    await segment(page, "Кино — плавно, задержка 1,5 с").click();
    await eventually(async () => (await stored(page))?.stream?.playout, "cinema");
    expect((await stored(page)).stream).toMatchObject({ video: { kind: "screen", display: 1 }, audio: { kind: "system" } });

    await page.reload();
    await eventually(() => checked(page.getByRole("radio", { name: /^Экран 2/ })), [true]);
    expect(await checked(segment(page, "Весь звук компьютера"))).toEqual([true]);
    expect(await checked(segment(page, "Кино — плавно, задержка 1,5 с"))).toEqual([true]);
    await startButton(page).click();
    const config = (await shell.waitForCall("start_session")).args.config as SessionConfig;
    expect(config.stream).toEqual({
      ...defaultConfig().stream,
      video: { kind: "screen", display: 1 },
      audio: { kind: "system" },
      playout: "cinema",
    });
  });

  it("does not keep a window source nor an application's sound", async () => {
    const { page } = await lab.open();
    await page.getByRole("radio", { name: /^Окно приложения/ }).click();
    await segment(page, "Одно приложение").click();
    await eventually(async () => (await stored(page))?.stream?.audio?.kind, "process");
    expect((await stored(page)).stream.video).toBeUndefined();
    await page.reload();
    await eventually(() => checked(page.getByRole("radio", { name: /^Экран 1/ })), [true]);
    expect(await checked(segment(page, "Без звука"))).toEqual([true]);
  });

  it("finds the remembered device again, and forgets one the search misses until a later search finds it", async () => {
    const remembered = JSON.stringify({ target: `lg:${LIVING_ROOM_TV.id}` });
    const found = await lab.open({ stored: remembered, script: TWO_FOUND });
    await eventually(() => chosenTitle(found.page), "WebOS/4.1.0");
    expect(await storedTarget(found.page)).toBe(`lg:${LIVING_ROOM_TV.id}`);

    const twoReceivers = () => [KITCHEN, { ...KITCHEN, id: "rx-bed", name: "Спальня" }];
    const { page, shell } = await lab.open({ stored: remembered, script: { discover_receivers: twoReceivers } });
    await eventually(() => texts(page.locator(".target .title")), ["Кухня", "Спальня", "Другое устройство"]);
    // The remembered TV was not found: the destination stays the manual one, and so does the stored key.
    expect(await chosenTitle(page)).toBe("Другое устройство");
    expect(await storedTarget(page)).toBe("manual");
    shell.on("discover_tvs", () => [LIVING_ROOM_TV]);
    await page.getByRole("button", { name: "Искать снова" }).click();
    await eventually(() => chosenTitle(page), "WebOS/4.1.0");
    await eventually(() => storedTarget(page), `lg:${LIVING_ROOM_TV.id}`);
  });

  it("with the manual destination remembered, picks a single device only from the second search", async () => {
    const { page, shell } = await lab.open({
      stored: JSON.stringify({ target: "manual" }),
      script: { discover_receivers: () => [KITCHEN] },
    });
    await eventually(() => texts(page.locator(".target .title")), ["Кухня", "Другое устройство"]);
    expect(await chosenTitle(page)).toBe("Другое устройство");
    await page.getByRole("button", { name: "Искать снова" }).click();
    await shell.waitForCall("discover_receivers", 2);
    await eventually(() => chosenTitle(page), "Кухня");
  });

  it("applies the remembered device only from a later search when the first ends before the environment", async () => {
    const env = gate<EnvironmentInfo>();
    const { page, shell } = await lab.open({
      stored: JSON.stringify({ target: `receiver:${KITCHEN.id}` }),
      script: { ...TWO_FOUND, environment: () => env.promise },
    });
    await shell.waitForCall("discover_tvs");
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    env.open(environment());
    await eventually(() => chosenTitle(page), "Другое устройство");
    await page.getByRole("button", { name: "Искать снова" }).click();
    await eventually(() => chosenTitle(page), "Кухня");
  });

  it("works with a storage that refuses every read and write", async () => {
    const { page, context } = await lab.open();
    await context.addInitScript(() => {
      Storage.prototype.getItem = () => {
        throw new DOMException("denied", "SecurityError");
      };
      Storage.prototype.setItem = () => {
        throw new DOMException("full", "QuotaExceededError");
      };
    });
    await page.reload();
    await eventually(() => text(page.getByRole("status")), "Трансляция не идёт");
    await page.getByRole("radio", { name: /^Экран 2/ }).click();
    await eventually(() => checked(page.getByRole("radio", { name: /^Экран 2/ })), [true]);
  });
});
