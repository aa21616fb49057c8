// The page follows the session, not the order in which the native side's answers and events
// arrive: both carry the session's id, and what belongs to an ended session is dropped.

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Status } from "../../src/api";
import { defaultScript, stats, status } from "./fixtures";
import { PageLab, banner, enabled, eventually, expectLogged, pill, startButton, stopButton, text } from "./harness";
import { gate, type Gate } from "./shell";

const lab = new PageLab(defaultScript);
beforeAll(() => lab.start());
afterAll(() => lab.stop());
afterEach(() => lab.checkClean());

const HELLO = { platform: "webos", osVersion: "6.0", appVersion: "1.2.0", deviceName: "Гостиная", capabilities: {} } as unknown as Status["receiver"];
const REFUSED = "signaling connect wss://relay.example:8443/ws: Connection refused";

const pairing = (page: Page) => page.locator(".pairing");
const statsLine = (page: Page) => page.locator(".start-row .muted");
const statsTable = (page: Page) => page.locator(".stats");

/** A `session_status` whose every call waits for a gate of its own, opened by the test. */
function heldReads() {
  const gates: Gate<Status | null>[] = [];
  return {
    gates,
    handler: () => {
      const g = gate<Status | null>();
      gates.push(g);
      return g.promise;
    },
  };
}

/** The state a page shows once no session runs. */
async function expectIdle(page: Page) {
  await eventually(() => text(pill(page)), "Трансляция не идёт");
  expect(await enabled(startButton(page))).toEqual([true]);
  expect(await stopButton(page).count()).toBe(0);
  expect(await pairing(page).count()).toBe(0);
  expect(await statsLine(page).count()).toBe(0);
}

describe("a session that fails at once", () => {
  for (const order of ["the start's answer first", "its events first"] as const) {
    it(`ends idle with its error shown when ${order}`, async () => {
      const started = gate<Status>();
      const { page, shell } = await lab.open({ script: { start_session: () => started.promise } });
      await eventually(() => enabled(startButton(page)), [true]);
      await startButton(page).click();
      await shell.waitForCall("start_session");
      const failed = async () => {
        await shell.emit({ event: "error", message: REFUSED, session_id: 7 });
        await shell.emit({ event: "stopped", session_id: 7 });
      };
      if (order === "its events first") {
        await failed();
        await expectLogged(page, "сессия завершена");
        started.open(status({ session_id: 7, ws_urls: ["wss://relay.example:8443/ws"], receiver_urls: [] }));
      } else {
        started.open(status({ session_id: 7, ws_urls: ["wss://relay.example:8443/ws"], receiver_urls: [] }));
        await eventually(() => enabled(stopButton(page)), [true]);
        await failed();
      }
      await expectIdle(page);
      expect(await text(banner(page))).toBe(REFUSED);
      // Nothing reads the state of the session that is gone.
      await new Promise((resolve) => setTimeout(resolve, 200));
      expect(shell.callsOf("session_status")).toHaveLength(order === "its events first" ? 1 : 2);
    });
  }

  it("drops the banner of a session the user stops", async () => {
    const { page, shell } = await lab.open({ script: { start_session: () => status({ session_id: 3 }) } });
    await startButton(page).click();
    await eventually(() => enabled(stopButton(page)), [true]);
    await shell.emit({ event: "error", message: "приёмник webos: H.264 обязателен (NFR-070)", session_id: 3 });
    await eventually(() => banner(page).count(), 1);
    await stopButton(page).click();
    await expectIdle(page);
    expect(await banner(page).count()).toBe(0);
  });
});

