// The page's typed bridge to the native side: the records that cross the command boundary, one
// wrapper per interface command, and the subscription to "session-event".
//
// The records carry the native side's JSON keys (snake_case; variants tagged by "kind", "mode" or
// "event"). Optional fields may be absent or null; readers treat both alike. Records are copied
// as whole objects, so keys the page does not declare travel through unchanged.
//
// Transport (the contract with the window's bridge):
//   page → native  window.webkit.messageHandlers.lumora.postMessage({cmd, args}) returns a Promise
//                  that resolves with the command's answer (a JSON value, or its JSON text) and
//                  rejects with the command's error text;
//   native → page  window.dispatchEvent(new CustomEvent("session-event", {detail})) where the
//                  detail is one SessionEvent (an object, or its JSON text).

import type {
  ControlPayload,
  ControlStatus,
  HelloPayload,
  IceServer,
  PeerInfo,
  StatsPayload,
} from "@lumora/protocol";

// --- records mirrored from the native side ---------------------------------------------------

/** A rectangle in the desktop's physical pixels. */
export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** What picture to capture. The page never builds "pipe-wire" but passes one on unchanged. */
export type CaptureSource =
  | { kind: "screen"; display: number; region?: Region | null }
  | { kind: "window"; handle: number }
  | { kind: "pipe-wire"; node_id: number; fd: number }
  | { kind: "test" };

/** What sound to capture. */
export type AudioSource =
  | { kind: "none" }
  | { kind: "system" }
  | { kind: "device"; id: string }
  | { kind: "process"; pid: number; include_tree: boolean }
  | { kind: "test" };

export type VideoMethod =
  | "windows-graphics-capture"
  | "dxgi-desktop-duplication"
  | "wayland-portal"
  | "x11"
  | "screen-capture-kit"
  | "av-foundation"
  | "test";

export type AudioMethod =
  | "windows-process-loopback"
  | "windows-system-loopback"
  | "pipe-wire-node"
  | "output-monitor"
  | "screen-capture-kit-audio"
  | "core-audio-process-tap"
  | "osx-audio-input"
  | "test"
  | "none";

export interface PlatformChoice<M extends string = VideoMethod | AudioMethod> {
  method: M;
  /** A sentence for the user when the preferred method is missing. */
  fallback_reason?: string | null;
}

export interface PlatformFacts {
  os: string;
  wayland: boolean;
  portal: boolean;
  pipewire: boolean;
  windows_graphics_capture: boolean;
  process_loopback: boolean;
  screen_capture_kit: boolean;
  process_taps: boolean;
}

export interface PlatformReport {
  facts?: PlatformFacts;
  video: PlatformChoice<VideoMethod>;
  audio: PlatformChoice<AudioMethod>;
}

export interface WindowInfo {
  handle: number;
  title: string;
  pid?: number | null;
  /** The application (window class). */
  app?: string | null;
}

export interface AudioApp {
  pid: number;
  name: string;
  description?: string | null;
  stream_id?: string | null;
  /** The application plays sound now. */
  playing: boolean;
}

export interface DisplayInfo {
  index: number;
  name: string | null;
  x: number;
  y: number;
  width: number;
  height: number;
  scale: number;
  primary: boolean;
}

export interface AudioDevice {
  id: string;
  name: string;
  api: string;
  /** True for the monitor of an output, false for an input such as a microphone. */
  is_loopback: boolean;
}

/** "work": least delay; "cinema": about 1.5 s of buffering on the TV. Absent counts as "work". */
export type PlayoutMode = "work" | "cinema";

export interface StreamConfig {
  video: CaptureSource;
  audio: AudioSource;
  /** null: as the screen. */
  width: number | null;
  height: number | null;
  fps: number;
  /** kbit/s, the upper limit. */
  bitrate_kbps: number;
  timecode_overlay: boolean;
  show_cursor: boolean;
  stun_server: string | null;
  /** Passed on as the defaults give it; the page never changes it. */
  ice_servers?: IceServer[];
  /** null: chosen automatically; else the `name` of an EncoderInfo. */
  encoder: string | null;
  playout?: PlayoutMode;
}

export type Mode =
  | { mode: "lan"; port: number; tls: boolean; static_dir: string | null }
  | { mode: "server"; url: string; fingerprint_sha256: string | null; room: string | null };

