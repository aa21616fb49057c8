import { describe, expect, it } from "vitest";
import { noCapabilities } from "../tests/fixtures";
import type { DisplayInfo, Receiver, SessionConfig, Status, TvDevice } from "./api";
import {
  MANUAL_TARGET,
  PREFS_KEY,
  RESOLUTIONS,
  applyPrefs,
  audioMode,
  isValidPin,
  pcAddresses,
  platformLabel,
  resolutionIndex,
  sessionConfigFor,
  sourceKey,
  sourceTiles,
  statusPill,
  targetKey,
  targetList,
  targetSubtitle,
  targetTitle,
  toPrefs,
  type Target,
} from "./model";

// As the native side gives it, with keys the page does not declare.
function defaults(): SessionConfig {
  return {
    mode: { mode: "lan", port: 8443, tls: true, static_dir: "/opt/lumora/receiver-web" },
    stream: {
      video: { kind: "screen", display: 0 },
      audio: { kind: "none" },
      width: null,
      height: null,
      fps: 60,
      bitrate_kbps: 8000,
      timecode_overlay: false,
      show_cursor: true,
      stun_server: "stun:stun.example:3478",
      ice_servers: [{ urls: ["turn:turn.example"], username: "u", credential: "c" }],
      encoder: null,
      playout: "work",
      future_stream_key: { nested: [1, 2] },
    } as SessionConfig["stream"],
    device_name: "kitchen-pc",
    es_stream_port: 8444,
    es_stream_tls: true,
    future_config_key: "kept",
  } as SessionConfig;
}

const display = (index: number, width: number, height: number, primary = false): DisplayInfo => ({
  index,
  name: `DP-${index}`,
  x: 0,
  y: 0,
  width,
  height,
  scale: 1,
  primary,
});

describe("sourceTiles", () => {
  const brief = (displays: DisplayInfo[], portal: boolean) =>
    sourceTiles(displays, portal).map((t) => [t.key, t.title, t.subtitle]);

  it.each<[string, DisplayInfo[], boolean, string[][]]>([
    [
      "one display",
      [display(0, 1920, 1080, true)],
      false,
      [
        ["screen:0", "Весь экран", "1920×1080"],
        ["window", "Окно приложения", "только одно окно"],
      ],
    ],
    [
      "two displays, numbered by position, the primary marked",
      [display(3, 2560, 1440), display(1, 1920, 1080, true)],
      false,
      [
        ["screen:3", "Экран 1", "2560×1440"],
        ["screen:1", "Экран 2", "1920×1080 · основной"],
        ["window", "Окно приложения", "только одно окно"],
      ],
    ],
    [
      "no display: a stand-by one without size",
      [],
      false,
      [
        ["screen:0", "Весь экран", ""],
        ["window", "Окно приложения", "только одно окно"],
      ],
    ],
    [
      "two displays, a primary of unknown size",
      [display(0, 0, 0, true), display(1, 800, 600)],
      false,
      [
        ["screen:0", "Экран 1", "основной"],
        ["screen:1", "Экран 2", "800×600"],
        ["window", "Окно приложения", "только одно окно"],
      ],
    ],
    [
      "portal, one display",
      [display(0, 1920, 1080, true)],
      true,
      [
        ["screen:0", "Весь экран", "1920×1080"],
        ["window", "Окно приложения", "какое — спросит система"],
      ],
    ],
    [
      "portal, three displays: still two tiles",
      [display(0, 1920, 1080, true), display(1, 1280, 1024), display(2, 800, 600)],
      true,
      [
        ["screen:0", "Экран", "какой — спросит система"],
        ["window", "Окно приложения", "какое — спросит система"],
      ],
    ],
    [
      "portal, no display",
      [],
      true,
      [
        ["screen:0", "Весь экран", ""],
        ["window", "Окно приложения", "какое — спросит система"],
      ],
    ],
  ])("%s", (_name, displays, portal, expected) => {
    expect(brief(displays, portal)).toEqual(expected);
  });

  it("gives each tile its source and icon, the window tile last", () => {
    const tiles = sourceTiles([display(2, 1920, 1080, true), display(5, 1280, 720)], false);
    expect(tiles.map((t) => [t.icon, t.source])).toEqual([
      ["screen", { kind: "screen", display: 2 }],
      ["screen", { kind: "screen", display: 5 }],
      ["window", { kind: "window", handle: 0 }],
    ]);
    expect(tiles.map((t) => t.key)).toEqual(tiles.map((t) => sourceKey(t.source)));
  });

  it.each([
    [{ kind: "screen", display: 2, region: { x: 1, y: 2, width: 3, height: 4 } }, "screen:2"],
    [{ kind: "window", handle: 0x4a00007 }, "window"],
    [{ kind: "pipe-wire", node_id: 77, fd: 9 }, "screen:0"],
    [{ kind: "test" }, "test"],
  ] as const)("sourceKey(%o) is %s", (source, key) => {
    expect(sourceKey(source)).toBe(key);
  });

  it.each([
    [{ kind: "system" }, "system"],
    [{ kind: "process", pid: 42, include_tree: true }, "app"],
    [{ kind: "none" }, "none"],
    [{ kind: "device", id: "alsa_input.usb" }, "other"],
    [{ kind: "test" }, "other"],
  ] as const)("audioMode(%o) is %s", (audio, mode) => {
    expect(audioMode(audio)).toBe(mode);
  });
});

