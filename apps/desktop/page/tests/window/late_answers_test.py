"""The real application window with commands that answer late and a receiver that reports without
pause. The private bus has a Secret Service that takes every call and never answers (a keyring
whose prompt nobody answers); the page's commands go through the window's own bridge, called from
the page by WebKit's inspector.

    LUMORA_DESKTOP=path/to/lumora_desktop LUMORA_FAKE_TV=tests/fake_tv/fake_tv.py \
        scripts/in-netns /usr/bin/python3 -m unittest late_answers_test
"""

import asyncio
import json
import os
import ssl
import subprocess
import sys
import time
import unittest
import uuid

import websockets

from webview import InspectedWindow
from window_test import SEARCH_ENDS, Desktop, stop

PROGRAM = os.environ.get("LUMORA_DESKTOP", "lumora_desktop")
FAKE_TV = os.environ.get("LUMORA_FAKE_TV", "")
sys.path.insert(0, os.path.dirname(FAKE_TV))
from ssdp import SsdpResponder  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SILENT_SECRETS = os.path.join(HERE, "..", "..", "..", "..", "..", "adapters", "lg-ssap", "tests", "fake_secrets.py")

# Calls a command through the bridge; its answer (or error) and how long it took land in
# window.__answers under the number this returns.
BRIDGE = """(() => {
  if (window.__call) return true;
  window.__answers = {};
  let next = 0;
  window.__call = (cmd, args) => {
    const id = ++next;
    const started = performance.now();
    window.webkit.messageHandlers.lumora.postMessage({cmd, args}).then(
      (ok) => { window.__answers[id] = {ok, ms: performance.now() - started}; },
      (e) => { window.__answers[id] = {err: String(e && e.message !== undefined ? e.message : e),
                                       ms: performance.now() - started}; });
    return id;
  };
  window.__tvStats = [];
  window.addEventListener("session-event", (e) => {
    if (e.detail.event === "tv-stats") window.__tvStats.push(e.detail.stats.fps);
  });
  return true;
})()"""


