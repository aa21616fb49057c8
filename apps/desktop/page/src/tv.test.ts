import { afterEach, describe, expect, it, vi } from "vitest";
import type { TvCapabilities } from "./api";
import { noCapabilities } from "../tests/fixtures";
import { controlPayload, controlsFor, isValidHost } from "./tv";

const none = noCapabilities();
const all: TvCapabilities = Object.fromEntries(Object.keys(none).map((k) => [k, true])) as unknown as TvCapabilities;

describe("controlsFor", () => {
  it("gives the whole table in order when everything is admitted", () => {
    expect(controlsFor(all)).toEqual([
      { label: "Тише", cmd: "volume-down", group: "volume" },
      { label: "Громче", cmd: "volume-up", group: "volume" },
      { label: "Без звука", cmd: "mute", group: "volume" },
      { label: "Со звуком", cmd: "unmute", group: "volume" },
      { label: "Выключить ТВ", cmd: "standby", group: "power" },
      { label: "▲", cmd: "key", args: { keyCode: "UP" }, group: "nav" },
      { label: "▼", cmd: "key", args: { keyCode: "DOWN" }, group: "nav" },
      { label: "◀", cmd: "key", args: { keyCode: "LEFT" }, group: "nav" },
      { label: "▶", cmd: "key", args: { keyCode: "RIGHT" }, group: "nav" },
      { label: "OK", cmd: "key", args: { keyCode: "ENTER" }, group: "nav" },
      { label: "Назад", cmd: "key", args: { keyCode: "BACK" }, group: "nav" },
    ]);
  });

  it.each<[string, TvCapabilities | null | undefined, string[]]>([
    ["nothing given", undefined, []],
    ["null", null, []],
    ["all false", none, []],
    ["volume and standby", { ...none, volume: true, standby: true }, ["Тише", "Громче", "Выключить ТВ"]],
    ["mute only", { ...none, mute: true }, ["Без звука", "Со звуком"]],
    ["key only", { ...none, key: true }, ["▲", "▼", "◀", "▶", "OK", "Назад"]],
    ["flags without buttons", { ...none, input: true, launch: true, pointer: true, text: true }, []],
  ])("%s", (_name, caps, labels) => {
    expect(controlsFor(caps).map((b) => b.label)).toEqual(labels);
  });

  it("hands out buttons whose arguments do not change the table", () => {
    controlsFor(all)[5].args!.keyCode = "HOME";
    expect(controlsFor(all)[5].args).toEqual({ keyCode: "UP" });
  });
});

describe("controlPayload", () => {
  afterEach(() => vi.unstubAllGlobals());
  const uuid4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

  it("takes the platform's generator, in lower case", () => {
    vi.stubGlobal("crypto", { randomUUID: () => "0F8FAD5B-D9CB-469F-A165-70867728950E" });
    expect(controlPayload("mute")).toEqual({ cmd: "mute", requestId: "0f8fad5b-d9cb-469f-a165-70867728950e" });
  });

  it.each([
    ["no crypto at all", undefined],
    ["crypto without randomUUID (an insecure context)", {}],
  ])("makes a version-4 id without the generator: %s", (_name, crypto) => {
    vi.stubGlobal("crypto", crypto);
    const ids = new Set(Array.from({ length: 200 }, () => controlPayload("idr").requestId));
    expect(ids.size).toBe(200);
    for (const id of ids) expect(id).toMatch(uuid4);
    // Every variant digit turns up.
    expect(new Set([...ids].map((id) => id[19]))).toEqual(new Set(["8", "9", "a", "b"]));
  });

  it("uses the real generator where there is one", () => {
    expect(controlPayload("standby").requestId).toMatch(uuid4);
  });

  it.each([
    [undefined, undefined],
    [null, undefined],
    [{ keyCode: "UP" }, { keyCode: "UP" }],
    [{ level: 0 }, { level: 0 }],
    ["text", "text"],
    [0, 0],
    [false, false],
  ])("args %j are carried as %j", (args, carried) => {
    const payload = controlPayload("key", args);
    expect(payload.cmd).toBe("key");
    expect("args" in payload).toBe(carried !== undefined);
    expect(payload.args).toEqual(carried);
  });
});

describe("isValidHost", () => {
  it.each([
    ["lg-tv.local", true],
    ["living_room.tv.example", true],
    ["192.168.1.50", true],
    ["192.168.1.50:3001", true],
    [" 192.168.1.50:3001 ", true],
    ["tv:0", true],
    ["tv:65535", true],
    ["", false],
    ["   ", false],
    ["192.168.1.50:abc", false],
    ["192.168.1.50:", false],
    [":3001", false],
    ["192.168.1.50:300100", false],
    ["192.168.1.50:65536", false],
    ["192.168.1.50:+80", false],
    ["fe80::1", false],
    ["a:b:c", false],
    ["living room", false],
    ["tv/path", false],
    ["телевизор", false],
  ])("%j is %s", (host, valid) => {
    expect(isValidHost(host)).toBe(valid);
  });
});
