"""Closing the application window while a cast is live: a receiver written from the es-stream
frame format (ess1_receiver.py) joins the window's room and reads the picture, then the window is
closed as the user closes it. The process ends at once and leaves no port of the cast behind.

    LUMORA_DESKTOP=path/to/lumora_desktop scripts/in-netns /usr/bin/python3 -m unittest close_test
"""

import asyncio
import json
import os
import socket
import subprocess
import time
import unittest

from webview import InspectedWindow
from window_test import SEARCH_ENDS, Desktop, stop

PROGRAM = os.environ.get("LUMORA_DESKTOP", "lumora_desktop")
RECEIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "session",
                        "tests", "ess1_receiver.py")
# The window's defaults: the signaling server and the es-stream transport.
PORTS = (8443, 8444)
# Closing the window ends the process without stopping the session first.
CLOSE_BOUND = 5


def binds(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
        return True


class Receiver:
    """ess1_receiver.py in a thread of its own: its JSON lines, as they come."""

    def __init__(self, ws_url, room, parent):
        self.log = open(os.path.join(parent, "receiver.log"), "w+", encoding="utf-8")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", RECEIVER, "--signaling", ws_url, "--room", room, "--frames", "1000000",
             "--timeout", "120"], stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.lines = []

    async def read_until(self, check, timeout):
        loop = asyncio.get_running_loop()
        end = time.monotonic() + timeout
        while not any(check(line) for line in self.lines):
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the receiver saw no such line in {timeout} s: {self.lines[-5:]}")
            line = await asyncio.wait_for(loop.run_in_executor(None, self.process.stdout.readline), left)
            if not line:
                self.log.seek(0)
                raise AssertionError(f"the receiver ended: {self.lines[-5:]}\n{self.log.read()[-2000:]}")
            self.lines.append(json.loads(line))

    def close(self):
        stop(self.process)
        self.process.stdout.close()
        self.log.close()


class CloseDuringCast(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    async def test_closing_the_window_during_a_live_cast_frees_its_ports(self):
        for port in PORTS:
            self.assertTrue(binds(port), f"port {port} is taken before the test")
        app = InspectedWindow(self.desktop, PROGRAM)
        self.addAsyncCleanup(app.close)
        await app.connect()
        await app.wait_for("document.querySelector('.search')?.textContent.includes('Искать снова')"
                           " && !document.querySelector('.search').textContent.startsWith('Ищем')",
                           timeout=SEARCH_ENDS)
        await app.click_button("Начать трансляцию")
        code = await app.wait_for("""(() => {
          const values = [...document.querySelectorAll('.pairing dd')].map((dd) => dd.textContent);
          return values.length === 2 && /^\\d{6}$/.test(values[1]) ? values[1] : null;
        })()""", timeout=20)

        # Signaling and the es-stream from one address, as a TV on the LAN has: the es-stream
        # listener serves only an address that is in the room.
        receiver = Receiver(f"wss://10.77.0.2:{PORTS[0]}/ws", code, app.home)
        self.addCleanup(receiver.close)
        await receiver.read_until(lambda l: l["event"] == "open", 30)
        # The picture flows: several frames of the captured screen have arrived.
        await receiver.read_until(lambda l: l["event"] == "frame" and l["seq"] >= 5, 60)
        await app.wait_for("document.querySelector('[role=status]')?.textContent.startsWith('● Идёт трансляция')",
                           timeout=15)
        for port in PORTS:
            self.assertFalse(binds(port), f"port {port} is not in use during the cast")

        started = time.monotonic()
        self.desktop.x("wmctrl", "-c", "Lumora Tandem")
        try:
            status = await asyncio.get_running_loop().run_in_executor(None, app.process.wait, CLOSE_BOUND + 5)
        except subprocess.TimeoutExpired:
            self.fail(f"the application still runs {CLOSE_BOUND + 5} s after its window closed:\n{app.log_tail()}")
        took = time.monotonic() - started
        self.assertEqual(status, 0, app.log_tail())
        self.assertLess(took, CLOSE_BOUND, "the process outlived its window")
        # Nothing of the process, no child that inherited a socket, still holds the cast's ports.
        for port in PORTS:
            self.assertTrue(binds(port), f"port {port} is still taken after the window closed")
        # The receiver sees its stream end instead of waiting for frames that never come.
        await asyncio.get_running_loop().run_in_executor(None, receiver.process.wait, 15)


if __name__ == "__main__":
    unittest.main()
