// The root component: the page's whole state, the start-up loads, the session events, the start and
// stop of a cast, the invitation of a receiver and the event log.

import { useCallback, useEffect, useReducer, useRef, type ReactNode } from "react";
import {
  api as windowApi,
  errorText,
  type Api,
  type AudioApp,
  type AudioDevice,
  type DisplayInfo,
  type EnvironmentInfo,
  type Receiver,
  type SessionConfig,
  type SessionEvent,
  type Status,
  type StreamConfig,
  type TvDevice,
  type WindowInfo,
} from "./api";
import { Diagnostics } from "./Diagnostics";
import { connLabel, fixed } from "./format";
import {
  MANUAL_TARGET,
  PREFS_KEY,
  applyPrefs,
  isValidPin,
  sessionConfigFor,
  statusPill,
  targetKey,
  targetList,
  toPrefs,
  type Phase,
  type Target,
} from "./model";
import { Settings } from "./Settings";
import { SourcePicker } from "./SourcePicker";
import { TargetPicker } from "./TargetPicker";

/** How long one search listens, in milliseconds. */
export const SEARCH_MS = 3000;
/** The event log keeps this many lines. */
export const LOG_LINES = 200;

export interface AppState {
  env: EnvironmentInfo | null;
  config: SessionConfig | null;
  phase: Phase;
  status: Status | null;
  log: string[];
  error: string | null;
  displays: DisplayInfo[];
  windows: WindowInfo[];
  audioApps: AudioApp[];
  audioDevices: AudioDevice[];
  portal: boolean;
  receivers: Receiver[];
  tvs: TvDevice[];
  searching: boolean;
  target: Target;
  pin: string;
  inviteError: string | null;
  inviting: boolean;
  invited: boolean;
  /** The destination key remembered from the last run, held until a search finds it. */
  wanted: string | null;
}

const INITIAL: AppState = {
  env: null,
  config: null,
  phase: "loading",
  status: null,
  log: [],
  error: null,
  displays: [],
  windows: [],
  audioApps: [],
  audioDevices: [],
  portal: false,
  receivers: [],
  tvs: [],
  searching: false,
  target: MANUAL_TARGET,
  pin: "",
  inviteError: null,
  inviting: false,
  invited: false,
  wanted: null,
};

type Action =
  | { type: "set"; patch: Partial<AppState> }
  | { type: "log"; line: string }
  | { type: "environment"; env: EnvironmentInfo; stored: string | null }
  | { type: "environment-failed"; error: string }
  | { type: "snapshot"; status: Status }
  | { type: "searched"; receivers: Receiver[]; tvs: TvDevice[] }
  | { type: "stream"; patch: Partial<StreamConfig> }
  | { type: "config"; update: (config: SessionConfig) => SessionConfig }
  | { type: "stopped" };

function appended(log: string[], line: string): string[] {
  const kept = log.length >= LOG_LINES ? log.slice(log.length - LOG_LINES + 1) : log;
  return [...kept, line];
}

// The destination after a search: the remembered one when it was found, else the only device found
// when the manual destination is chosen, else the one chosen before.
function searched(state: AppState, receivers: Receiver[], tvs: TvDevice[]): AppState {
  const next = { ...state, receivers, tvs, searching: false };
  const list = targetList(receivers, tvs);
  const remembered = state.wanted === null ? undefined : list.find((t) => targetKey(t) === state.wanted);
  if (remembered) return { ...next, target: remembered, wanted: null };
  if (receivers.length + tvs.length === 1 && state.target.kind === "manual") return { ...next, target: list[0] };
  return next;
}

export function reducer(state: AppState, action: Action): AppState {
  switch (action.type) {
    case "set":
      return { ...state, ...action.patch };
    case "log":
      return { ...state, log: appended(state.log, action.line) };
    case "environment": {
      const prefs = applyPrefs(action.env.default_config, action.stored);
      return {
        ...state,
        env: action.env,
        config: prefs.config,
        wanted: prefs.target,
        phase: state.phase === "loading" ? "idle" : state.phase,
      };
    }
    case "environment-failed":
      return { ...state, error: action.error, phase: state.phase === "loading" ? "idle" : state.phase };
    case "snapshot":
      return { ...state, status: action.status };
    case "searched":
      return searched(state, action.receivers, action.tvs);
    case "stream":
      return state.config
        ? { ...state, config: { ...state.config, stream: { ...state.config.stream, ...action.patch } } }
        : state;
    case "config":
      return state.config ? { ...state, config: action.update(state.config) } : state;
    case "stopped":
      return { ...state, phase: "idle", status: null, invited: false };
  }
}

