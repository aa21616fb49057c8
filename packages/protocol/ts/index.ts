// @lumora/protocol: the signaling protocol's payload records and value sets as the interface page
// sees them, with the JSON keys the native side writes (camelCase). Optional fields are left out
// of the JSON when absent; the native reader also takes null for them.
//
// Types only: nothing here exists at run time.

// --- value sets (wire strings, in declaration order) ----------------------------------------

export type Role = "pc" | "tv";
export type Platform = "webos" | "tizen" | "androidtv";
export type Transport = "webrtc" | "es-stream";
export type VideoCodec = "h264" | "hevc" | "av1" | "vp9";
export type AudioCodec = "opus" | "pcm";
export type PairMethod = "pin" | "qr" | "manual";
export type ControlCap = "volume" | "mute" | "standby" | "input" | "launch" | "key" | "pointer" | "text";
export type ControlCmd =
  | "volume-set"
  | "volume-up"
  | "volume-down"
  | "mute"
  | "unmute"
  | "standby"
  | "input"
  | "launch"
  | "key"
  | "pointer"
  | "text"
  | "idr";
export type ControlStatus = "ok" | "unsupported" | "error";
export type CandidateType = "host" | "srflx" | "prflx" | "relay";
export type IceTransportPolicy = "all" | "relay";

/** A UUID as hyphenated text; the native side writes it in lower case. */
export type Uuid = string;

/** Any JSON value, as `args` of a control carries it. */
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

// --- signaling, pairing and ICE -------------------------------------------------------------

export interface RegisterPayload {
  role: Role;
  deviceId: Uuid;
  deviceName: string;
  room?: string;
  sessionToken?: string;
  platform?: Platform;
}

export interface RegisteredPayload {
  peerId: Uuid;
  room: string;
  pairCode?: string;
  /** Unix milliseconds. */
  expiresAt?: number;
}

export interface PairRequestPayload {
  code: string;
  method: PairMethod;
}

export interface PairConfirmPayload {
  ok: boolean;
  sessionToken?: string;
  /** Unix milliseconds. */
  expiresAt?: number;
  /** A kebab-case reason code such as "room-not-found". */
  error?: string;
}

/** One peer of a room; also carried in `peers` of the session status and the "peers" event. */
export interface PeerInfo {
  peerId: Uuid;
  role: Role;
  deviceName: string;
  platform?: Platform;
}

export interface DiscoverPayload {
  room?: string;
  peers?: PeerInfo[];
}

/** A STUN or TURN server; also the entries of `ice_servers` in the stream settings. */
export interface IceServer {
  urls: string[];
  username?: string;
  credential?: string;
}

export interface SfuInfo {
  url: string;
  room: string;
  token: string;
  /** Unix milliseconds. */
  expiresAt?: number;
}

export interface EsRelayInfo {
  host: string;
  port: number;
}

export interface IceServersPayload {
  servers?: IceServer[];
  /** Unix milliseconds. */
  expiresAt?: number;
  policy?: IceTransportPolicy;
  sfu?: SfuInfo;
  esRelay?: EsRelayInfo;
}

export interface OfferPayload {
  sdp: string;
}

export interface AnswerPayload {
  sdp: string;
}

export interface IceCandidatePayload {
  candidate: string;
  sdpMid?: string;
  sdpMLineIndex?: number;
  usernameFragment?: string;
}

export interface ErrorPayload {
  code: string;
  message: string;
  relatesTo?: Uuid;
}

// --- session, media and control -------------------------------------------------------------

export interface Capabilities {
  transports: Transport[];
  codecs: VideoCodec[];
  audioCodecs?: AudioCodec[];
  control: ControlCap[];
  maxWidth?: number;
  maxHeight?: number;
  maxFps?: number;
}

/** A receiver's hello; also `receiver` of the session status and the "hello" event. */
export interface HelloPayload {
  platform: Platform;
  osVersion: string;
  appVersion: string;
  deviceName?: string;
  capabilities: Capabilities;
}

export interface CapabilitiesPayload {
  capabilities: Capabilities;
}

export interface SessionStartPayload {
  sessionId?: Uuid;
  transport?: Transport;
  reason?: string;
}

export interface SessionStopPayload {
  reason?: string;
}

export interface PausePayload {
  reason?: string;
}

export interface ResumePayload {
  reason?: string;
}

/** A remote-control command; the page builds it for `tv_control`. */
export interface ControlPayload {
  cmd: ControlCmd;
  requestId: Uuid;
  /** Left out when absent; null counts as absent. */
  args?: JsonValue;
}

export interface ControlAckPayload {
  requestId: Uuid;
  status: ControlStatus;
  error?: string;
}

/** A receiver's statistics; also `tv_stats` of the session status and the "tv-stats" event. */
export interface StatsPayload {
  rttMs: number;
  /** kbit/s */
  bitrateKbps: number;
  /** Per cent: 2.0 is two per cent. */
  lossPct: number;
  fps: number;
  decoder: string;
  /** Milliseconds. */
  e2eMs?: number;
  candidateType?: CandidateType;
}

export interface VideoFormat {
  codec: VideoCodec;
  w: number;
  h: number;
  fps: number;
}

export interface AudioFormat {
  codec: AudioCodec;
  sr: number;
  ch: number;
}

export interface EsStreamOpenPayload {
  host: string;
  port: number;
  tls: boolean;
  video: VideoFormat;
  audio: AudioFormat;
  relay?: boolean;
}
