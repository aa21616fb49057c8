// Step 2: where to show it: the receivers and LG TVs the search found, an LG TV typed by address,
// or another device that connects by address and code; the PIN and pairing details of the chosen one.

import { useId, useState, type KeyboardEvent } from "react";
import type { Status, TvDevice } from "./api";
import { isValidPin, pcAddresses, targetKey, targetSubtitle, targetTitle, type Target } from "./model";
import { isValidHost } from "./tv";

export interface TargetPickerProps {
  /** `targetList(receivers, tvs)`. */
  targets: Target[];
  target: Target;
  searching: boolean;
  /** A cast is running (phase "running"). */
  running: boolean;
  status: Status | null;
  pin: string;
  inviting: boolean;
  invited: boolean;
  inviteError: string | null;
  onSelect: (target: Target) => void;
  onPin: (pin: string) => void;
  onSearch: () => void;
  onInvite: () => void;
}

const PIN_LENGTH = 8;

/** The LG TV that a typed address names: "host" or "host:port". */
export function typedTv(text: string): TvDevice {
  const id = text.trim();
  const colon = id.indexOf(":");
  const device: TvDevice = { id, host: colon < 0 ? id : id.slice(0, colon), paired: false };
  if (colon >= 0) device.port = Number(id.slice(colon + 1));
  return device;
}

export function TargetPicker(props: TargetPickerProps) {
  const { targets, target, searching, running } = props;
  const chosenKey = targetKey(target);
  // A chosen device that the last search did not find stays visible, first.
  const shown = targets.some((t) => targetKey(t) === chosenKey) ? targets : [target, ...targets];
  const found = shown.filter((t) => t.kind !== "manual").length;

  let hint: string;
  if (searching) hint = "Ищем телевизоры в сети…";
  else if (found === 0) hint = "Телевизоров не найдено. Откройте приложение Lumora на телевизоре — он появится в списке.";
  else hint = "Android TV виден в списке, пока на нём открыто приложение Lumora.";

  return (
    <>
      <div className="targets" role="radiogroup" aria-label="Куда транслировать">
        {shown.map((t) => {
          const key = targetKey(t);
          const chosen = key === chosenKey;
          return (
            <div key={key} className={chosen ? "target chosen" : "target"}>
              <label>
                <input
                  type="radio"
                  name="target"
                  checked={chosen}
                  disabled={running}
                  onChange={() => props.onSelect(t)}
                />
                <span>
                  <span className="title">{targetTitle(t)}</span>
                  <span className="subtitle">{targetSubtitle(t)}</span>
                </span>
              </label>
              {chosen && <TargetDetail {...props} />}
            </div>
          );
        })}
      </div>
      <p className="hint search">
        {hint}{" "}
        <button type="button" className="link" disabled={searching || running} onClick={props.onSearch}>
          Искать снова
        </button>
      </p>
    </>
  );
}

function TargetDetail(props: TargetPickerProps) {
  const { target, running, status } = props;
  // A receiver is being served. An es-stream whose receiver has left goes on listening for the
  // next one, which needs the address and code again.
  const connected =
    status?.streaming === true && (status.connection_state !== "listening" || status.receiver != null);
  if (target.kind === "receiver") {
    if (connected) return null;
    if (props.invited) return <p className="hint target-detail">Телевизор принял код и подключается…</p>;
    return <PinEntry {...props} />;
  }
  if (target.kind === "lg") {
    if (!running || connected) return null;
    return <p className="hint target-detail">Если телевизор спрашивает разрешение — подтвердите его пультом.</p>;
  }
  if (!running) return <TypedTv onSelect={props.onSelect} />;
  if (!status || connected) return null;
  return <Pairing status={status} />;
}

function PinEntry({ running, pin, inviting, inviteError, onPin, onInvite }: TargetPickerProps) {
  const valid = isValidPin(pin);
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && running && valid && !inviting) onInvite();
  };
  return (
    <div className="target-detail">
      <label className="line">
        <span>Код с экрана телевизора</span>
        <input
          className="field pin"
          inputMode="numeric"
          autoComplete="off"
          placeholder="000000"
          value={pin}
          onChange={(e) => onPin(e.target.value.replace(/[^0-9]/g, "").slice(0, PIN_LENGTH))}
          onKeyDown={onKeyDown}
        />
      </label>
      {running && (
        <p>
          <button type="button" className="button" disabled={!valid || inviting} onClick={onInvite}>
            {inviting ? "Отправка…" : "Отправить код ещё раз"}
          </button>
        </p>
      )}
      {inviteError && (
        <div className="alert" role="alert">
          {inviteError}
        </div>
      )}
    </div>
  );
}

function TypedTv({ onSelect }: { onSelect: (target: Target) => void }) {
  const [lgHost, setLgHost] = useState("");
  const id = useId();
  return (
    <div className="target-detail">
      <p className="hint">После запуска здесь появятся адрес и код: их вводят в приложении Lumora на телевизоре.</p>
      <div className="line">
        <label htmlFor={id}>Телевизор LG по адресу</label>
        <input
          id={id}
          className="field"
          placeholder="192.168.1.50"
          value={lgHost}
          onChange={(e) => setLgHost(e.target.value)}
        />
        <button
          type="button"
          className="button"
          disabled={!isValidHost(lgHost)}
          onClick={() => onSelect({ kind: "lg", device: typedTv(lgHost) })}
        >
          Выбрать
        </button>
      </div>
    </div>
  );
}

function Pairing({ status }: { status: Status }) {
  const addresses = pcAddresses(status);
  return (
    <div className="target-detail">
      <p>На телевизоре откройте Lumora и введите:</p>
      <dl className="pairing">
        <dt className="muted">адрес</dt>
        <dd>{addresses.length > 0 ? addresses.join(" или ") : "—"}</dd>
        <dt className="muted">код</dt>
        <dd className="code">{status.pair_code || status.room || "······"}</dd>
      </dl>
      {status.receiver_urls.length > 0 && (
        <p className="hint">
          Или откройте в браузере:{" "}
          {status.receiver_urls.map((url, i) => (
            <span key={i}>
              {i > 0 && " "}
              <span className="mono">{url}</span>
            </span>
          ))}
        </p>
      )}
      {status.tls_fingerprint && (
        <p className="hint">
          Приёмник Android TV так подключить нельзя — выберите его из списка (ему нужен сигналинг без TLS, см.
          «Настройки»).
        </p>
      )}
    </div>
  );
}
