// Pure formatters of numbers, states and labels. Numbers use a full stop as the decimal separator;
// an absent value shows as "—".

import type { WindowInfo } from "./api";

/** What the page shows for a value it does not have. */
export const NONE = "—";

/**
 * `value` with exactly `places` decimals, rounded half away from zero on its decimal value: the
 * shortest decimal text that reads back as the number is rounded, not the binary value, so 1.005
 * gives "1.01" where toFixed gives "1.00". `value` must be finite.
 */
export function fixed(value: number, places: number): string {
  const [mantissa, exponent = "0"] = Math.abs(value).toString().split("e");
  const [whole, fraction = ""] = mantissa.split(".");
  let digits = whole + fraction;
  // Position of the decimal point within `digits`.
  let point = whole.length + Number(exponent);
  if (point < 0) {
    digits = "0".repeat(-point) + digits;
    point = 0;
  }
  const keep = point + places;
  let kept = digits.slice(0, keep).padEnd(keep, "0");
  if ((digits[keep] ?? "0") >= "5") kept = increment(kept);
  const intPart = kept.slice(0, kept.length - places).replace(/^0+(?=\d)/, "") || "0";
  const fracPart = places > 0 ? "." + kept.slice(kept.length - places) : "";
  const text = intPart + fracPart;
  return value < 0 && /[1-9]/.test(text) ? "-" + text : text;
}

// Adds one to a string of decimal digits, growing it on a carry out of the first digit.
function increment(digits: string): string {
  const out = digits.split("");
  for (let i = out.length - 1; i >= 0; i--) {
    if (out[i] !== "9") {
      out[i] = String(Number(out[i]) + 1);
      return out.join("");
    }
    out[i] = "0";
  }
  return "1" + out.join("");
}

function present(value: number | null | undefined): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** A bitrate in kbit/s: "8.0 Мбит/с" from 1000 up, else "640 кбит/с". */
export function fmtKbps(kbps: number | null | undefined): string {
  if (!present(kbps)) return NONE;
  return kbps >= 1000 ? `${fixed(kbps / 1000, 1)} Мбит/с` : `${fixed(kbps, 0)} кбит/с`;
}

/** A percentage with `decimals` places: "12.5 %". */
export function fmtPct(value: number | null | undefined, decimals = 1): string {
  return present(value) ? `${fixed(value, decimals)} %` : NONE;
}

/** Whole seconds as "m:ss", or "h:mm:ss" from one hour up (7 gives "0:07", 3600 "1:00:00"). */
export function fmtUptime(seconds: number): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/** A colon-separated fingerprint of more than six parts as "AA:BB…YY:ZZ"; shorter ones whole. */
export function shortFingerprint(fingerprint: string | null | undefined): string {
  if (!fingerprint) return NONE;
  const parts = fingerprint.split(":");
  if (parts.length <= 6) return fingerprint;
  return `${parts.slice(0, 2).join(":")}…${parts.slice(-2).join(":")}`;
}

const CONNECTION_LABELS: Record<string, string> = {
  connected: "подключено",
  connecting: "соединение…",
  failed: "ошибка соединения",
  disconnected: "отключено",
  closed: "закрыто",
  new: "ожидание",
};

/** A media connection state in Russian; states without a label are shown unchanged. */
export function connLabel(state: string | null | undefined): string {
  if (state === null || state === undefined) return NONE;
  return Object.hasOwn(CONNECTION_LABELS, state) ? CONNECTION_LABELS[state] : state;
}

const TITLE_MAX = 60;
const TITLE_CUT = 57;

/** A window's title, cut to 57 characters and "…" beyond 60, then " — " and its application. */
export function windowLabel(window: WindowInfo): string {
  let title = window.title;
  if (title.length > TITLE_MAX) {
    // Never cut a surrogate pair in two.
    const high = title.charCodeAt(TITLE_CUT - 1);
    const cut = high >= 0xd800 && high <= 0xdbff ? TITLE_CUT - 1 : TITLE_CUT;
    title = title.slice(0, cut) + "…";
  }
  return window.app ? `${title} — ${window.app}` : title;
}
