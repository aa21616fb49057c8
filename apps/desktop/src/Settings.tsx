// The settings fold below the start row. Stands in until the full settings land: the props are
// the ones the root component passes.

import type { AudioDevice, EnvironmentInfo, SessionConfig, StreamConfig } from "./api";

export interface SettingsProps {
  config: SessionConfig;
  env: EnvironmentInfo | null;
  audioDevices: AudioDevice[];
  /** True in every phase but "idle". */
  disabled: boolean;
  /** Merges into the configuration's stream settings. */
  onStream: (patch: Partial<StreamConfig>) => void;
  /** Replaces the configuration by a function of the current one. */
  onConfig: (update: (config: SessionConfig) => SessionConfig) => void;
  /** Appends a line to the event log. */
  onLog: (text: string) => void;
}

export function Settings(_props: SettingsProps) {
  return (
    <details className="card fold">
      <summary>Настройки</summary>
    </details>
  );
}
