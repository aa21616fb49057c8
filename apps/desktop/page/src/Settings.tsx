// The folded block of seldom-needed settings: quality, encoder, cursor, hiding this program's
// window, sound device, connection mode and test aids. It edits the root component's
// configuration through its callbacks; the only value of its own is whether the window is hidden.

import { useState } from "react";
import { api, type AudioDevice, type AudioSource, type EnvironmentInfo, type Mode } from "./api";
import type { SessionConfig, StreamConfig } from "./api";
import { Segmented, type Segment } from "./Segmented";
import { BITRATE_CHOICES, FPS_CHOICES, RESOLUTIONS, resolutionIndex } from "./model";

export interface SettingsProps {
  config: SessionConfig;
  env: EnvironmentInfo | null | undefined;
  audioDevices: AudioDevice[];
  /** True in every phase but "idle": the block is drawn faded and takes no input. */
  disabled: boolean;
  /** Merges a part of the stream settings into the configuration. */
  onStream: (patch: Partial<StreamConfig>) => void;
  /** Replaces the configuration by a function of the current one. */
  onConfig: (update: (current: SessionConfig) => SessionConfig) => void;
  onLog: (line: string) => void;
}

/** The fixed choices, with `current` added in ascending order when it is not one of them. */
function withCurrent(choices: readonly number[], current: number): number[] {
  if (choices.includes(current)) return [...choices];
  return [...choices, current].sort((a, b) => a - b);
}

/** A bitrate choice in kbit/s as megabits in their shortest decimal form: "12.5 Мбит/с". */
function bitrateChoiceLabel(kbps: number): string {
  return `${kbps / 1000} Мбит/с`;
}

/** The sound-device selection value: "device:{id}", "test", or empty for every other source. */
function audioSelection(audio: AudioSource): string {
  if (audio.kind === "device") return `device:${audio.id}`;
  return audio.kind === "test" ? "test" : "";
}

/** The sound source that a sound-device selection value sets; the empty value is "system". */
function audioForSelection(value: string): AudioSource {
  if (value === "test") return { kind: "test" };
  if (value.startsWith("device:")) return { kind: "device", id: value.slice("device:".length) };
  return { kind: "system" };
}

/** The "lan" mode that the native side starts from, if its default is one. */
function lanDefaults(env: EnvironmentInfo | null | undefined): Mode | null {
  const mode = env?.default_config.mode;
  return mode?.mode === "lan" ? mode : null;
}

const CONNECTION_SEGMENTS: readonly Segment<Mode["mode"]>[] = [
  { value: "lan", label: "Домашняя сеть" },
  { value: "server", label: "Через свой сервер" },
];

const NOT_HIDDEN = "эта ОС не умеет скрывать окно программы из трансляции";

function trimmedOrNull(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

interface NumberChoiceProps {
  label: string;
  value: number;
  choices: readonly number[];
  text: (value: number) => string;
  onChange: (value: number) => void;
}

// A list of fixed numbers that also offers the current value when it is not one of them.
function NumberChoice({ label, value, choices, text, onChange }: NumberChoiceProps) {
  return (
    <label className="set-field">
      <span>{label}</span>
      <select className="field" value={value} onChange={(e) => onChange(Number(e.target.value))}>
        {withCurrent(choices, value).map((n) => (
          <option key={n} value={n}>
            {text(n)}
          </option>
        ))}
      </select>
    </label>
  );
}

interface TextFieldProps {
  label: string;
  placeholder?: string;
  value: string;
  onChange: (text: string) => void;
}

function TextField({ label, placeholder, value, onChange }: TextFieldProps) {
  return (
    <label className="set-field">
      <span>{label}</span>
      <input
        className="field"
        type="text"
        placeholder={placeholder}
        spellCheck={false}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
    </label>
  );
}

interface CheckProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  children: string;
}

function Check({ checked, onChange, children }: CheckProps) {
  return (
    <label className="check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {children}
    </label>
  );
}

