// Records the scripted shell answers with, shaped as the native side writes them.

import type {
  AudioApp,
  AudioDevice,
  DisplayInfo,
  EnvironmentInfo,
  PlatformReport,
  Receiver,
  SessionConfig,
  Status,
  StreamStats,
  TvDevice,
  WindowInfo,
} from "../../src/api";
import { noCapabilities } from "../fixtures";
import type { Handler } from "./shell";

/** `default_config` as the native side writes it (no `tv`, no region); plus a key the page does not know. */
export function defaultConfig(): SessionConfig {
  return {
    mode: { mode: "lan", port: 8443, tls: true, static_dir: "/usr/lib/Lumora Tandem/receiver-web" },
    stream: {
      video: { kind: "screen", display: 0 },
      audio: { kind: "none" },
      width: null,
      height: null,
      fps: 60,
      bitrate_kbps: 8000,
      timecode_overlay: false,
      show_cursor: true,
      stun_server: null,
      ice_servers: [],
      encoder: null,
      playout: "work",
    },
    device_name: "Рабочий ПК",
    es_stream_port: 8444,
    es_stream_tls: true,
    future_key: { kept: true },
  } as SessionConfig;
}

export function environment(): EnvironmentInfo {
  return {
    media: {
      gstreamer_version: "GStreamer 1.22.0",
      encoders: [
        { name: "vah264enc", hardware: true, rank: 256 },
        { name: "x264enc", hardware: false, rank: 128 },
      ],
      has_webrtcbin: true,
      has_nice: true,
      has_textoverlay: true,
      os: "linux",
    },
    default_config: defaultConfig(),
    receiver_web_dir: "/usr/lib/Lumora Tandem/receiver-web",
  };
}

export const DISPLAYS: DisplayInfo[] = [
  { index: 0, name: "HDMI-1", x: 0, y: 0, width: 1920, height: 1080, scale: 1, primary: true },
  { index: 1, name: "DP-2", x: 1920, y: 0, width: 2560, height: 1440, scale: 1, primary: false },
];

export const WINDOWS: WindowInfo[] = [
  { handle: 0x4a00007, title: "Отчёт за квартал — LibreOffice Calc", pid: 3120, app: "libreoffice" },
  { handle: 0x5200003, title: "Терминал", pid: 2211, app: null },
];

export const AUDIO_APPS: AudioApp[] = [
  { pid: 900, name: "Firefox", description: "YouTube", stream_id: "51", playing: false },
  { pid: 901, name: "mpv", description: null, stream_id: "53", playing: true },
];

export const AUDIO_DEVICES: AudioDevice[] = [
  { id: "alsa_output.pci.analog-stereo.monitor", name: "Встроенное аудио", api: "pulse", is_loopback: true },
  { id: "alsa_input.usb-mic", name: "USB микрофон", api: "pulse", is_loopback: false },
];

export function report(method: "x11" | "wayland-portal" = "x11"): PlatformReport {
  return { video: { method, fallback_reason: null }, audio: { method: "none", fallback_reason: null } };
}

export const KITCHEN: Receiver = {
  id: "rx-kitchen",
  name: "Кухня",
  host: "192.168.1.31",
  port: 47000,
  platform: "androidtv",
  version: "1.2",
};

export const LIVING_ROOM_TV: TvDevice = {
  id: "uuid:8c2a-44f1",
  host: "192.168.1.50",
  description: "WebOS/4.1.0 UPnP/1.0",
  paired: true,
};

export function stats(): StreamStats {
  return {
    encoder: "x264enc",
    hardware_encoder: false,
    frames_encoded: 1800,
    bytes_encoded: 7_500_000,
    fps: 59.94,
    bitrate_kbps: 7812.5,
    process_cpu_pct: 37.5,
    process_cpu_pct_total: 9.375,
    uptime_secs: 30,
    connection_state: "connected",
    keyframes_requested: 0,
  };
}

/** A new session's snapshot in "lan" mode with TLS, before any receiver. */
export function status(changes: Partial<Status> = {}): Status {
  return {
    signaling: "connecting",
    ws_urls: ["wss://192.168.1.10:8443/ws", "wss://10.8.0.2:9000/ws"],
    receiver_urls: ["https://192.168.1.10:8443/"],
    tls_fingerprint: "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89",
    room: null,
    pair_code: null,
    peer_id: null,
    peers: [],
    receiver: null,
    streaming: false,
    connection_state: "new",
    stream: null,
    tv_stats: null,
    tv: {
      connected: false,
      device: null,
      capabilities: noCapabilities(),
      receiver_launched: false,
      last_error: null,
    },
    last_error: null,
    ...changes,
  };
}

/** What the scripted shell answers unless a test says otherwise: a quiet X11 desktop. */
export function defaultScript(): Record<string, Handler> {
  return {
    environment: () => environment(),
    session_status: () => null,
    list_displays: () => DISPLAYS,
    list_audio_sources: () => AUDIO_DEVICES,
    platform_choice: () => report(),
    list_windows: () => WINDOWS,
    list_audio_apps: () => AUDIO_APPS,
    discover_receivers: () => [],
    discover_tvs: () => [],
    start_session: () => status(),
    stop_session: () => null,
    invite_receiver: () => null,
    forget_capture_choice: () => null,
    exclude_self_from_capture: () => false,
    request_keyframe: () => null,
    disconnect_tv: () => null,
    tv_control: () => null,
  };
}
