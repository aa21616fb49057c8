// The main screen's logic that draws nothing: source tiles, sound modes, destinations, the
// configuration for the chosen destination, the status line, quality choices and the preferences
// kept between runs. Every function is pure.

import type {
  AudioSource,
  CaptureSource,
  DisplayInfo,
  Mode,
  Receiver,
  SessionConfig,
  Status,
  StreamConfig,
  TvDevice,
} from "./api";

// --- sources ---------------------------------------------------------------------------------

export interface SourceTile {
  key: string;
  icon: "screen" | "window";
  title: string;
  subtitle: string;
  /** The video source that choosing the tile sets. */
  source: CaptureSource;
}

/** The key of the tile that stands for a video source; "test" matches no tile. */
export function sourceKey(source: CaptureSource): string {
  switch (source.kind) {
    case "screen":
      return `screen:${source.display}`;
    case "window":
      return "window";
    case "pipe-wire":
      return "screen:0";
    case "test":
      return "test";
  }
}

function sizeLabel(display: DisplayInfo | undefined): string {
  return display && display.width > 0 ? `${display.width}×${display.height}` : "";
}

function joinLabels(...parts: string[]): string {
  return parts.filter((p) => p !== "").join(" · ");
}

// Stands in for the display list when the shell reports none.
const STAND_BY_DISPLAY: DisplayInfo = {
  index: 0,
  name: null,
  x: 0,
  y: 0,
  width: 0,
  height: 0,
  scale: 1,
  primary: true,
};

/**
 * The tiles of step 1: one per display (or, when the desktop portal picks, one for "a screen"),
 * then the window tile.
 */
export function sourceTiles(displays: DisplayInfo[], portal: boolean): SourceTile[] {
  const windowTile: SourceTile = {
    key: "window",
    icon: "window",
    title: "Окно приложения",
    subtitle: portal ? "какое — спросит система" : "только одно окно",
    source: { kind: "window", handle: 0 },
  };
  if (portal) {
    const several = displays.length > 1;
    return [
      {
        key: "screen:0",
        icon: "screen",
        title: several ? "Экран" : "Весь экран",
        subtitle: several ? "какой — спросит система" : sizeLabel(displays[0]),
        source: { kind: "screen", display: 0 },
      },
      windowTile,
    ];
  }
  const list = displays.length > 0 ? displays : [STAND_BY_DISPLAY];
  const several = list.length > 1;
  const screens = list.map(
    (display, position): SourceTile => ({
      key: `screen:${display.index}`,
      icon: "screen",
      title: several ? `Экран ${position + 1}` : "Весь экран",
      subtitle: several
        ? joinLabels(sizeLabel(display), display.primary ? "основной" : "")
        : sizeLabel(display),
      source: { kind: "screen", display: display.index },
    }),
  );
  return [...screens, windowTile];
}

/** How the main screen shows a sound source; "other" is chosen in the settings. */
export type AudioMode = "system" | "app" | "none" | "other";

export function audioMode(audio: AudioSource): AudioMode {
  switch (audio.kind) {
    case "system":
      return "system";
    case "process":
      return "app";
    case "none":
      return "none";
    default:
      return "other";
  }
}

// --- destinations ----------------------------------------------------------------------------

/** The chosen destination. */
export type Target =
  | { kind: "receiver"; receiver: Receiver }
  | { kind: "lg"; device: TvDevice }
  | { kind: "manual" };

/** Another device that connects by address and code. */
export const MANUAL_TARGET: Target = Object.freeze({ kind: "manual" });

export function targetKey(target: Target): string {
  switch (target.kind) {
    case "receiver":
      return `receiver:${target.receiver.id}`;
    case "lg":
      return `lg:${target.device.id}`;
    case "manual":
      return "manual";
  }
}

// The TV's SERVER header without its "UPnP/1.0" part.
function modelText(description: string | null | undefined): string {
  return (description ?? "").replace(/\s*upnp\/[\d.]+\s*/i, "").trim();
}

export function targetTitle(target: Target): string {
  switch (target.kind) {
    case "receiver":
      return target.receiver.name;
    case "lg":
      return modelText(target.device.description) || "Телевизор LG";
    case "manual":
      return "Другое устройство";
  }
}