describe("destinations", () => {
  const receiver: Receiver = {
    id: "Living room._lumora._tcp.local.",
    name: "Living room",
    host: "192.168.1.20",
    port: 47000,
    platform: "androidtv",
  };
  const tv = (description?: string, paired = false): TvDevice => ({
    id: "uuid:1234",
    host: "192.168.1.50",
    ...(description === undefined ? {} : { description }),
    paired,
  });

  it.each<[string, Target, string, string, string]>([
    [
      "a receiver",
      { kind: "receiver", receiver },
      "receiver:Living room._lumora._tcp.local.",
      "Living room",
      "Android TV · 192.168.1.20",
    ],
    [
      "a receiver without platform",
      { kind: "receiver", receiver: { ...receiver, platform: undefined } },
      "receiver:Living room._lumora._tcp.local.",
      "Living room",
      "телевизор · 192.168.1.20",
    ],
    [
      "an LG TV paired before",
      { kind: "lg", device: tv("WebOS/4.1.0 UPnP/1.0", true) },
      "lg:uuid:1234",
      "WebOS/4.1.0",
      "LG · 192.168.1.50 · уже подключался",
    ],
    [
      "an LG TV never paired, the UPnP part in another case and in the middle",
      { kind: "lg", device: tv("Linux/3.10  upnp/2.0.1 LGE WebOS TV") },
      "lg:uuid:1234",
      "Linux/3.10LGE WebOS TV",
      "LG · 192.168.1.50 · при первом подключении подтвердите на телевизоре",
    ],
    ["an LG TV with only the UPnP part", { kind: "lg", device: tv(" UPnP/1.0 ") }, "lg:uuid:1234", "Телевизор LG", "LG · 192.168.1.50 · при первом подключении подтвердите на телевизоре"],
    ["an LG TV without description", { kind: "lg", device: tv() }, "lg:uuid:1234", "Телевизор LG", "LG · 192.168.1.50 · при первом подключении подтвердите на телевизоре"],
    [
      "the manual destination",
      MANUAL_TARGET,
      "manual",
      "Другое устройство",
      "браузер или телевизор, которого нет в списке — по адресу и коду",
    ],
  ])("%s", (_name, target, key, title, subtitle) => {
    expect([targetKey(target), targetTitle(target), targetSubtitle(target)]).toEqual([key, title, subtitle]);
  });

  it.each([
    ["androidtv", "Android TV"],
    ["webos", "LG webOS"],
    ["tizen", "Samsung"],
    ["roku", "roku"],
    ["constructor", "constructor"],
    ["", "телевизор"],
    [null, "телевизор"],
    [undefined, "телевизор"],
  ])("platformLabel(%s) is %s", (platform, label) => {
    expect(platformLabel(platform)).toBe(label);
  });

  it("lists receivers, then TVs, then the manual destination", () => {
    const second = { ...receiver, id: "b", name: "B" };
    const keys = targetList([receiver, second], [tv(), { ...tv(), id: "uuid:9" }]).map(targetKey);
    expect(keys).toEqual([
      "receiver:Living room._lumora._tcp.local.",
      "receiver:b",
      "lg:uuid:1234",
      "lg:uuid:9",
      "manual",
    ]);
    expect(targetList([], [])).toEqual([MANUAL_TARGET]);
  });

  it.each([
    ["123456", true],
    [" 123456 ", true],
    ["\t1234\n", true],
    ["12345678", true],
    ["123", false],
    ["123456789", false],
    ["12a456", false],
    ["12 3456", false],
    ["١٢٣٤٥٦", false],
    ["", false],
  ])("isValidPin(%j) is %s", (pin, valid) => {
    expect(isValidPin(pin)).toBe(valid);
  });
});

