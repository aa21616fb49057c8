import { describe, expect, it } from "vitest";
import {
  connLabel,
  fixed,
  fmtKbps,
  fmtPct,
  fmtUptime,
  shortFingerprint,
  windowLabel,
} from "./format";

describe("fixed", () => {
  it.each([
    // Halves of the decimal value go away from zero, also where the binary value lies below.
    [0.125, 2, "0.13"],
    [1.005, 2, "1.01"],
    [2.675, 2, "2.68"],
    [1.45, 1, "1.5"],
    [0.5, 0, "1"],
    [2.5, 0, "3"],
    [-2.5, 0, "-3"],
    [-1.005, 2, "-1.01"],
    // Below a half stays.
    [1.0049, 2, "1.00"],
    [1.44999, 1, "1.4"],
    // Carries through every digit.
    [999.6, 0, "1000"],
    [9.96, 1, "10.0"],
    [0.0999, 2, "0.10"],
    // Zeros, tiny and huge numbers (exponent notation of toString).
    [0, 1, "0.0"],
    [-0.01, 1, "0.0"],
    [1e-7, 1, "0.0"],
    [5e-7, 6, "0.000001"],
    [1e21, 0, "1000000000000000000000"],
    [1.5e21, 1, "1500000000000000000000.0"],
    [12, 3, "12.000"],
  ])("%s with %i places is %s", (value, places, text) => {
    expect(fixed(value, places)).toBe(text);
  });
});

describe("fmtKbps and fmtPct", () => {
  it.each([
    [undefined, "—"],
    [null, "—"],
    [Number.NaN, "—"],
    [Number.POSITIVE_INFINITY, "—"],
    [0, "0 кбит/с"],
    [640.5, "641 кбит/с"],
    [999.4, "999 кбит/с"],
    [999.6, "1000 кбит/с"],
    [1000, "1.0 Мбит/с"],
    [1150, "1.2 Мбит/с"],
    [1250, "1.3 Мбит/с"],
    [8000, "8.0 Мбит/с"],
    [12500, "12.5 Мбит/с"],
  ])("fmtKbps(%s) is %s", (kbps, text) => {
    expect(fmtKbps(kbps)).toBe(text);
  });

  it.each([
    [undefined, undefined, "—"],
    [Number.NaN, 2, "—"],
    [12.25, undefined, "12.3 %"],
    [0.125, 2, "0.13 %"],
    [3, 0, "3 %"],
    [100, undefined, "100.0 %"],
  ])("fmtPct(%s, %s) is %s", (value, decimals, text) => {
    expect(fmtPct(value, decimals)).toBe(text);
  });
});

describe("fmtUptime", () => {
  it.each([
    [0, "0:00"],
    [7, "0:07"],
    [59.999, "0:59"],
    [60, "1:00"],
    [3599.9, "59:59"],
    [3600, "1:00:00"],
    [3661, "1:01:01"],
    [36000 + 59, "10:00:59"],
    [-5, "0:00"],
    [Number.NaN, "0:00"],
  ])("%s s is %s", (seconds, text) => {
    expect(fmtUptime(seconds)).toBe(text);
  });
});

describe("shortFingerprint", () => {
  const six = "AA:BB:CC:DD:EE:FF";
  it.each([
    [undefined, "—"],
    [null, "—"],
    ["", "—"],
    [six, six],
    [`${six}:11`, "AA:BB…FF:11"],
    [
      "3F:9A:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:01:02:03:04:05:06:07:08:09:0A:0B:0C:D4:E5",
      "3F:9A…D4:E5",
    ],
    ["no-colons", "no-colons"],
  ])("%s is %s", (fingerprint, text) => {
    expect(shortFingerprint(fingerprint)).toBe(text);
  });
});

describe("connLabel", () => {
  it.each([
    ["connected", "подключено"],
    ["connecting", "соединение…"],
    ["failed", "ошибка соединения"],
    ["disconnected", "отключено"],
    ["closed", "закрыто"],
    ["new", "ожидание"],
    ["listening", "listening"],
    ["toString", "toString"],
    [null, "—"],
    [undefined, "—"],
  ])("%s is %s", (state, text) => {
    expect(connLabel(state)).toBe(text);
  });
});

describe("windowLabel", () => {
  const t = (n: number) => "x".repeat(n);
  it.each([
    [{ handle: 1, title: t(60) }, t(60)],
    [{ handle: 1, title: t(61) }, `${t(57)}…`],
    [{ handle: 1, title: t(10), app: "firefox" }, `${t(10)} — firefox`],
    [{ handle: 1, title: t(80), app: "Code" }, `${t(57)}… — Code`],
    [{ handle: 1, title: "Терминал", app: null }, "Терминал"],
    // Counted in UTF-16 units: 30 emoji are 60 units and stay whole.
    [{ handle: 1, title: "😀".repeat(30) }, "😀".repeat(30)],
    // A cut that would split a surrogate pair stops before it.
    [{ handle: 1, title: t(56) + "😀".repeat(3) }, `${t(56)}…`],
  ])("%o is %s", (window, text) => {
    expect(windowLabel(window)).toBe(text);
  });
});