/** A log line: the local time of day, a space and the text. */
function stamped(text: string): string {
  return `${new Date().toLocaleTimeString()} ${text}`;
}

function readPrefs(): string | null {
  try {
    return globalThis.localStorage.getItem(PREFS_KEY);
  } catch {
    return null;
  }
}

function writePrefs(text: string) {
  try {
    globalThis.localStorage.setItem(PREFS_KEY, text);
  } catch {
    // Preferences are a convenience: a full or refused storage loses only them.
  }
}

const RECEIVER_ERROR = "receiver-error:";

/**
 * The session the page follows, kept apart from the rendered state so that replies and events are
 * judged by what is true when they arrive. A session that fails at once may deliver "error" and
 * "stopped" before the `start_session` answer, and a status read may answer after "stopped": both
 * are matched by session id.
 */
interface Follow {
  stage: "none" | "starting" | "running" | "stopping";
  /** The followed session's id; null while none is known. */
  id: number | null;
  /** Sessions that have ended (delivered "stopped" or were stopped here); null: one without an id. */
  ended: Set<number | null>;
  /** Events came while the start was not answered yet: the answer's snapshot is older than them. */
  missed: boolean;
}

const sessionOf = (value: { session_id?: number }): number | null => value.session_id ?? null;

function StepCard({ step, title, children }: { step: number; title: string; children: ReactNode }) {
  return (
    <section className="card">
      <h2>
        <span className="badge">{step}</span>
        {title}
      </h2>
      {children}
    </section>
  );
}