describe("sessionConfigFor", () => {
  const receiver: Receiver = { id: "r", name: "R", host: "10.0.0.2", port: 47000 };
  const device: TvDevice = { id: "192.168.1.50:3001", host: "192.168.1.50", port: 3001, paired: false };
  const server = (): SessionConfig => ({
    ...defaults(),
    mode: { mode: "server", url: "wss://sig.example/ws", fingerprint_sha256: null, room: "123456" },
  });

  it.each<[string, () => SessionConfig, Target, Partial<SessionConfig>]>([
    [
      "a receiver in lan mode: TLS off",
      defaults,
      { kind: "receiver", receiver },
      { mode: { mode: "lan", port: 8443, tls: false, static_dir: "/opt/lumora/receiver-web" }, tv: null },
    ],
    ["a receiver in server mode: unchanged", server, { kind: "receiver", receiver }, { mode: server().mode, tv: null }],
    ["an LG TV in lan mode", defaults, { kind: "lg", device }, { mode: defaults().mode, tv: device }],
    ["an LG TV in server mode keeps the server", server, { kind: "lg", device }, { mode: server().mode, tv: device }],
    ["the manual destination", defaults, MANUAL_TARGET, { mode: defaults().mode, tv: null }],
  ])("%s", (_name, make, target, changed) => {
    const config = make();
    const before = structuredClone(config);
    const out = sessionConfigFor({ ...config, tv: { id: "old", host: "old", paired: true } }, target);
    expect(out).toEqual({ ...before, ...changed });
    expect(config).toEqual(before);
  });
});

describe("pcAddresses", () => {
  it("takes host[:port] of each signaling URL and drops the default port", () => {
    const status = {
      ws_urls: [
        "wss://192.168.1.10:8443/ws",
        "ws://192.168.1.10:9000/ws",
        "ws://kitchen.local:84430/ws",
        "wss://[fe80::1]:8443/ws",
        "https://192.168.1.10:8443/ws",
        "wss://192.168.1.10:8443",
        "wss:///ws",
      ],
    };
    expect(pcAddresses(status)).toEqual(["192.168.1.10", "192.168.1.10:9000", "kitchen.local:84430", "[fe80::1]"]);
  });
});

describe("statusPill", () => {
  const hello = (deviceName?: string) => ({
    platform: "webos" as const,
    osVersion: "6.0",
    appVersion: "1.2",
    ...(deviceName === undefined ? {} : { deviceName }),
    capabilities: { transports: ["webrtc" as const], codecs: ["h264" as const], control: [] },
  });
  const status = (patch: Partial<Status>): Status => ({
    signaling: "registered",
    ws_urls: [],
    receiver_urls: [],
    tls_fingerprint: null,
    room: "123456",
    pair_code: "123456",
    peer_id: null,
    peers: [],
    receiver: null,
    streaming: false,
    connection_state: "",
    stream: null,
    tv_stats: null,
    tv: {
      connected: false,
      capabilities: noCapabilities(),
      receiver_launched: false,
    },
    last_error: null,
    ...patch,
  });

  it.each<[string, Parameters<typeof statusPill>[0], Status | null, string, string]>([
    ["loading", "loading", status({ streaming: true, connection_state: "connected" }), "idle", "Загрузка…"],
    ["starting", "starting", null, "wait", "Запуск…"],
    ["stopping", "stopping", status({}), "wait", "Остановка…"],
    ["idle with a status", "idle", status({ streaming: true, connection_state: "connected" }), "idle", "Трансляция не идёт"],
    ["running without status", "running", null, "idle", "Трансляция не идёт"],
    [
      "live to a named receiver",
      "running",
      status({ streaming: true, connection_state: "connected", receiver: hello("Гостиная") }),
      "live",
      "Идёт трансляция на Гостиная",
    ],
    [
      "live to a receiver with an empty name",
      "running",
      status({ streaming: true, connection_state: "connected", receiver: hello("") }),
      "live",
      "Идёт трансляция на LG webOS",
    ],
    [
      "live with no receiver known",
      "running",
      status({ streaming: true, connection_state: "connected" }),
      "live",
      "Идёт трансляция на телевизор",
    ],
    ["failed", "running", status({ streaming: true, connection_state: "failed", receiver: hello() }), "bad", "Соединение с телевизором не установлено"],
    [
      "streaming but still connecting to a known receiver",
      "running",
      status({ streaming: true, connection_state: "connecting", receiver: hello() }),
      "wait",
      "Телевизор найден, соединяемся…",
    ],
    ["connected but not streaming", "running", status({ connection_state: "connected" }), "wait", "Ждём телевизор…"],
    ["waiting", "running", status({}), "wait", "Ждём телевизор…"],
  ])("%s", (_name, phase, s, tone, text) => {
    expect(statusPill(phase, s)).toEqual({ tone, text });
  });
});