export function targetSubtitle(target: Target): string {
  switch (target.kind) {
    case "receiver":
      return `${platformLabel(target.receiver.platform)} · ${target.receiver.host}`;
    case "lg":
      return `LG · ${target.device.host} · ${
        target.device.paired ? "уже подключался" : "при первом подключении подтвердите на телевизоре"
      }`;
    case "manual":
      return "браузер или телевизор, которого нет в списке — по адресу и коду";
  }
}

const PLATFORM_LABELS: Record<string, string> = {
  androidtv: "Android TV",
  webos: "LG webOS",
  tizen: "Samsung",
};

/** A receiver platform for people; unknown texts are shown unchanged, nothing as "телевизор". */
export function platformLabel(platform: string | null | undefined): string {
  if (!platform) return "телевизор";
  return Object.hasOwn(PLATFORM_LABELS, platform) ? PLATFORM_LABELS[platform] : platform;
}

/** Receivers, then LG TVs, each in the order given, then the manual destination. */
export function targetList(receivers: Receiver[], tvs: TvDevice[]): Target[] {
  return [
    ...receivers.map((receiver): Target => ({ kind: "receiver", receiver })),
    ...tvs.map((device): Target => ({ kind: "lg", device })),
    MANUAL_TARGET,
  ];
}

/** A receiver PIN: four to eight ASCII digits, white space around them allowed. */
export function isValidPin(text: string): boolean {
  return /^[0-9]{4,8}$/.test(text.trim());
}

/**
 * The configuration to start a cast to `target` with: `tv` names the LG TV (null otherwise), and a
 * receiver in "lan" mode gets signaling without TLS, which the receiver applications need.
 */
export function sessionConfigFor(config: SessionConfig, target: Target): SessionConfig {
  const out: SessionConfig = { ...config, tv: null };
  if (target.kind === "receiver" && config.mode.mode === "lan") out.mode = { ...config.mode, tls: false };
  if (target.kind === "lg") out.tv = target.device;
  return out;
}

/** The desktop's addresses to type on a TV: host[:port] of each signaling URL, without ":8443". */
export function pcAddresses(status: Pick<Status, "ws_urls">): string[] {
  const out: string[] = [];
  for (const url of status.ws_urls) {
    const match = /^wss?:\/\/([^/]+)\//.exec(url);
    if (match) out.push(match[1].replace(/:8443$/, ""));
  }
  return out;
}

// --- status line -----------------------------------------------------------------------------

export type Phase = "loading" | "idle" | "starting" | "running" | "stopping";

export interface Pill {
  tone: "idle" | "wait" | "live" | "bad";
  text: string;
}

export function statusPill(phase: Phase, status: Status | null | undefined): Pill {
  if (phase === "loading") return { tone: "idle", text: "Загрузка…" };
  if (phase === "starting") return { tone: "wait", text: "Запуск…" };
  if (phase === "stopping") return { tone: "wait", text: "Остановка…" };
  if (phase !== "running" || !status) return { tone: "idle", text: "Трансляция не идёт" };
  const receiver = status.receiver;
  if (status.streaming && status.connection_state === "connected") {
    const name = receiver?.deviceName || platformLabel(receiver?.platform);
    return { tone: "live", text: `Идёт трансляция на ${name}` };
  }
  if (status.connection_state === "failed") {
    return { tone: "bad", text: "Соединение с телевизором не установлено" };
  }
  if (receiver) return { tone: "wait", text: "Телевизор найден, соединяемся…" };
  return { tone: "wait", text: "Ждём телевизор…" };
}

// --- quality choices -------------------------------------------------------------------------

export interface Resolution {
  label: string;
  width: number | null;
  height: number | null;
}

export const RESOLUTIONS: readonly Resolution[] = [
  { label: "как у экрана", width: null, height: null },
  { label: "1920×1080 (Full HD)", width: 1920, height: 1080 },
  { label: "1280×720 (HD)", width: 1280, height: 720 },
];

export const FPS_CHOICES: readonly number[] = [25, 30, 50, 60];

/** kbit/s */
export const BITRATE_CHOICES: readonly number[] = [4000, 8000, 12000, 20000];

