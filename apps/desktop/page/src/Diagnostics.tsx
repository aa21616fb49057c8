// The folded block of details: live statistics, the key-frame and TV buttons, the LG remote and the
// event log with copying. The only value of its own is whether the log was just copied.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { api, errorText, type Status, type TvStatus } from "./api";
import { connLabel, fixed, fmtKbps, fmtPct, fmtUptime, NONE, shortFingerprint } from "./format";
import { controlPayload, controlsFor, type ControlButton } from "./tv";

export interface DiagnosticsProps {
  /** The last snapshot, or none without a session. */
  status: Status | null | undefined;
  log: string[];
  onLog: (line: string) => void;
}

/** How long the copy button reads "Скопировано". */
const COPIED_MS = 2000;

interface StatsRow {
  label: string;
  value: ReactNode;
}

function num(value: number | null | undefined, places: number): string {
  return typeof value === "number" && Number.isFinite(value) ? fixed(value, places) : NONE;
}

/** The statistics table of a status, or null when it has no stream statistics. */
function statsRows(status: Status | null | undefined): StatsRow[] | null {
  const stream = status?.stream;
  if (!status || !stream) return null;
  const rows: StatsRow[] = [
    { label: "Соединение", value: connLabel(status.connection_state) },
    {
      label: "Кодировщик",
      value: `${stream.encoder} — ${stream.hardware_encoder ? "аппаратный" : "программный"}`,
    },
    { label: "Кадров в секунду", value: `${num(stream.fps, 1)} (всего ${stream.frames_encoded})` },
    { label: "Битрейт", value: fmtKbps(stream.bitrate_kbps) },
    {
      label: "Нагрузка на процессор",
      value: `${fmtPct(stream.process_cpu_pct_total)} всего · ${fmtPct(stream.process_cpu_pct)} одного ядра`,
    },
    { label: "Время в эфире", value: fmtUptime(stream.uptime_secs) },
  ];
  const tv = status.tv_stats;
  if (tv) {
    let text =
      `${num(tv.fps, 0)} кадров/с · ${fmtKbps(tv.bitrateKbps)} · потери ${fmtPct(tv.lossPct, 2)}` +
      ` · отклик сети ${num(tv.rttMs, 0)} мс`;
    if (tv.e2eMs !== undefined && tv.e2eMs !== null) text += ` · задержка ${num(tv.e2eMs, 0)} мс`;
    rows.push({ label: "Телевизор", value: text });
  }
  const hello = status.receiver;
  if (hello) {
    rows.push({ label: "Приёмник", value: `${hello.platform} ${hello.osVersion} ${hello.deviceName ?? ""}` });
  }
  if (status.tls_fingerprint) {
    rows.push({
      label: "Отпечаток TLS",
      value: (
        <code className="mono" title={status.tls_fingerprint}>
          {shortFingerprint(status.tls_fingerprint)}
        </code>
      ),
    });
  }
  return rows;
}

interface LgRemoteProps {
  /** The session's TV; the remote shows only while it is connected. */
  tv: TvStatus | null | undefined;
  onLog: (line: string) => void;
}

/** The on-screen remote of the connected LG TV: the buttons its capabilities admit. */
function LgRemote({ tv, onLog }: LgRemoteProps) {
  const buttons = controlsFor(tv?.connected ? tv.capabilities : null);
  if (buttons.length === 0) return null;
  const press = (button: ControlButton) => {
    api.tvControl(controlPayload(button.cmd, button.args)).catch((failure) => onLog(errorText(failure)));
  };
  return (
    <section className="remote" aria-label="Пульт телевизора">
      <h3 className="set-head">Пульт телевизора</h3>
      <div className="btn-row">
        {buttons.map((b) => (
          <button key={b.label} type="button" className={`button remote-${b.group}`} onClick={() => press(b)}>
            {b.label}
          </button>
        ))}
      </div>
    </section>
  );
}

// Failures of these two are not shown: the session's events tell what happened.
const ignore = () => {};

export function Diagnostics({ status, log, onLog }: DiagnosticsProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const rows = statsRows(status);

  const copy = async () => {
    try {
      if (!navigator.clipboard) throw "буфер обмена недоступен";
      await navigator.clipboard.writeText(log.join("\n"));
    } catch (failure) {
      clearTimeout(timer.current);
      setCopied(false);
      onLog(`журнал не скопирован: ${errorText(failure)}`);
      return;
    }
    clearTimeout(timer.current);
    setCopied(true);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  return (
    <details className="card fold diagnostics">
      <summary className="fold-title">Подробности и журнал</summary>
      <div className="fold-body">
        {rows ? (
          <table className="stats">
            <tbody>
              {rows.map((r) => (
                <tr key={r.label}>
                  <th scope="row">{r.label}</th>
                  <td>{r.value}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : (
          <p className="hint">Статистика появится, когда начнётся трансляция.</p>
        )}
        {status && (
          <div className="btn-row">
            <button type="button" className="button" onClick={() => api.requestKeyframe().catch(ignore)}>
              Обновить картинку на телевизоре
            </button>
            {status.tv?.connected && (
              <button type="button" className="button" onClick={() => api.disconnectTv().catch(ignore)}>
                Отключить пульт LG
              </button>
            )}
          </div>
        )}
        <LgRemote tv={status?.tv} onLog={onLog} />
        <h3 className="set-head">Журнал</h3>
        <pre className="log" role="log">{log.length > 0 ? log.join("\n") : "пока пусто"}</pre>
        <div className="btn-row">
          <button type="button" className="button" disabled={log.length === 0} onClick={() => void copy()}>
            {copied ? "Скопировано" : "Скопировать журнал"}
          </button>
        </div>
      </div>
    </details>
  );
}