class LateAnswers(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.secrets = subprocess.Popen(["/usr/bin/python3", SILENT_SECRETS], env=cls.desktop.env,
                                       stdout=subprocess.PIPE, text=True)
        if cls.secrets.stdout.readline().strip() != "ready":
            raise RuntimeError("the silent Secret Service did not start")

    @classmethod
    def tearDownClass(cls):
        stop(cls.secrets)
        cls.secrets.stdout.close()
        cls.desktop.close()

    async def open(self):
        app = InspectedWindow(self.desktop, PROGRAM, env={"LUMORA_LOG": "info"})
        self.addAsyncCleanup(app.close)
        await app.connect()
        # The start-up search is over: the page is quiet from here on.
        await app.wait_for("!!document.querySelector('.search') &&"
                           " !document.querySelector('.search').textContent.startsWith('Ищем')", timeout=SEARCH_ENDS)
        await app.evaluate(BRIDGE)
        return app

    async def call(self, app, cmd, args=None, timeout=10):
        number = await app.evaluate(f"window.__call({json.dumps(cmd)}, {json.dumps(args or {})})")
        answer = await app.wait_for(f"window.__answers[{number}]", timeout)
        self.assertIsNone(app.process.poll(), f"the application ended:\n{app.log_tail()}")
        return answer

    async def test_late_answers_are_delivered_and_the_window_keeps_working(self):
        app = await self.open()
        for round in range(20):
            with self.subTest(round=round):
                if round % 2 == 0:
                    # A TV answers the search, and its record is asked of the keyring, which
                    # never answers: the search waits for the store only briefly, the TV not paired.
                    with_tv = SsdpResponder(uuid=f"late-{round}").start()
                    try:
                        answer = await self.call(app, "discover_tvs", {"timeoutMs": 500}, timeout=30)
                    finally:
                        with_tv.stop()
                    self.assertEqual([(d["id"], d["paired"]) for d in answer.get("ok", [])],
                                     [(f"uuid:late-{round}", False)], answer)
                    self.assertLess(answer["ms"], 4000)
                else:
                    # A long search that finds nothing.
                    answer = await self.call(app, "discover_tvs", {"timeoutMs": 10000 + 200 * round}, timeout=30)
                    self.assertEqual(answer.get("ok"), [], answer)
                    self.assertGreaterEqual(answer["ms"], 10000)
                    self.assertLess(answer["ms"], 16000)
                print(f"\nround {round}: answered after {answer['ms']:.0f} ms", file=sys.stderr)
                # Quick calls right after, as the page makes after an event.
                for cmd, args in (("session_status", {}), ("list_displays", {}),
                                  ("platform_choice", {"video": {"kind": "test"}, "audio": {"kind": "none"}})):
                    quick = await self.call(app, cmd, args)
                    self.assertIn("ok", quick, f"{cmd}: {quick}")
        self.assertIsNone(app.process.poll())

    async def test_a_cast_without_a_tv_never_waits_on_the_keyring_and_survives_a_stats_flood(self):
        app = await self.open()
        environment = await self.call(app, "environment", timeout=30)
        config = environment["ok"]["default_config"]
        config["stream"]["video"] = {"kind": "test"}
        config["stream"]["audio"] = {"kind": "none"}
        started = await self.call(app, "start_session", {"config": config}, timeout=30)
        self.assertIn("ok", started, started)
        # No TV is named: the credential store, whose calls would wait here, is never asked.
        self.assertLess(started["ms"], 8000)
        self.addAsyncCleanup(self.call, app, "stop_session", {}, 20)
        status = None
        end = time.monotonic() + 20
        while time.monotonic() < end:
            status = (await self.call(app, "session_status"))["ok"]
            if status and status.get("room"):
                break
            await asyncio.sleep(0.2)
        self.assertTrue(status and status.get("room"), status)

        count = 50_000
        flood = asyncio.get_running_loop().create_task(self.flood(status["ws_urls"][0], status["room"], count))
        slowest = 0
        polls = 0
        began = time.monotonic()
        while not flood.done() or polls < 5:
            answer = await self.call(app, "list_displays", timeout=5)
            self.assertIn("ok", answer)
            slowest = max(slowest, answer["ms"])
            polls += 1
            await asyncio.sleep(0.2)
        sent = await flood
        elapsed = time.monotonic() - began
        self.assertEqual(sent, count)
        self.assertLess(slowest, 1000, "a command waited behind the statistics")
        # The last values reach the page within a tick or two of the last report.
        # The last values reach the page once the session has read the last report, which the
        # server may still hold for it when the flood is sent.
        await app.wait_for(f"window.__tvStats.at(-1) === {count}", timeout=30)
        shown = await app.evaluate("window.__tvStats.length")
        # Events go on while the session reads what the server still holds, after the flood is
        # sent: the ticks are counted up to the last value shown.
        ticking = time.monotonic() - began
        print(f"\n{count} stats sent in {elapsed:.1f} s, the last shown after {ticking:.1f} s: "
              f"{shown} reached the page, slowest command {slowest:.0f} ms", file=sys.stderr)
        self.assertLessEqual(shown, ticking + 3, "more than one statistics event per tick")
        status = (await self.call(app, "session_status"))["ok"]
        self.assertEqual(status["tv_stats"]["fps"], count)

    @staticmethod
    async def flood(url, room, count):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        async with websockets.connect(url, ssl=context if url.startswith("wss") else None, open_timeout=10,
                                      max_size=None) as ws:
            await ws.send(json.dumps({"id": str(uuid.uuid4()), "ts": int(time.time() * 1000), "type": "register",
                                      "payload": {"role": "tv", "deviceId": str(uuid.uuid4()),
                                                  "deviceName": "Flood", "room": room}}))
            while json.loads(await asyncio.wait_for(ws.recv(), 10))["type"] != "registered":
                pass
            for i in range(1, count + 1):
                await ws.send(json.dumps({"id": str(uuid.uuid4()), "ts": int(time.time() * 1000), "type": "stats",
                                          "payload": {"rttMs": 5.0, "bitrateKbps": 4000.0, "lossPct": 0.0,
                                                      "fps": float(i), "decoder": "hw"}}))
                # A send that finds room in the socket returns without giving up the loop, which
                # this test's own calls to the window share: let them run between sends, so that
                # what the calls measure is the window, not this loop.
                if i % 100 == 0:
                    await asyncio.sleep(0)
            # Everything sent has left before the connection closes.
            await asyncio.sleep(1)
        return count


if __name__ == "__main__":
    unittest.main()
