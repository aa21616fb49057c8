// The diagnostics fold: statistics, session actions, the LG remote and the event log. Stands in
// until the full diagnostics land: the props are the ones the root component passes.

import type { Status } from "./api";

export interface DiagnosticsProps {
  /** The last snapshot, or null without a session. */
  status: Status | null;
  log: string[];
  /** Appends a line to the event log. */
  onLog: (text: string) => void;
}

export function Diagnostics({ log }: DiagnosticsProps) {
  return (
    <details className="card fold">
      <summary>Подробности и журнал</summary>
      <pre className="log" role="log">{log.length > 0 ? log.join("\n") : "пока пусто"}</pre>
    </details>
  );
}