export function Settings({ config, env, audioDevices, disabled, onStream, onConfig, onLog }: SettingsProps) {
  const [hidden, setHidden] = useState(false);
  const stream = config.stream;
  const mode = config.mode;
  const encoders = env?.media.encoders ?? [];
  const encoderValue = encoders.some((e) => e.name === stream.encoder) ? (stream.encoder ?? "") : "";
  const deviceValues = new Set(["", "test", ...audioDevices.map((d) => `device:${d.id}`)]);
  const selection = audioSelection(stream.audio);
  const soundValue = deviceValues.has(selection) ? selection : "";

  const exclude = async (checked: boolean) => {
    // A failure counts as "not possible".
    let answer = false;
    try {
      answer = (await api.excludeSelfFromCapture(checked)) === true;
    } catch {}
    setHidden(checked && answer);
    if (checked && !answer) onLog(NOT_HIDDEN);
  };

  // "Домашняя сеть" restores the native defaults, dropping earlier changes; without them nothing
  // happens. "Через свой сервер" keeps what was typed while the server mode is already chosen.
  const chooseLan = () => {
    const lan = lanDefaults(env);
    if (lan) onConfig((c) => ({ ...c, mode: { ...lan } }));
  };
  const chooseServer = () =>
    onConfig((c) =>
      c.mode.mode === "server" ? c : { ...c, mode: { mode: "server", url: "", fingerprint_sha256: null, room: null } },
    );
  const setServer = (patch: Partial<Extract<Mode, { mode: "server" }>>) =>
    onConfig((c) => (c.mode.mode === "server" ? { ...c, mode: { ...c.mode, ...patch } } : c));

  return (
    <details className="card fold settings">
      <summary className="fold-title">Настройки</summary>
      <fieldset className="block fold-body" disabled={disabled}>
        <h3 className="set-head">Качество</h3>
        <div className="set-row">
          <label className="set-field">
            <span>Разрешение</span>
            <select
              className="field"
              value={resolutionIndex(stream)}
              onChange={(e) => {
                const row = RESOLUTIONS[Number(e.target.value)];
                onStream({ width: row.width, height: row.height });
              }}
            >
              {RESOLUTIONS.map((r, i) => (
                <option key={r.label} value={i}>
                  {r.label}
                </option>
              ))}
            </select>
          </label>
          <NumberChoice
            label="Кадров в секунду"
            value={stream.fps}
            choices={FPS_CHOICES}
            text={String}
            onChange={(fps) => onStream({ fps })}
          />
          <NumberChoice
            label="Битрейт, не выше"
            value={stream.bitrate_kbps}
            choices={BITRATE_CHOICES}
            text={bitrateChoiceLabel}
            onChange={(bitrate_kbps) => onStream({ bitrate_kbps })}
          />
        </div>
        <p className="hint">
          Если телевизор показывает рывками, попробуйте 50 кадров/с: у многих телевизоров экран работает на 50 Гц.
        </p>
        <label className="set-field">
          <span>Кодировщик</span>
          <select
            className="field"
            value={encoderValue}
            onChange={(e) => onStream({ encoder: e.target.value === "" ? null : e.target.value })}
          >
            <option value="">выбрать автоматически</option>
            {encoders.map((e) => (
              <option key={e.name} value={e.name}>
                {`${e.name} — ${e.hardware ? "аппаратный" : "программный"}`}
              </option>
            ))}
          </select>
        </label>

        <h3 className="set-head">Картинка и звук</h3>
        <Check checked={stream.show_cursor} onChange={(on) => onStream({ show_cursor: on })}>
          показывать курсор мыши
        </Check>
        <Check checked={hidden} onChange={(on) => void exclude(on)}>
          не показывать окно этой программы в трансляции
        </Check>
        <label className="set-field">
          <span>Звук с устройства</span>
          <select
            className="field"
            value={soundValue}
            onChange={(e) => onStream({ audio: audioForSelection(e.target.value) })}
          >
            <option value="">как выбрано на главном экране</option>
            {audioDevices.map((d) => (
              <option key={d.id} value={`device:${d.id}`}>
                {`${d.name} (${d.is_loopback ? "вывод" : "микрофон"})`}
              </option>
            ))}
            <option value="test">тестовый тон</option>
          </select>
        </label>

        <h3 className="set-head">Подключение</h3>
        <Segmented
          name="Способ подключения"
          segments={CONNECTION_SEGMENTS}
          value={mode.mode}
          onChange={(choice) => (choice === "lan" ? chooseLan() : chooseServer())}
        />
        {mode.mode === "lan" && (
          <Check
            checked={mode.tls}
            onChange={(tls) => onConfig((c) => (c.mode.mode === "lan" ? { ...c, mode: { ...c.mode, tls } } : c))}
          >
            шифровать служебный канал (TLS). Для Android TV отключается автоматически; видео и звук шифруются всегда
          </Check>
        )}
        {mode.mode === "server" && (
          <div className="set-server">
            <TextField
              label="Адрес сервера"
              placeholder="wss://signal.example.org/ws"
              value={mode.url}
              onChange={(text) => setServer({ url: text.trim() })}
            />
            <TextField
              label="Отпечаток сертификата (если он самоподписанный)"
              placeholder="AA:BB:…"
              value={mode.fingerprint_sha256 ?? ""}
              onChange={(text) => setServer({ fingerprint_sha256: trimmedOrNull(text) })}
            />
            <TextField
              label="Комната (пусто — сервер выдаст сам)"
              value={mode.room ?? ""}
              onChange={(text) => setServer({ room: trimmedOrNull(text) })}
            />
          </div>
        )}

        <h3 className="set-head">Проверка</h3>
        <Check
          checked={stream.video.kind === "test"}
          onChange={(on) => onStream({ video: on ? { kind: "test" } : { kind: "screen", display: 0 } })}
        >
          тестовая картинка вместо экрана
        </Check>
        <Check checked={stream.timecode_overlay} onChange={(on) => onStream({ timecode_overlay: on })}>
          таймкод в кадре (для замера задержки)
        </Check>
      </fieldset>
    </details>
  );
}