/** An LG webOS TV. Absent optional fields are left out of the native side's JSON. */
export interface TvDevice {
  id: string;
  host: string;
  description?: string | null;
  /** Explicit SSAP port; else 3001 with TLS, 3000 without. */
  port?: number | null;
  /** Absent counts as TLS. */
  tls?: boolean | null;
  /** The credential store held a client key when the record was made. */
  paired: boolean;
}

/** A receiver application found on the network. */
export interface Receiver {
  id: string;
  name: string;
  host: string;
  /** Where it takes invitations. */
  port: number;
  platform?: string | null;
  version?: string | null;
}

export interface TvCapabilities {
  volume: boolean;
  mute: boolean;
  standby: boolean;
  input: boolean;
  launch: boolean;
  key: boolean;
  pointer: boolean;
  text: boolean;
}

export interface TvStatus {
  connected: boolean;
  device?: TvDevice | null;
  capabilities: TvCapabilities;
  receiver_launched: boolean;
  last_error?: string | null;
}

export interface SessionConfig {
  mode: Mode;
  stream: StreamConfig;
  device_name: string;
  /** An LG TV that the session connects and starts the receiver on. */
  tv?: TvDevice | null;
  tv_keystore?: string | null;
  /** Passed on as the defaults give them; the page never changes them. */
  es_stream_port?: number;
  es_stream_tls?: boolean;
}

export interface StreamStats {
  encoder: string;
  hardware_encoder: boolean;
  frames_encoded: number;
  bytes_encoded: number;
  fps: number;
  /** kbit/s */
  bitrate_kbps: number;
  /** Share of one core, per cent. */
  process_cpu_pct: number;
  /** Share of all cores, per cent. */
  process_cpu_pct_total: number;
  uptime_secs: number;
  connection_state: string;
  keyframes_requested: number;
}

/** The session snapshot that `start_session` and `session_status` answer. */
export interface Status {
  signaling: string;
  /** "ws" or "wss", "://", host, ":", port, "/ws". */
  ws_urls: string[];
  receiver_urls: string[];
  tls_fingerprint: string | null;
  room: string | null;
  pair_code: string | null;
  peer_id: string | null;
  peers: PeerInfo[];
  receiver: HelloPayload | null;
  streaming: boolean;
  /** "new", "connecting", "connected", "disconnected", "failed", "closed" or another word. */
  connection_state: string;
  stream: StreamStats | null;
  tv_stats: StatsPayload | null;
  tv: TvStatus;
  last_error: string | null;
  /** The session this is the state of; absent from a native side that does not tell. */
  session_id?: number;
}

export interface EncoderInfo {
  name: string;
  hardware: boolean;
  rank: number;
}

export interface MediaEnvironment {
  gstreamer_version: string;
  encoders: EncoderInfo[];
  has_webrtcbin: boolean;
  has_nice: boolean;
  has_textoverlay: boolean;
  os: string;
  platform?: PlatformFacts;
}

export interface EnvironmentInfo {
  media: MediaEnvironment;
  /** What a new cast starts from; keys the page does not know must be kept. */
  default_config: SessionConfig;
  receiver_web_dir: string | null;
}

/** Every event names its session (absent from a native side that does not tell). */
export type SessionEvent = { session_id?: number } & (
  | { event: "signaling"; state: string }
  | { event: "registered"; room: string; pair_code: string | null; peer_id: string }
  | { event: "peers"; peers: PeerInfo[] }
  | { event: "hello"; hello: HelloPayload }
  | { event: "stream-started"; encoder: string; hardware: boolean }
  | { event: "connection-state"; state: string }
  | { event: "stats"; stream: StreamStats }
  | { event: "tv-stats"; stats: StatsPayload }
  | { event: "tv-connected"; device: TvDevice; capabilities: TvCapabilities }
  | { event: "tv-receiver-launched"; host: string; port: number; room: string }
  | { event: "tv-control-ack"; request_id: string; status: ControlStatus }
  | { event: "stream-stopped"; reason: string }
  | { event: "error"; message: string }
  | { event: "stopped" }
);

// --- the bridge ------------------------------------------------------------------------------

/** How the page reaches the native side. */
export interface Bridge {
  /** Runs one named command; resolves with its JSON answer, rejects with its error text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Listens to one named event; the result ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

/** The name of the window's script message handler. */
export const BRIDGE_HANDLER = "lumora";
/** The one event the native side sends. */
export const SESSION_EVENT = "session-event";

interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

interface WebKitHost {
  webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
}

/** The text of a failure, whatever form it came in. */
export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure !== null && typeof failure === "object") {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(failure);
}