describe("a status read that answers late", () => {
  const live = (id: number): Status =>
    status({ session_id: id, receiver: HELLO, streaming: true, connection_state: "connected", stream: stats() });

  for (const after of ["its session's end", "the next session's start"] as const) {
    it(`is dropped when it answers after ${after}`, async () => {
      const reads = heldReads();
      let next = 11;
      const { page, shell } = await lab.open({
        script: { start_session: () => status({ session_id: next++ }), session_status: reads.handler },
      });
      await page.getByText("Подробности и журнал", { exact: true }).click();
      await shell.waitForCall("session_status");
      reads.gates[0].open(null); // the start-up read: no session yet
      await eventually(() => enabled(startButton(page)), [true]);
      await startButton(page).click();
      await eventually(() => enabled(stopButton(page)), [true]);

      // The read that the connection makes is still out when the session ends.
      await shell.emit({ event: "connection-state", state: "connected", session_id: 11 });
      await shell.waitForCall("session_status", 2);
      await shell.emit({ event: "stopped", session_id: 11 });
      await eventually(() => text(pill(page)), "Трансляция не идёт");
      if (after === "the next session's start") {
        await startButton(page).click();
        await eventually(() => text(pill(page)), "Ждём телевизор…");
      }
      reads.gates[1].open(live(11));
      await new Promise((resolve) => setTimeout(resolve, 300));

      if (after === "its session's end") {
        await expectIdle(page);
      } else {
        expect(await text(pill(page))).toBe("Ждём телевизор…");
        expect(await statsLine(page).count()).toBe(0);
        // The new session's own reads are shown.
        await shell.emit({ event: "connection-state", state: "connected", session_id: 12 });
        await shell.waitForCall("session_status", 3);
        reads.gates[2].open(live(12));
        await eventually(() => text(pill(page)), "● Идёт трансляция на Гостиная");
        await stopButton(page).click();
        await expectIdle(page);
      }
      expect(await statsTable(page).count()).toBe(0);
      expect(await page.getByText("Статистика появится, когда начнётся трансляция.").count()).toBe(1);
    });
  }

  it("ignores the late events of an ended session", async () => {
    let next = 21;
    let snapshot: Status | null = null;
    const { page, shell } = await lab.open({
      script: {
        start_session: () => (snapshot = status({ session_id: next++ })),
        session_status: () => snapshot,
      },
    });
    await startButton(page).click();
    await eventually(() => enabled(stopButton(page)), [true]);
    await stopButton(page).click();
    await expectIdle(page);
    await startButton(page).click();
    await eventually(() => enabled(stopButton(page)), [true]);
    // The first session's last words come after the second has started.
    await shell.emit({ event: "error", message: "старое", session_id: 21 });
    await shell.emit({ event: "stopped", session_id: 21 });
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(await enabled(stopButton(page))).toEqual([true]);
    expect(await banner(page).count()).toBe(0);
    expect(await text(pill(page))).toBe("Ждём телевизор…");
  });
});

describe("a chatty receiver", () => {
  it("keeps at most one status read in flight and reads once more after it", async () => {
    const reads = heldReads();
    const { page, shell } = await lab.open({
      script: { start_session: () => status({ session_id: 5 }), session_status: reads.handler },
    });
    await shell.waitForCall("session_status");
    reads.gates[0].open(null);
    await eventually(() => enabled(startButton(page)), [true]);
    await startButton(page).click();
    await eventually(() => enabled(stopButton(page)), [true]);

    await page.evaluate(() => {
      for (let i = 0; i < 500; i++) {
        const detail = { event: "tv-stats", session_id: 5, stats: { fps: i } };
        window.dispatchEvent(new CustomEvent("session-event", { detail }));
      }
    });
    await shell.waitForCall("session_status", 2);
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(shell.callsOf("session_status")).toHaveLength(2);

    reads.gates[1].open(status({ session_id: 5 }));
    await shell.waitForCall("session_status", 3);
    reads.gates[2].open(status({ session_id: 5, receiver: HELLO, streaming: true, connection_state: "connected", stream: stats() }));
    await eventually(() => text(pill(page)), "● Идёт трансляция на Гостиная");
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(shell.callsOf("session_status")).toHaveLength(3);
  });
});

describe("the address and code", () => {
  for (const transport of ["webrtc", "es-stream"] as const) {
    it(`come back when the ${transport} receiver leaves`, async () => {
      let snapshot: Status | null = null;
      const { page, shell } = await lab.open({
        script: { start_session: () => (snapshot = status({ session_id: 9, room: "482913", pair_code: "615204" })), session_status: () => snapshot },
      });
      await startButton(page).click();
      await eventually(() => text(pairing(page)), "адрес192.168.1.10 или 10.8.0.2:9000код615204");

      const before = shell.callsOf("session_status").length;
      snapshot = { ...snapshot!, receiver: HELLO, streaming: true, connection_state: "connected", stream: stats() };
      await shell.emit({ event: "connection-state", state: "connected", session_id: 9 });
      await eventually(() => text(pill(page)), "● Идёт трансляция на Гостиная");
      expect(await pairing(page).count()).toBe(0);

      // The receiver has gone: a WebRTC stream ends with it, an es-stream listens for the next.
      snapshot =
        transport === "webrtc"
          ? { ...snapshot, receiver: null, streaming: false, connection_state: "closed", stream: null }
          : { ...snapshot, receiver: null, streaming: true, connection_state: "listening" };
      await shell.emit({ event: "connection-state", state: "disconnected", session_id: 9 });
      await shell.waitForCall("session_status", before + 2);
      await eventually(() => text(pill(page)), "Ждём телевизор…");
      await eventually(() => text(pairing(page)), "адрес192.168.1.10 или 10.8.0.2:9000код615204");
    });
  }

  it("stay hidden while an es-stream waits for the receiver it has", async () => {
    let snapshot: Status | null = null;
    const { page, shell } = await lab.open({
      script: { start_session: () => (snapshot = status({ session_id: 4, pair_code: "615204" })), session_status: () => snapshot },
    });
    await startButton(page).click();
    await eventually(() => pairing(page).count(), 1);
    snapshot = { ...snapshot!, receiver: HELLO, streaming: true, connection_state: "listening" };
    await shell.emit({ event: "stream-started", encoder: "x264enc", hardware: false, session_id: 4 });
    await eventually(() => text(pill(page)), "Телевизор найден, соединяемся…");
    expect(await pairing(page).count()).toBe(0);
  });
});