describe("resolutionIndex", () => {
  it.each([
    [null, null, 0],
    [1920, 1080, 1],
    [1280, 720, 2],
    [1600, 900, 0],
    [1920, null, 0],
    [undefined, undefined, 0],
  ])("%s×%s is row %i", (width, height, row) => {
    expect(resolutionIndex({ width, height } as never)).toBe(row);
  });

  it("offers the three sizes in order", () => {
    expect(RESOLUTIONS.map((r) => [r.label, r.width, r.height])).toEqual([
      ["как у экрана", null, null],
      ["1920×1080 (Full HD)", 1920, 1080],
      ["1280×720 (HD)", 1280, 720],
    ]);
  });
});

describe("toPrefs", () => {
  it.each([
    [{ kind: "screen", display: 1 }, true],
    [{ kind: "test" }, true],
    [{ kind: "window", handle: 0x4a00007 }, false],
    [{ kind: "pipe-wire", node_id: 3, fd: 12 }, false],
  ] as const)("stores the video source %o: %s", (video, stored) => {
    const config = defaults();
    config.stream = { ...config.stream, video, audio: { kind: "process", pid: 7, include_tree: true } };
    const prefs = toPrefs(config, { kind: "lg", device: { id: "uuid:1", host: "h", paired: true } });
    const { video: _video, ...rest } = config.stream;
    expect(prefs).toEqual({
      stream: stored ? config.stream : rest,
      mode: config.mode,
      target: "lg:uuid:1",
    });
    expect("video" in prefs.stream!).toBe(stored);
  });
});

