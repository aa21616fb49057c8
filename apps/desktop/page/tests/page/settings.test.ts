// The settings fold: quality lists with the current value, encoder, cursor, hiding the window,
// sound device, connection mode and test aids, checked through what `start_session` receives.

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { EnvironmentInfo, SessionConfig } from "../../src/api";
import { defaultConfig, defaultScript, environment } from "./fixtures";
import { PageLab, checked, enabled, eventually, expectLogged, logLines, startButton, stopButton, text, texts } from "./harness";
import type { ScriptedShell } from "./shell";
import { refuse } from "./shell";

const lab = new PageLab(defaultScript);
beforeAll(() => lab.start());
afterAll(() => lab.stop());
afterEach(() => lab.checkClean());

async function openSettings(options: Parameters<PageLab["open"]>[0] = {}) {
  const opened = await lab.open(options);
  await eventually(() => enabled(startButton(opened.page)), [true]);
  await opened.page.getByText("Настройки", { exact: true }).click();
  return opened;
}

/** Starts a cast and answers the configuration the native side received. */
async function startedConfig(page: Page, shell: ScriptedShell): Promise<SessionConfig> {
  await startButton(page).click();
  return (await shell.waitForCall("start_session")).args.config as SessionConfig;
}

const select = (page: Page, label: string) => page.getByLabel(label, { exact: false }).and(page.locator("select"));
const options = (page: Page, label: string) => texts(select(page, label).locator("option"));
const selected = (page: Page, label: string) =>
  select(page, label).evaluate((s: HTMLSelectElement) => s.selectedOptions[0]?.textContent ?? null);
const box = (page: Page, label: string) => page.getByRole("checkbox", { name: label });
const mode = (page: Page) => page.getByRole("radiogroup", { name: "Способ подключения" }).getByRole("radio");

function envWith(change: (env: EnvironmentInfo) => void): () => EnvironmentInfo {
  return () => {
    const env = environment();
    change(env);
    return env;
  };
}

describe("quality", () => {
  it("offers the fixed choices and selects the configured ones", async () => {
    const { page, shell } = await openSettings();
    expect(await options(page, "Разрешение")).toEqual(["как у экрана", "1920×1080 (Full HD)", "1280×720 (HD)"]);
    expect(await options(page, "Кадров в секунду")).toEqual(["25", "30", "50", "60"]);
    expect(await options(page, "Битрейт, не выше")).toEqual(["4 Мбит/с", "8 Мбит/с", "12 Мбит/с", "20 Мбит/с"]);
    expect([await selected(page, "Разрешение"), await selected(page, "Кадров в секунду"), await selected(page, "Битрейт")])
      .toEqual(["как у экрана", "60", "8 Мбит/с"]);
    expect(await text(page.locator(".settings .hint").first())).toBe(
      "Если телевизор показывает рывками, попробуйте 50 кадров/с: у многих телевизоров экран работает на 50 Гц.",
    );

    await select(page, "Разрешение").selectOption({ label: "1280×720 (HD)" });
    await select(page, "Кадров в секунду").selectOption({ label: "50" });
    await select(page, "Битрейт").selectOption({ label: "20 Мбит/с" });
    const stream = (await startedConfig(page, shell)).stream;
    expect([stream.width, stream.height, stream.fps, stream.bitrate_kbps]).toEqual([1280, 720, 50, 20000]);
  });

  it("adds a stored value that is not a fixed choice in ascending order", async () => {
    const stored = JSON.stringify({ stream: { fps: 24, bitrate_kbps: 12500, width: 1600, height: 900 } });
    const { page, shell } = await openSettings({ stored });
    expect(await options(page, "Кадров в секунду")).toEqual(["24", "25", "30", "50", "60"]);
    expect(await options(page, "Битрейт, не выше")).toEqual(["4 Мбит/с", "8 Мбит/с", "12 Мбит/с", "12.5 Мбит/с", "20 Мбит/с"]);
    expect([await selected(page, "Кадров в секунду"), await selected(page, "Битрейт")]).toEqual(["24", "12.5 Мбит/с"]);
    // A size that no row has shows as the screen's own, and stays until a row is chosen.
    expect(await selected(page, "Разрешение")).toBe("как у экрана");
    let stream = (await startedConfig(page, shell)).stream;
    expect([stream.width, stream.height, stream.fps, stream.bitrate_kbps]).toEqual([1600, 900, 24, 12500]);

    await stopButton(page).click();
    await eventually(() => enabled(startButton(page)), [true]);
    await select(page, "Разрешение").selectOption({ label: "1920×1080 (Full HD)" });
    await startButton(page).click();
    stream = ((await shell.waitForCall("start_session", 2)).args.config as SessionConfig).stream;
    expect([stream.width, stream.height]).toEqual([1920, 1080]);
  });
});

