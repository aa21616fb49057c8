import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ControlPayload } from "@lumora/protocol";
import { BRIDGE_HANDLER, SESSION_EVENT, api, type Api, type Receiver, type SessionConfig, type TvDevice } from "./api";

// The window as the shell prepares it: a script message handler with replies, and DOM events.
let posted: unknown[];
let reply: (message: { cmd: string; args: Record<string, unknown> }) => unknown;
let events: EventTarget;

beforeEach(() => {
  posted = [];
  reply = () => null;
  events = new EventTarget();
  vi.stubGlobal("webkit", {
    messageHandlers: {
      [BRIDGE_HANDLER]: {
        postMessage: (message: { cmd: string; args: Record<string, unknown> }) => {
          posted.push(message);
          return (async () => reply(message))();
        },
      },
    },
  });
  vi.stubGlobal("addEventListener", events.addEventListener.bind(events));
  vi.stubGlobal("removeEventListener", events.removeEventListener.bind(events));
});
afterEach(() => vi.unstubAllGlobals());

const config = { mode: { mode: "lan", port: 8443, tls: true, static_dir: null } } as SessionConfig;
const control: ControlPayload = { cmd: "key", requestId: "0f8fad5b-d9cb-469f-a165-70867728950e", args: { keyCode: "UP" } };
const receiver: Receiver = { id: "r._lumora._tcp.local.", name: "R", host: "10.0.0.2", port: 47000 };
const device: TvDevice = { id: "uuid:1", host: "192.168.1.50", paired: true };

describe("commands", () => {
  it.each<[string, (a: Api) => Promise<unknown>, string, Record<string, unknown>]>([
    ["environment", (a) => a.environment(), "environment", {}],
    ["start", (a) => a.start(config), "start_session", { config }],
    ["stop", (a) => a.stop(), "stop_session", {}],
    ["status", (a) => a.status(), "session_status", {}],
    ["requestKeyframe", (a) => a.requestKeyframe(), "request_keyframe", {}],
    ["control", (a) => a.control(control), "send_control", { control }],
    ["listDisplays", (a) => a.listDisplays(), "list_displays", {}],
    ["listAudioSources", (a) => a.listAudioSources(), "list_audio_sources", {}],
    ["listAudioApps", (a) => a.listAudioApps(), "list_audio_apps", {}],
    ["listWindows", (a) => a.listWindows(), "list_windows", {}],
    [
      "platformChoice",
      (a) => a.platformChoice({ kind: "screen", display: 0 }, { kind: "none" }),
      "platform_choice",
      { video: { kind: "screen", display: 0 }, audio: { kind: "none" } },
    ],
    ["excludeSelfFromCapture", (a) => a.excludeSelfFromCapture(false), "exclude_self_from_capture", { exclude: false }],
    ["discoverTvs", (a) => a.discoverTvs(3000), "discover_tvs", { timeoutMs: 3000 }],
    ["discoverTvs without a time", (a) => a.discoverTvs(), "discover_tvs", {}],
    ["discoverReceivers", (a) => a.discoverReceivers(3000), "discover_receivers", { timeoutMs: 3000 }],
    ["discoverReceivers without a time", (a) => a.discoverReceivers(undefined), "discover_receivers", {}],
    ["inviteReceiver", (a) => a.inviteReceiver(receiver, "123456"), "invite_receiver", { receiver, code: "123456" }],
    ["forgetCaptureChoice", (a) => a.forgetCaptureChoice(), "forget_capture_choice", {}],
    ["connectTv", (a) => a.connectTv(device), "connect_tv", { device }],
    ["disconnectTv", (a) => a.disconnectTv(), "disconnect_tv", {}],
    ["tvControl", (a) => a.tvControl(control), "tv_control", { control }],
  ])("%s sends %s with exactly its arguments", async (_name, run, cmd, args) => {
    await run(api);
    expect(posted).toHaveLength(1);
    // Strict: a key holding undefined would be a key the native side sees as present.
    expect(posted[0]).toStrictEqual({ cmd, args });
  });

  it.each<[string, unknown, unknown]>([
    ["a JSON value", [{ index: 0, name: null }], [{ index: 0, name: null }]],
    ["the JSON text of one", '[{"index":0,"name":null}]', [{ index: 0, name: null }]],
    ["null", null, null],
    ["nothing", undefined, null],
  ])("answers %s as the command's result", async (_name, answer, result) => {
    reply = () => answer;
    await expect(api.listDisplays()).resolves.toEqual(result);
  });

  it("answers nothing for commands without a result, whatever the native side replies", async () => {
    reply = () => "null";
    await expect(api.stop()).resolves.toBeUndefined();
    reply = () => ({ unexpected: true });
    await expect(api.tvControl(control)).resolves.toBeUndefined();
  });

  it.each<[string, () => unknown, string]>([
    ["an Error (as WebKit rejects)", () => new Error("сессия уже запущена"), "сессия уже запущена"],
    ["a plain string", () => "нет активной сессии", "нет активной сессии"],
    ["an object with a message", () => ({ message: "invalid args `control` for command `tv_control`: x" }), "invalid args `control` for command `tv_control`: x"],
    ["something else", () => 42, "42"],
  ])("fails with the error text when the native side rejects with %s", async (_name, failure, text) => {
    reply = () => {
      throw failure();
    };
    await expect(api.start(config)).rejects.toBe(text);
  });

  it("fails with a plain text outside the application window", async () => {
    vi.stubGlobal("webkit", undefined);
    const failure = await api.environment().catch((e: unknown) => e);
    expect(typeof failure).toBe("string");
    expect(failure).toMatch(/^нет связи с приложением/);
  });

  it("fails with a plain text when the answer is not JSON", async () => {
    reply = () => "{broken";
    const failure = await api.status().catch((e: unknown) => e);
    expect(typeof failure).toBe("string");
    expect(failure).toMatch(/^ответ команды session_status не читается: /);
  });
});

describe("onEvent", () => {
  const send = (detail: unknown) => events.dispatchEvent(new CustomEvent(SESSION_EVENT, { detail }));

  it("delivers every event in order until unsubscribed", () => {
    const seen: unknown[] = [];
    const other: unknown[] = [];
    const stop = api.onEvent((e) => seen.push(e));
    const stopOther = api.onEvent((e) => other.push(e));
    send({ event: "signaling", state: "connected" });
    send('{"event":"registered","room":"123456","pair_code":null,"peer_id":"p"}');
    send("{not json");
    events.dispatchEvent(new CustomEvent("another-event", { detail: { event: "stopped" } }));
    stop();
    send({ event: "stopped" });
    expect(seen).toEqual([
      { event: "signaling", state: "connected" },
      { event: "registered", room: "123456", pair_code: null, peer_id: "p" },
    ]);
    expect(other).toEqual([...seen, { event: "stopped" }]);
    stopOther();
    send({ event: "stopped" });
    expect(other).toHaveLength(3);
  });
});