export function App({ api = windowApi }: { api?: Api }) {
  const [state, dispatch] = useReducer(reducer, INITIAL);
  // Steps that continue after a wait read the state as it is then, not as it was at the click.
  const current = useRef(state);
  current.current = state;

  const set = useCallback((patch: Partial<AppState>) => dispatch({ type: "set", patch }), []);
  const log = useCallback((text: string) => dispatch({ type: "log", line: stamped(text) }), []);

  const follow = useRef<Follow>({ stage: "none", id: null, ended: new Set(), missed: false });
  // At most one status read in flight; events that come meanwhile make one more read after it.
  const reading = useRef({ busy: false, again: false });

  // Whether a snapshot is the followed session's as it runs now.
  const isCurrent = useCallback((status: Status) => {
    const f = follow.current;
    if (f.stage !== "running") return false;
    const id = sessionOf(status);
    if (id === null) return true;
    return !f.ended.has(id) && (f.id === null || f.id === id);
  }, []);

  const refreshStatus = useCallback(async () => {
    const r = reading.current;
    if (r.busy) {
      r.again = true;
      return;
    }
    r.busy = true;
    try {
      do {
        r.again = false;
        try {
          const status = await api.status();
          if (status && isCurrent(status)) dispatch({ type: "snapshot", status });
        } catch {
          // The shown snapshot stays until the next event.
        }
      } while (r.again);
    } finally {
      r.busy = false;
    }
  }, [api, isCurrent]);

  const search = useCallback(async () => {
    set({ searching: true });
    const [receivers, tvs] = await Promise.all([
      api.discoverReceivers(SEARCH_MS).catch((): Receiver[] => []),
      api.discoverTvs(SEARCH_MS).catch((): TvDevice[] => []),
    ]);
    dispatch({ type: "searched", receivers, tvs });
    log(`поиск: устройств в сети — ${receivers.length + tvs.length}`);
  }, [api, set, log]);

  const refreshWindows = useCallback(() => {
    api.listWindows().then(
      (windows) => set({ windows }),
      () => set({ windows: [] }),
    );
  }, [api, set]);

  const refreshAudioApps = useCallback(() => {
    api.listAudioApps().then(
      (audioApps) => set({ audioApps }),
      () => set({ audioApps: [] }),
    );
  }, [api, set]);

  const onEvent = useCallback(
    (event: SessionEvent) => {
      const f = follow.current;
      const id = sessionOf(event);
      // Another session's (an ended one's late word), or one that has ended already.
      if (id !== null && ((f.id !== null && id !== f.id) || f.ended.has(id))) return;
      if (f.stage === "none" && id !== null) return;
      switch (event.event) {
        case "registered":
          log(`комната ${event.room}, код ${event.pair_code ?? "—"}`);
          break;
        case "hello": {
          const h = event.hello;
          log(`приёмник: ${h.platform} ${h.osVersion} ${h.deviceName ?? ""}`);
          break;
        }
        case "stream-started":
          log(`трансляция запущена: ${event.encoder} (${event.hardware ? "аппаратный" : "программный"})`);
          break;
        case "connection-state":
          log(`WebRTC: ${connLabel(event.state)}`);
          break;
        case "stream-stopped":
          log(`трансляция остановлена: ${event.reason}`);
          set({ invited: false });
          if (event.reason.startsWith(RECEIVER_ERROR)) {
            set({ error: `Телевизор не смог начать показ: ${event.reason.slice(RECEIVER_ERROR.length).trim()}` });
          }
          break;
        case "error":
          log(`ОШИБКА: ${event.message}`);
          set({ error: event.message });
          break;
        case "stopped":
          log("сессия завершена");
          f.ended.add(id);
          // A session still starting is settled by the start's answer.
          if (f.stage !== "starting") {
            f.stage = "none";
            f.id = null;
            dispatch({ type: "stopped" });
          }
          break;
        case "tv-connected":
          log(`телевизор ${event.device.host} подключён`);
          break;
        case "tv-receiver-launched":
          log(`приёмник запущен на телевизоре ${event.host}`);
          break;
        case "tv-control-ack":
          log(`команда телевизору: ${event.status}`);
          break;
        default:
          break;
      }
      if (f.stage === "starting") f.missed = true;
      // The native side emits "stopped" before it lets the session go: a read then would only
      // find the ended session.
      else if (f.stage === "running") void refreshStatus();
    },
    [log, set, refreshStatus],
  );

  // Start-up: every load at once, none waiting for another.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    api.environment().then(
      (env) => dispatch({ type: "environment", env, stored: readPrefs() }),
      (failure) => dispatch({ type: "environment-failed", error: errorText(failure) }),
    );
    api.status().then(
      (status) => {
        const f = follow.current;
        if (!status || f.stage !== "none" || f.ended.has(sessionOf(status))) return;
        f.stage = "running";
        f.id = sessionOf(status);
        set({ status, phase: "running" });
      },
      () => {},
    );
    api.listDisplays().then(
      (displays) => set({ displays }),
      () => set({ displays: [] }),
    );
    api.listAudioSources().then(
      (audioDevices) => set({ audioDevices }),
      () => set({ audioDevices: [] }),
    );
    api.platformChoice({ kind: "screen", display: 0 }, { kind: "none" }).then(
      (report) => set({ portal: report.video.method === "wayland-portal" }),
      () => set({ portal: false }),
    );
    refreshWindows();
    refreshAudioApps();
    void search();
  }, [api, set, refreshWindows, refreshAudioApps, search]);

  useEffect(() => api.onEvent(onEvent), [api, onEvent]);

  const { config, target } = state;
  useEffect(() => {
    if (config) writePrefs(JSON.stringify(toPrefs(config, target)));
  }, [config, target]);

  const invite = useCallback(
    async (receiver: Receiver) => {
      set({ inviteError: null, inviting: true });
      try {
        await api.inviteReceiver(receiver, current.current.pin.trim());
        log(`${receiver.name} принял приглашение`);
        set({ pin: "", invited: true });
      } catch (failure) {
        const error = errorText(failure);
        set({ inviteError: error });
        log(`приглашение не принято: ${error}`);
      } finally {
        set({ inviting: false });
      }
    },
    [api, set, log],
  );

  const start = async () => {
    if (!config) return;
    const chosen = target;
    const f = follow.current;
    f.stage = "starting";
    f.id = null;
    f.missed = false;
    f.ended.delete(null);
    set({ error: null, inviteError: null, invited: false, phase: "starting" });
    let status: Status;
    try {
      status = await api.start(sessionConfigFor(config, chosen));
    } catch (failure) {
      f.stage = "none";
      set({ error: errorText(failure), phase: "idle" });
      return;
    }
    const id = sessionOf(status);
    if (f.ended.has(id)) {
      // It has ended before its start was answered: what it said ("error") stays in the banner.
      f.stage = "none";
      dispatch({ type: "stopped" });
      return;
    }
    f.stage = "running";
    f.id = id;
    set({ status, phase: "running" });
    if (f.missed) void refreshStatus();
    if (chosen.kind === "receiver") await invite(chosen.receiver);
  };

  const stop = async () => {
    const f = follow.current;
    f.stage = "stopping";
    // The user ends the session: its errors go with it.
    set({ phase: "stopping", error: null });
    try {
      await api.stop();
    } catch (failure) {
      set({ error: errorText(failure) });
    }
    if (f.stage === "stopping" || f.stage === "none") {
      if (f.id !== null) f.ended.add(f.id);
      f.stage = "none";
      f.id = null;
    }
    set({ phase: "idle", status: null, inviteError: null, invited: false });
  };

  const onInvite = () => {
    const chosen = current.current.target;
    if (chosen.kind === "receiver") void invite(chosen.receiver);
  };

  const onForgetChoice = () => {
    api.forgetCaptureChoice().catch(() => {});
    log("выбор экрана забыт: при следующем запуске система спросит заново");
  };

  const onStream = useCallback((patch: Partial<StreamConfig>) => dispatch({ type: "stream", patch }), []);
  const onConfig = useCallback(
    (update: (config: SessionConfig) => SessionConfig) => dispatch({ type: "config", update }),
    [],
  );

  const { phase, status } = state;
  const running = phase === "running";
  const busy = phase !== "idle";
  const casting = phase === "running" || phase === "stopping";
  const pill = statusPill(phase, status);
  const needsPin = target.kind === "receiver" && !isValidPin(state.pin);
  const stats = status?.streaming ? status.stream : null;

  return (
    <div className="page">
      <header className="header">
        <h1>Lumora</h1>
        <span className={`pill ${pill.tone}`} role="status">
          {pill.tone === "live" ? "● " : ""}
          {pill.text}
        </span>
      </header>

      {state.error && (
        <div className="banner" role="alert">
          {state.error}
        </div>
      )}

      {config && (
        <>
          <StepCard step={1} title="Что показывать">
            <SourcePicker
              stream={config.stream}
              displays={state.displays}
              windows={state.windows}
              audioApps={state.audioApps}
              portal={state.portal}
              disabled={busy}
              onChange={onStream}
              onRefreshWindows={refreshWindows}
              onRefreshAudioApps={refreshAudioApps}
              onForgetChoice={onForgetChoice}
            />
          </StepCard>

          <StepCard step={2} title="Куда">
            <TargetPicker
              targets={targetList(state.receivers, state.tvs)}
              target={target}
              searching={state.searching}
              running={running}
              status={status}
              pin={state.pin}
              inviting={state.inviting}
              invited={state.invited}
              inviteError={state.inviteError}
              onSelect={(t) => set({ target: t, inviteError: null })}
              onPin={(pin) => set({ pin })}
              onSearch={() => void search()}
              onInvite={onInvite}
            />
          </StepCard>

          <div className="start-row">
            {casting ? (
              <>
                <button type="button" className="button start stop" disabled={!running} onClick={stop}>
                  Остановить
                </button>
                {stats && (
                  <span className="muted">
                    {fixed(stats.fps, 0)} кадров/с · {fixed(stats.bitrate_kbps / 1000, 1)} Мбит/с
                  </span>
                )}
              </>
            ) : (
              <>
                <button
                  type="button"
                  className="button start"
                  disabled={phase !== "idle" || needsPin}
                  onClick={start}
                >
                  {phase === "starting" ? "Запуск…" : "Начать трансляцию"}
                </button>
                {needsPin && <span className="muted">Введите код с экрана телевизора</span>}
              </>
            )}
          </div>

          <Settings
            config={config}
            env={state.env}
            audioDevices={state.audioDevices}
            disabled={busy}
            onStream={onStream}
            onConfig={onConfig}
            onLog={log}
          />
        </>
      )}

      <Diagnostics status={status} log={state.log} onLog={log} />

      <footer className="footer muted">{state.env ? `${state.env.media.os} · ${state.env.media.gstreamer_version}` : ""}</footer>
    </div>
  );
}