/** The row of RESOLUTIONS that the stream's size matches; row 0 when none does. */
export function resolutionIndex(stream: Pick<StreamConfig, "width" | "height">): number {
  const width = stream.width ?? null;
  const height = stream.height ?? null;
  const row = RESOLUTIONS.findIndex((r) => r.width === width && r.height === height);
  return row < 0 ? 0 : row;
}

// --- preferences -----------------------------------------------------------------------------

/** The local-storage key of the stored choices. */
export const PREFS_KEY = "lumora.prefs.v1";

/** The choices kept between runs. */
export interface Prefs {
  stream?: Partial<StreamConfig>;
  mode?: Mode;
  /** A destination key (`targetKey`). */
  target?: string;
}

/**
 * What to store: the stream settings (without a window or portal source, which do not outlive
 * the run), the whole mode and the destination's key.
 */
export function toPrefs(config: SessionConfig, target: Target): Prefs {
  const { video, ...stream } = config.stream;
  const kept = video.kind === "window" || video.kind === "pipe-wire" ? stream : { video, ...stream };
  return { stream: kept, mode: config.mode, target: targetKey(target) };
}

export interface AppliedPrefs {
  config: SessionConfig;
  /** The remembered destination key, or null. */
  target: string | null;
}

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function nonEmptyText(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

function restoredVideo(stored: unknown): CaptureSource | undefined {
  if (!isObject(stored)) return undefined;
  if (stored.kind === "screen" && isFiniteNumber(stored.display)) {
    return { kind: "screen", display: stored.display };
  }
  if (stored.kind === "test") return { kind: "test" };
  return undefined;
}

function restoredAudio(stored: unknown): AudioSource | undefined {
  if (!isObject(stored)) return undefined;
  const kind = stored.kind;
  return kind === "none" || kind === "system" || kind === "test" ? { kind } : undefined;
}

function restoredStream(defaults: StreamConfig, stored: unknown): StreamConfig {
  const out: StreamConfig = { ...defaults };
  if (!isObject(stored)) return out;
  const video = restoredVideo(stored.video);
  if (video) out.video = video;
  const audio = restoredAudio(stored.audio);
  if (audio) out.audio = audio;
  if (isFiniteNumber(stored.fps) && stored.fps >= 1 && stored.fps <= 120) out.fps = stored.fps;
  if (isFiniteNumber(stored.bitrate_kbps) && stored.bitrate_kbps >= 500) {
    out.bitrate_kbps = stored.bitrate_kbps;
  }
  for (const key of ["width", "height"] as const) {
    const value = stored[key];
    if (value === null || isFiniteNumber(value)) out[key] = value;
  }
  if (typeof stored.show_cursor === "boolean") out.show_cursor = stored.show_cursor;
  if (stored.playout === "work" || stored.playout === "cinema") out.playout = stored.playout;
  if (stored.encoder === null || typeof stored.encoder === "string") out.encoder = stored.encoder;
  return out;
}

function restoredMode(defaults: Mode, stored: unknown): Mode {
  if (!isObject(stored)) return defaults;
  if (stored.mode === "server") {
    const url = nonEmptyText(stored.url);
    if (url === null) return defaults;
    return {
      mode: "server",
      url,
      fingerprint_sha256: nonEmptyText(stored.fingerprint_sha256),
      room: nonEmptyText(stored.room),
    };
  }
  if (stored.mode === "lan" && typeof stored.tls === "boolean" && defaults.mode === "lan") {
    return { ...defaults, tls: stored.tls };
  }
  return defaults;
}

/**
 * Lays the stored preferences (the text under PREFS_KEY, or nothing) over the native defaults,
 * field by field: whatever is missing, malformed or foreign keeps its default. Never fails.
 */
export function applyPrefs(defaults: SessionConfig, stored: string | null | undefined): AppliedPrefs {
  const none: AppliedPrefs = { config: defaults, target: null };
  if (!stored) return none;
  let prefs: unknown;
  try {
    prefs = JSON.parse(stored);
  } catch {
    return none;
  }
  if (!isObject(prefs)) return none;
  return {
    config: {
      ...defaults,
      stream: restoredStream(defaults.stream, prefs.stream),
      mode: restoredMode(defaults.mode, prefs.mode),
    },
    target: typeof prefs.target === "string" ? prefs.target : null,
  };
}