// No answer and no event of the native side is a JSON string, so a string is its JSON text.
function fromNative(value: unknown): unknown {
  if (typeof value === "string") return JSON.parse(value);
  return value === undefined ? null : value;
}

/** The bridge of the application window (WebKit script messages and DOM events). */
export function webkitBridge(): Bridge {
  return {
    async invoke(command, args) {
      const handler = (globalThis as WebKitHost).webkit?.messageHandlers?.[BRIDGE_HANDLER];
      if (!handler) throw "нет связи с приложением: страница открыта не в его окне";
      let answer: unknown;
      try {
        answer = await handler.postMessage({ cmd: command, args });
      } catch (failure) {
        throw errorText(failure);
      }
      try {
        return fromNative(answer);
      } catch (failure) {
        throw `ответ команды ${command} не читается: ${errorText(failure)}`;
      }
    },
    listen(event, handler) {
      const listener = (e: Event) => {
        let payload: unknown;
        try {
          payload = fromNative((e as CustomEvent<unknown>).detail);
        } catch {
          return;
        }
        handler(payload);
      };
      globalThis.addEventListener(event, listener);
      return () => globalThis.removeEventListener(event, listener);
    },
  };
}

export interface Api {
  environment(): Promise<EnvironmentInfo>;
  start(config: SessionConfig): Promise<Status>;
  stop(): Promise<void>;
  /** null without a session. */
  status(): Promise<Status | null>;
  requestKeyframe(): Promise<void>;
  control(control: ControlPayload): Promise<void>;
  listDisplays(): Promise<DisplayInfo[]>;
  listAudioSources(): Promise<AudioDevice[]>;
  listAudioApps(): Promise<AudioApp[]>;
  listWindows(): Promise<WindowInfo[]>;
  platformChoice(video: CaptureSource, audio: AudioSource): Promise<PlatformReport>;
  /** True when the window is now hidden from capture. */
  excludeSelfFromCapture(exclude: boolean): Promise<boolean>;
  /** Searches for `timeoutMs` milliseconds (the native side's default when left out). */
  discoverTvs(timeoutMs?: number): Promise<TvDevice[]>;
  discoverReceivers(timeoutMs?: number): Promise<Receiver[]>;
  /** `code`: the PIN shown on the TV. */
  inviteReceiver(receiver: Receiver, code: string): Promise<void>;
  forgetCaptureChoice(): Promise<void>;
  connectTv(device: TvDevice): Promise<void>;
  disconnectTv(): Promise<void>;
  tvControl(control: ControlPayload): Promise<void>;
  /** Calls `handler` with every session event, in order; the result ends the subscription. */
  onEvent(handler: (event: SessionEvent) => void): () => void;
}

/**
 * The typed commands over a bridge. Every call fails with the native side's error text (a plain
 * string); arguments given as undefined are left out of the JSON.
 */
export function createApi(bridge: Bridge): Api {
  const call = <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    const present: Record<string, unknown> = {};
    for (const [key, value] of Object.entries(args)) if (value !== undefined) present[key] = value;
    return bridge.invoke(command, present) as Promise<T>;
  };
  const done = async (command: string, args?: Record<string, unknown>): Promise<void> => {
    await call<unknown>(command, args);
  };
  return {
    environment: () => call("environment"),
    start: (config) => call("start_session", { config }),
    stop: () => done("stop_session"),
    status: () => call("session_status"),
    requestKeyframe: () => done("request_keyframe"),
    control: (control) => done("send_control", { control }),
    listDisplays: () => call("list_displays"),
    listAudioSources: () => call("list_audio_sources"),
    listAudioApps: () => call("list_audio_apps"),
    listWindows: () => call("list_windows"),
    platformChoice: (video, audio) => call("platform_choice", { video, audio }),
    excludeSelfFromCapture: (exclude) => call("exclude_self_from_capture", { exclude }),
    discoverTvs: (timeoutMs) => call("discover_tvs", { timeoutMs }),
    discoverReceivers: (timeoutMs) => call("discover_receivers", { timeoutMs }),
    inviteReceiver: (receiver, code) => done("invite_receiver", { receiver, code }),
    forgetCaptureChoice: () => done("forget_capture_choice"),
    connectTv: (device) => done("connect_tv", { device }),
    disconnectTv: () => done("disconnect_tv"),
    tvControl: (control) => done("tv_control", { control }),
    onEvent: (handler) => bridge.listen(SESSION_EVENT, (payload) => handler(payload as SessionEvent)),
  };
}

/** The application window's commands. */
export const api: Api = createApi(webkitBridge());
