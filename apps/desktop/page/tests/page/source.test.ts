// The source card: windows, an application's sound, sources chosen in the settings.

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { AudioApp, SessionConfig, WindowInfo } from "../../src/api";
import { AUDIO_APPS, WINDOWS, defaultScript } from "./fixtures";
import { PageLab, checked, enabled, eventually, startButton, text, texts } from "./harness";

const lab = new PageLab(defaultScript);
beforeAll(() => lab.start());
afterAll(() => lab.stop());
afterEach(() => lab.checkClean());

const windowTile = (page: Page) => page.getByRole("radio", { name: /^Окно приложения/ });
const windowList = (page: Page) => page.getByRole("radiogroup", { name: "Окно" }).getByRole("radio");
const appList = (page: Page) => page.getByRole("combobox", { name: "Приложение" });
const segment = (page: Page, name: string) => page.getByRole("radio", { name, exact: true });

async function startedStream(page: Page, shell: { waitForCall(cmd: string): Promise<{ args: Record<string, unknown> }> }) {
  await startButton(page).click();
  return ((await shell.waitForCall("start_session")).args.config as SessionConfig).stream;
}

describe("the source card", () => {
  it("takes the first listed window at once and refreshes the list", async () => {
    const fresh: WindowInfo[] = [{ handle: 77, title: "x".repeat(61), app: "Редактор" }, ...WINDOWS];
    const { page, shell } = await lab.open();
    await shell.waitForCall("list_windows");
    shell.on("list_windows", () => fresh);
    await windowTile(page).click();
    await shell.waitForCall("list_windows", 2);
    // The handle is the first of the list as it stood before this refresh.
    await eventually(() => texts(windowList(page).locator("xpath=..")), [
      `${"x".repeat(57)}… — Редактор`,
      "Отчёт за квартал — LibreOffice Calc — libreoffice",
      "Терминал",
    ]);
    expect(await checked(windowList(page))).toEqual([false, true, false]);
    await windowList(page).nth(2).check();
    shell.on("list_windows", () => []);
    await page.getByRole("button", { name: "Обновить список окон" }).click();
    await eventually(() => text(page.getByText("Открытых окон не найдено.")), "Открытых окон не найдено.");
    expect((await startedStream(page, shell)).video).toEqual({ kind: "window", handle: WINDOWS[1].handle });
  });

  it("takes the window with handle 0 when no window is listed", async () => {
    const { page, shell } = await lab.open({ script: { list_windows: () => [] } });
    await windowTile(page).click();
    await eventually(() => page.getByText("Открытых окон не найдено.").count(), 1);
    expect((await startedStream(page, shell)).video).toEqual({ kind: "window", handle: 0 });
  });

  it("chooses the playing application for its sound and lists the others", async () => {
    const { page, shell } = await lab.open();
    await eventually(() => enabled(segment(page, "Одно приложение")), [true]);
    await segment(page, "Одно приложение").click();
    await eventually(() => checked(segment(page, "Одно приложение")), [true]);
    expect(await texts(appList(page).locator("option"))).toEqual(["Firefox — YouTube", "♪ mpv"]);
    expect(await appList(page).inputValue()).toBe("901");
    // Focusing the list refreshes it; an application that went away stays chosen and is named.
    const gone: AudioApp[] = [AUDIO_APPS[0]];
    shell.on("list_audio_apps", () => gone);
    const before = shell.callsOf("list_audio_apps").length;
    await appList(page).focus();
    await shell.waitForCall("list_audio_apps", before + 1);
    await eventually(() => texts(appList(page).locator("option")), ["приложение закрыто (pid 901)", "Firefox — YouTube"]);
    await appList(page).selectOption("900");
    expect((await startedStream(page, shell)).audio).toEqual({ kind: "process", pid: 900, include_tree: true });
  });

  it("marks nothing for sources chosen in the settings and says where they are", async () => {
    const stored = JSON.stringify({ stream: { video: { kind: "test" }, audio: { kind: "test" } } });
    const { page } = await lab.open({ stored });
    const tiles = page.getByRole("radiogroup", { name: "Что показывать" }).getByRole("radio");
    await eventually(() => checked(tiles), [false, false, false]);
    expect(await checked(page.getByRole("radiogroup", { name: "Звук" }).getByRole("radio"))).toEqual([false, false, false]);
    expect(await texts(page.locator(".card .hint"))).toEqual(
      expect.arrayContaining([
        "Выбрана тестовая картинка (см. «Настройки»). Нажмите плитку, чтобы показывать экран.",
        "Источник звука задан в «Настройках».",
      ]),
    );
    await tiles.nth(1).click();
    await eventually(() => checked(tiles), [false, true, false]);
    expect(await page.getByText("Выбрана тестовая картинка", { exact: false }).count()).toBe(0);
  });
});