describe("encoder", () => {
  it("lists the environment's encoders after the automatic choice", async () => {
    const { page, shell } = await openSettings();
    expect(await options(page, "Кодировщик")).toEqual([
      "выбрать автоматически",
      "vah264enc — аппаратный",
      "x264enc — программный",
    ]);
    expect(await selected(page, "Кодировщик")).toBe("выбрать автоматически");
    await select(page, "Кодировщик").selectOption({ label: "x264enc — программный" });
    await select(page, "Кодировщик").selectOption({ label: "выбрать автоматически" });
    await select(page, "Кодировщик").selectOption({ label: "vah264enc — аппаратный" });
    expect((await startedConfig(page, shell)).stream.encoder).toBe("vah264enc");
  });

  it("keeps a configured encoder that the environment does not list", async () => {
    const { page, shell } = await openSettings({ stored: JSON.stringify({ stream: { encoder: "nvh264enc" } }) });
    expect(await selected(page, "Кодировщик")).toBe("выбрать автоматически");
    expect((await startedConfig(page, shell)).stream.encoder).toBe("nvh264enc");
  });
});

describe("picture and sound", () => {
  it("binds the cursor box to the stream settings", async () => {
    const { page, shell } = await openSettings();
    expect(await checked(box(page, "показывать курсор мыши"))).toEqual([true]);
    await box(page, "показывать курсор мыши").uncheck();
    expect((await startedConfig(page, shell)).stream.show_cursor).toBe(false);
  });

  const HIDE = "не показывать окно этой программы в трансляции";
  const CANNOT = "эта ОС не умеет скрывать окно программы из трансляции";
  it.each([
    { answer: "false", stays: false, logged: true },
    { answer: "failure", stays: false, logged: true },
    { answer: "true", stays: true, logged: false },
  ])("hiding the window answered $answer", async ({ answer, stays, logged }) => {
    const reply = answer === "failure" ? refuse("нет такой возможности") : () => answer === "true";
    const { page, shell } = await openSettings({ script: { exclude_self_from_capture: reply } });
    await box(page, HIDE).click();
    expect((await shell.waitForCall("exclude_self_from_capture")).args).toEqual({ exclude: true });
    if (logged) await expectLogged(page, CANNOT);
    await eventually(() => checked(box(page, HIDE)), [stays]);
    if (!logged) expect(await logLines(page)).not.toContain(CANNOT);
    if (stays) {
      // Unticking asks to show the window again and logs nothing.
      await box(page, HIDE).click();
      expect((await shell.waitForCall("exclude_self_from_capture", 2)).args).toEqual({ exclude: false });
      await eventually(() => checked(box(page, HIDE)), [false]);
      expect(await logLines(page)).not.toContain(CANNOT);
    }
    // Nothing of it is part of the configuration.
    const config = await startedConfig(page, shell);
    expect(Object.keys(config).sort()).toEqual(Object.keys({ ...defaultConfig(), tv: null }).sort());
  });

  it("chooses the sound device, the test tone or back the whole computer's sound", async () => {
    const { page, shell } = await openSettings();
    const SOUND = "Звук с устройства";
    expect(await options(page, SOUND)).toEqual([
      "как выбрано на главном экране",
      "Встроенное аудио (вывод)",
      "USB микрофон (микрофон)",
      "тестовый тон",
    ]);
    // "Без звука" on the main screen shows as the first entry.
    expect(await selected(page, SOUND)).toBe("как выбрано на главном экране");
    await select(page, SOUND).selectOption({ label: "USB микрофон (микрофон)" });
    await eventually(() => text(page.getByText("Источник звука задан в «Настройках».")), "Источник звука задан в «Настройках».");
    const sound = page.getByRole("radiogroup", { name: "Звук" }).getByRole("radio");
    expect(await checked(sound)).toEqual([false, false, false]);
    await select(page, SOUND).selectOption({ label: "тестовый тон" });
    expect((await startedConfig(page, shell)).stream.audio).toEqual({ kind: "test" });

    await stopButton(page).click();
    await eventually(() => enabled(startButton(page)), [true]);
    await select(page, SOUND).selectOption({ label: "Встроенное аудио (вывод)" });
    await startButton(page).click();
    expect(((await shell.waitForCall("start_session", 2)).args.config as SessionConfig).stream.audio).toEqual({
      kind: "device",
      id: "alsa_output.pci.analog-stereo.monitor",
    });
    await stopButton(page).click();
    await eventually(() => enabled(startButton(page)), [true]);
    // The first entry means the whole computer, whatever the main screen had before the device.
    await select(page, SOUND).selectOption({ label: "как выбрано на главном экране" });
    await eventually(() => checked(sound), [true, false, false]);
    await startButton(page).click();
    expect(((await shell.waitForCall("start_session", 3)).args.config as SessionConfig).stream.audio).toEqual({
      kind: "system",
    });
  });

  it("keeps a configured device that is not listed while showing the first entry", async () => {
    const gone = { kind: "device", id: "alsa_input.unplugged" } as const;
    const { page, shell } = await openSettings({
      script: { environment: envWith((env) => (env.default_config.stream.audio = gone)) },
    });
    expect(await selected(page, "Звук с устройства")).toBe("как выбрано на главном экране");
    expect((await startedConfig(page, shell)).stream.audio).toEqual(gone);
  });
});