describe("applyPrefs", () => {
  const apply = (stored: unknown) => applyPrefs(defaults(), typeof stored === "string" ? stored : JSON.stringify(stored));
  const stream = (stored: Record<string, unknown>) => apply({ stream: stored }).config.stream;

  it.each([
    ["nothing", undefined],
    ["null", null],
    ["an empty text", ""],
    ["text that is not JSON", "{not json"],
    ["JSON null", "null"],
    ["an array", "[1,2]"],
    ["a number", "42"],
    ["a text", '"manual"'],
    ["a boolean", "true"],
    ["an empty object", "{}"],
  ])("%s gives the defaults and no destination", (_name, stored) => {
    expect(applyPrefs(defaults(), stored as string | null | undefined)).toEqual({ config: defaults(), target: null });
  });

  it("restores what toPrefs stored", () => {
    const config = defaults();
    config.stream = {
      ...config.stream,
      video: { kind: "screen", display: 2 },
      audio: { kind: "system" },
      width: 1280,
      height: 720,
      fps: 30,
      bitrate_kbps: 12000,
      show_cursor: false,
      playout: "cinema",
      encoder: "x264enc",
    };
    config.mode = { mode: "lan", port: 8443, tls: false, static_dir: "/opt/lumora/receiver-web" };
    const target: Target = { kind: "receiver", receiver: { id: "r1", name: "R", host: "h", port: 1 } };
    const text = JSON.stringify(toPrefs(config, target));
    expect(applyPrefs(defaults(), text)).toEqual({ config, target: "receiver:r1" });
    expect(PREFS_KEY).toBe("lumora.prefs.v1");
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["fps 0 ignored", { fps: 0 }, { fps: 60 }],
    ["fps 121 ignored", { fps: 121 }, { fps: 60 }],
    ["fps 1 taken", { fps: 1 }, { fps: 1 }],
    ["fps 120 taken", { fps: 120 }, { fps: 120 }],
    ["fps as text ignored", { fps: "30" }, { fps: 60 }],
    ["bitrate 499 ignored", { bitrate_kbps: 499 }, { bitrate_kbps: 8000 }],
    ["bitrate 500 taken", { bitrate_kbps: 500 }, { bitrate_kbps: 500 }],
    ["bitrate without upper bound", { bitrate_kbps: 250000 }, { bitrate_kbps: 250000 }],
    ["width and height null", { width: null, height: null }, { width: null, height: null }],
    ["width alone", { width: 1600 }, { width: 1600, height: null }],
    ["width as text ignored", { width: "1920", height: 1080 }, { width: null, height: 1080 }],
    ["cursor", { show_cursor: false }, { show_cursor: false }],
    ["cursor as text ignored", { show_cursor: "no" }, { show_cursor: true }],
    ["playout cinema", { playout: "cinema" }, { playout: "cinema" }],
    ["unknown playout ignored", { playout: "theatre" }, { playout: "work" }],
    ["encoder", { encoder: "vah264enc" }, { encoder: "vah264enc" }],
    ["encoder as number ignored", { encoder: 5 }, { encoder: null }],
    ["screen with a display, region dropped", { video: { kind: "screen", display: 1, region: { x: 0, y: 0, width: 9, height: 9 } } }, { video: { kind: "screen", display: 1 } }],
    ["screen without a numeric display", { video: { kind: "screen", display: "1" } }, { video: { kind: "screen", display: 0 } }],
    ["test picture", { video: { kind: "test", extra: 1 } }, { video: { kind: "test" } }],
    ["window not restored", { video: { kind: "window", handle: 5 } }, { video: { kind: "screen", display: 0 } }],
    ["pipe-wire not restored", { video: { kind: "pipe-wire", node_id: 5, fd: 3 } }, { video: { kind: "screen", display: 0 } }],
    ["system sound", { audio: { kind: "system" } }, { audio: { kind: "system" } }],
    ["test tone", { audio: { kind: "test" } }, { audio: { kind: "test" } }],
    ["process sound not restored", { audio: { kind: "process", pid: 4, include_tree: true } }, { audio: { kind: "none" } }],
    ["device sound not restored", { audio: { kind: "device", id: "mic" } }, { audio: { kind: "none" } }],
    [
      "timecode, STUN, ICE and foreign keys always from the defaults",
      { timecode_overlay: true, stun_server: "stun:evil", ice_servers: [], future_stream_key: 1, extra: 2 },
      {},
    ],
  ])("stream: %s", (_name, stored, expected) => {
    expect(stream(stored)).toEqual({ ...defaults().stream, ...expected });
  });

  it.each<[string, unknown]>([
    ["a null stream", null],
    ["a stream that is a number", 7],
    ["a stream that is an array", [{ fps: 30 }]],
  ])("%s keeps the default stream", (_name, stored) => {
    expect(apply({ stream: stored }).config.stream).toEqual(defaults().stream);
  });

  const server = { mode: "server", url: "wss://sig.example/ws", fingerprint_sha256: "AA:BB", room: "42" };
  it.each<[string, unknown, SessionConfig["mode"] | "default"]>([
    ["server mode", server, server as SessionConfig["mode"]],
    [
      "server mode, empty fingerprint and room become null",
      { ...server, fingerprint_sha256: "", room: 5 },
      { mode: "server", url: server.url, fingerprint_sha256: null, room: null },
    ],
    ["server mode with an empty URL", { ...server, url: "" }, "default"],
    ["server mode without URL", { mode: "server" }, "default"],
    [
      "lan mode takes only TLS",
      { mode: "lan", tls: false, port: 1, static_dir: "/tmp/evil" },
      { mode: "lan", port: 8443, tls: false, static_dir: "/opt/lumora/receiver-web" },
    ],
    ["lan mode with TLS as text", { mode: "lan", tls: "false" }, "default"],
    ["an unknown mode", { mode: "cloud", url: "x" }, "default"],
    ["a mode that is a text", "lan", "default"],
  ])("mode: %s", (_name, stored, expected) => {
    expect(apply({ mode: stored }).config.mode).toEqual(expected === "default" ? defaults().mode : expected);
  });

  it("a stored lan mode while the default is server gives the default", () => {
    const serverDefaults = { ...defaults(), mode: { ...server, fingerprint_sha256: null } } as SessionConfig;
    const out = applyPrefs(serverDefaults, JSON.stringify({ mode: { mode: "lan", port: 8443, tls: false } }));
    expect(out.config.mode).toEqual(serverDefaults.mode);
  });

  it("keeps every default key it does not know and takes the destination only as text", () => {
    const out = apply({ stream: { fps: 30 }, target: "lg:uuid:1", device_name: "other", tv: { id: "x" } });
    expect(out.target).toBe("lg:uuid:1");
    expect(out.config).toEqual({ ...defaults(), stream: { ...defaults().stream, fps: 30 } });
    expect(apply({ target: 5 }).target).toBeNull();
  });
});
