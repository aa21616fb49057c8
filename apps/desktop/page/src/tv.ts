// The LG remote: its buttons filtered by what the connected TV accepts, the control messages they
// send, and the check of a TV address typed by hand.

import type { ControlCmd, ControlPayload, JsonValue } from "@lumora/protocol";
import type { TvCapabilities } from "./api";

export interface ControlButton {
  label: string;
  cmd: ControlCmd;
  args?: { [key: string]: JsonValue };
  group: "volume" | "power" | "nav";
}

const REMOTE: readonly (ControlButton & { needs: keyof TvCapabilities })[] = [
  { label: "Тише", cmd: "volume-down", group: "volume", needs: "volume" },
  { label: "Громче", cmd: "volume-up", group: "volume", needs: "volume" },
  { label: "Без звука", cmd: "mute", group: "volume", needs: "mute" },
  { label: "Со звуком", cmd: "unmute", group: "volume", needs: "mute" },
  { label: "Выключить ТВ", cmd: "standby", group: "power", needs: "standby" },
  { label: "\u25B2", cmd: "key", args: { keyCode: "UP" }, group: "nav", needs: "key" },
  { label: "\u25BC", cmd: "key", args: { keyCode: "DOWN" }, group: "nav", needs: "key" },
  { label: "\u25C0", cmd: "key", args: { keyCode: "LEFT" }, group: "nav", needs: "key" },
  { label: "\u25B6", cmd: "key", args: { keyCode: "RIGHT" }, group: "nav", needs: "key" },
  { label: "OK", cmd: "key", args: { keyCode: "ENTER" }, group: "nav", needs: "key" },
  { label: "Назад", cmd: "key", args: { keyCode: "BACK" }, group: "nav", needs: "key" },
];

/** The remote's buttons, in table order, that the TV's capabilities admit; none without them. */
export function controlsFor(capabilities: TvCapabilities | null | undefined): ControlButton[] {
  if (!capabilities) return [];
  return REMOTE.filter((b) => capabilities[b.needs] === true).map(({ needs: _needs, args, ...button }) =>
    args ? { ...button, args: { ...args } } : button,
  );
}

// The platform's generator where the page has one; otherwise an ordinary random source is enough,
// as the id only pairs an acknowledgement with its request.
function requestId(): string {
  const generator = globalThis.crypto;
  if (typeof generator?.randomUUID === "function") return generator.randomUUID().toLowerCase();
  return "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".replace(/[xy]/g, (c) => {
    const r = Math.floor(Math.random() * 16);
    return (c === "x" ? r : 8 + (r % 4)).toString(16);
  });
}

/** A control message with a fresh request id; `args` only when given. */
export function controlPayload(cmd: ControlCmd, args?: JsonValue): ControlPayload {
  const payload: ControlPayload = { cmd, requestId: requestId() };
  if (args !== undefined && args !== null) payload.args = args;
  return payload;
}

/** A TV address typed by hand: a name or IPv4 address, optionally ":" and a port up to 65535. */
export function isValidHost(text: string): boolean {
  const trimmed = text.trim();
  if (trimmed === "") return false;
  const parts = trimmed.split(":");
  if (parts.length > 2) return false;
  if (parts.length === 2 && !(/^[0-9]{1,5}$/.test(parts[1]) && Number(parts[1]) <= 65535)) return false;
  return /^[A-Za-z0-9._-]+$/.test(parts[0]);
}