describe("connection", () => {
  const TLS = "шифровать служебный канал (TLS). Для Android TV отключается автоматически; видео и звук шифруются всегда";

  it("resets the home network to its defaults and keeps a server's typed fields", async () => {
    const { page, shell } = await openSettings();
    expect(await texts(mode(page))).toEqual(["Домашняя сеть", "Через свой сервер"]);
    expect(await checked(mode(page))).toEqual([true, false]);
    expect(await checked(box(page, TLS))).toEqual([true]);
    await box(page, TLS).uncheck();
    // Pressing the chosen home network again brings back the default TLS.
    await mode(page).first().click();
    await eventually(() => checked(box(page, TLS)), [true]);

    await mode(page).last().click();
    await eventually(() => checked(mode(page)), [false, true]);
    expect(await box(page, TLS).count()).toBe(0);
    const url = page.getByLabel("Адрес сервера");
    const fingerprint = page.getByLabel("Отпечаток сертификата (если он самоподписанный)");
    const room = page.getByLabel("Комната (пусто — сервер выдаст сам)");
    expect(await fingerprint.getAttribute("placeholder")).toBe("AA:BB:…");
    expect(await url.getAttribute("placeholder")).toMatch(/^wss:\/\/[^/]+\/ws$/);
    await url.pressSequentially("  wss://signal.example.org:9443/ws ");
    await fingerprint.pressSequentially(" AA:BB:CC ");
    await room.pressSequentially("42");
    await room.fill("");
    // Pressing the chosen server mode again keeps what was typed.
    await mode(page).last().click();
    expect(await url.inputValue()).toBe("wss://signal.example.org:9443/ws");
    expect((await startedConfig(page, shell)).mode).toEqual({
      mode: "server",
      url: "wss://signal.example.org:9443/ws",
      fingerprint_sha256: "AA:BB:CC",
      room: null,
    });

    await stopButton(page).click();
    await eventually(() => enabled(startButton(page)), [true]);
    await fingerprint.fill("   ");
    await room.fill(" 7 ");
    await startButton(page).click();
    expect(((await shell.waitForCall("start_session", 2)).args.config as SessionConfig).mode).toMatchObject({
      fingerprint_sha256: null,
      room: "7",
    });
    await stopButton(page).click();
    await eventually(() => enabled(startButton(page)), [true]);
    await mode(page).first().click();
    await startButton(page).click();
    expect(((await shell.waitForCall("start_session", 3)).args.config as SessionConfig).mode).toEqual(
      defaultConfig().mode,
    );
  });

  it("stays in server mode when the native side gives no home-network defaults", async () => {
    const server = { mode: "server", url: "wss://lumora.example.org/ws", fingerprint_sha256: null, room: null } as const;
    const { page, shell } = await openSettings({
      script: { environment: envWith((env) => (env.default_config.mode = server)) },
    });
    expect(await checked(mode(page))).toEqual([false, true]);
    await mode(page).first().click();
    expect(await checked(mode(page))).toEqual([false, true]);
    expect((await startedConfig(page, shell)).mode).toEqual(server);
  });
});

describe("test aids", () => {
  it("switches to the test picture and back to the first screen, and sets the timecode", async () => {
    const { page, shell } = await openSettings();
    const tiles = page.getByRole("radiogroup", { name: "Что показывать" }).getByRole("radio");
    await tiles.nth(1).click();
    await box(page, "тестовая картинка вместо экрана").check();
    await eventually(() => checked(tiles), [false, false, false]);
    await box(page, "таймкод в кадре (для замера задержки)").check();
    let stream = (await startedConfig(page, shell)).stream;
    expect([stream.video, stream.timecode_overlay]).toEqual([{ kind: "test" }, true]);

    await stopButton(page).click();
    await eventually(() => enabled(startButton(page)), [true]);
    // Unticking selects display 0, not the screen chosen before.
    await box(page, "тестовая картинка вместо экрана").uncheck();
    await eventually(() => checked(tiles), [true, false, false]);
    await startButton(page).click();
    stream = ((await shell.waitForCall("start_session", 2)).args.config as SessionConfig).stream;
    expect(stream.video).toEqual({ kind: "screen", display: 0 });
  });

  it("shows a stored test picture ticked", async () => {
    const { page } = await openSettings({ stored: JSON.stringify({ stream: { video: { kind: "test" } } }) });
    expect(await checked(box(page, "тестовая картинка вместо экрана"))).toEqual([true]);
  });
});

it("takes no input during a cast", async () => {
  const { page } = await openSettings();
  const controls = page.locator(".settings").locator("select, input, button");
  const count = await controls.count();
  expect(count).toBeGreaterThan(10);
  expect(new Set(await enabled(controls))).toEqual(new Set([true]));
  await startButton(page).click();
  await eventually(() => enabled(stopButton(page)), [true]);
  expect(await enabled(controls)).toEqual(Array(count).fill(false));
  await stopButton(page).click();
  await eventually(async () => new Set(await enabled(controls)), new Set([true]));
});
