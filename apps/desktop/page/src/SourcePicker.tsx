// Step 1: what to show (a screen or a window), which sound goes with it, and the playout mode.

import type { AudioApp, AudioSource, DisplayInfo, PlayoutMode, StreamConfig, WindowInfo } from "./api";
import { windowLabel } from "./format";
import { ScreenIcon, WindowIcon } from "./Icons";
import { audioMode, sourceKey, sourceTiles, type AudioMode, type SourceTile } from "./model";
import { Segmented, type Segment } from "./Segmented";

export interface SourcePickerProps {
  stream: StreamConfig;
  displays: DisplayInfo[];
  windows: WindowInfo[];
  audioApps: AudioApp[];
  /** The desktop portal picks the screen or window. */
  portal: boolean;
  disabled: boolean;
  /** Merges into the configuration's stream settings. */
  onChange: (patch: Partial<StreamConfig>) => void;
  onRefreshWindows: () => void;
  onRefreshAudioApps: () => void;
  onForgetChoice: () => void;
}

const NO_APPS = "Сейчас ни одно приложение не играет звук";

function processSound(pid: number): AudioSource {
  return { kind: "process", pid, include_tree: true };
}

function appLabel(app: AudioApp): string {
  return `${app.playing ? "♪ " : ""}${app.name}${app.description ? ` — ${app.description}` : ""}`;
}

export function SourcePicker(props: SourcePickerProps) {
  const { stream, displays, windows, audioApps, portal, disabled, onChange } = props;
  const tiles = sourceTiles(displays, portal);
  const chosen = sourceKey(stream.video);
  const sound = audioMode(stream.audio);

  const chooseTile = (tile: SourceTile) => {
    if (tile.source.kind === "window" && !portal) {
      // The handle comes from the list as it stands; the fresh one arrives later.
      props.onRefreshWindows();
      onChange({ video: { kind: "window", handle: windows[0]?.handle ?? 0 } });
      return;
    }
    onChange({ video: tile.source });
  };

  const chooseSound = (mode: AudioMode) => {
    if (mode === "system" || mode === "none") {
      onChange({ audio: { kind: mode } });
      return;
    }
    props.onRefreshAudioApps();
    const app = audioApps.find((a) => a.playing) ?? audioApps[0];
    if (app) onChange({ audio: processSound(app.pid) });
  };

  const soundSegments: Segment<AudioMode>[] = [
    { value: "system", label: "Весь звук компьютера" },
    {
      value: "app",
      label: "Одно приложение",
      disabled: audioApps.length === 0,
      title: audioApps.length === 0 ? NO_APPS : undefined,
    },
    { value: "none", label: "Без звука" },
  ];
  const playoutSegments: Segment<PlayoutMode>[] = [
    { value: "work", label: "Работа — без задержки" },
    { value: "cinema", label: "Кино — плавно, задержка 1,5 с" },
  ];

  return (
    <fieldset className="block" disabled={disabled}>
      <div className="tiles" role="radiogroup" aria-label="Что показывать">
        {tiles.map((tile) => (
          <button
            key={tile.key}
            type="button"
            role="radio"
            aria-checked={tile.key === chosen}
            className="tile"
            onClick={() => chooseTile(tile)}
          >
            {tile.icon === "screen" ? <ScreenIcon /> : <WindowIcon />}
            <strong>{tile.title}</strong>
            <small>{tile.subtitle}</small>
          </button>
        ))}
      </div>

      {stream.video.kind === "test" && (
        <p className="hint">Выбрана тестовая картинка (см. «Настройки»). Нажмите плитку, чтобы показывать экран.</p>
      )}

      {portal && (
        <p className="hint">
          Какой именно экран или окно показывать, спросит система при запуске. Ответ запоминается.{" "}
          <button type="button" className="link" onClick={props.onForgetChoice}>
            Спросить заново
          </button>
        </p>
      )}

      {stream.video.kind === "window" && !portal && (
        <WindowList windows={windows} handle={stream.video.handle} onChange={onChange} onRefresh={props.onRefreshWindows} />
      )}

      <div className="line">
        <span className="label">Звук</span>
        <Segmented name="Звук" segments={soundSegments} value={sound} onChange={chooseSound} />
      </div>

      {stream.audio.kind === "process" && (
        <AppList apps={audioApps} pid={stream.audio.pid} onChange={onChange} onRefresh={props.onRefreshAudioApps} />
      )}

      {sound === "other" && <p className="hint">Источник звука задан в «Настройках».</p>}

      <div className="line">
        <span className="label">Режим</span>
        <Segmented
          name="Режим показа"
          segments={playoutSegments}
          value={stream.playout ?? "work"}
          onChange={(playout) => onChange({ playout })}
        />
      </div>
    </fieldset>
  );
}

interface WindowListProps {
  windows: WindowInfo[];
  handle: number;
  onChange: (patch: Partial<StreamConfig>) => void;
  onRefresh: () => void;
}

function WindowList({ windows, handle, onChange, onRefresh }: WindowListProps) {
  return (
    <>
      {windows.length === 0 ? (
        <p className="hint">Открытых окон не найдено.</p>
      ) : (
        <div className="windows" role="radiogroup" aria-label="Окно">
          {windows.map((w) => (
            <label key={w.handle}>
              <input
                type="radio"
                name="window"
                checked={w.handle === handle}
                onChange={() => onChange({ video: { kind: "window", handle: w.handle } })}
              />
              {windowLabel(w)}
            </label>
          ))}
        </div>
      )}
      <p className="hint">
        <button type="button" className="link" onClick={onRefresh}>
          Обновить список окон
        </button>
      </p>
    </>
  );
}

interface AppListProps {
  apps: AudioApp[];
  pid: number;
  onChange: (patch: Partial<StreamConfig>) => void;
  onRefresh: () => void;
}

function AppList({ apps, pid, onChange, onRefresh }: AppListProps) {
  const listed = apps.some((a) => a.pid === pid);
  return (
    <div className="line">
      <span className="label">Приложение</span>
      <select
        className="field"
        aria-label="Приложение"
        value={pid}
        onFocus={onRefresh}
        onChange={(e) => onChange({ audio: processSound(Number(e.target.value)) })}
      >
        {!listed && <option value={pid}>приложение закрыто (pid {pid})</option>}
        {apps.map((a) => (
          <option key={a.pid} value={a.pid}>
            {appLabel(a)}
          </option>
        ))}
      </select>
    </div>
  );
}
