"""The application window read through WebKit's remote inspector: the page's document, computed
styles and frames, where the accessibility tree (window_test.Window) does not reach. The
application listens for the inspector on a loopback port; the inspector's protocol is a
WebSocket spoken by the `websockets` package. Clicks are real pointer clicks (xdotool).

Runs on the desktop of window_test.Desktop; every wait is bounded.
"""

import asyncio
import json
import logging
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

import gi
import websockets

from window_test import stop, wait_until

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

# The test cases run their loop in debug mode, which reports every slow step; the steps here wait
# for other processes on purpose.
logging.getLogger("asyncio").setLevel(logging.ERROR)


# The test's own connections to the X servers it captures, one each.
_displays = {}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class InspectedWindow:
    """One run of the application with a home folder of its own and the inspector on."""

    def __init__(self, desktop, program, env=None):
        self.desktop = desktop
        self.home = tempfile.mkdtemp(prefix="lumora-home-", dir=desktop.dir)
        self.port = free_port()
        self.log_path = os.path.join(self.home, "app.log")
        self.log = open(self.log_path, "w", encoding="utf-8")
        environment = dict(desktop.env, HOME=self.home, WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{self.port}")
        environment.update(env or {})
        self.process = subprocess.Popen([program], env=environment, stdout=self.log, stderr=subprocess.STDOUT)
        self.inspector = None

    def window(self):
        out = self.desktop.x("xdotool", "search", "--onlyvisible", "--name", "^Lumora Tandem$").split()
        return out[0] if out else None

    def origin(self):
        info = self.desktop.x("xwininfo", "-id", self.window())
        return tuple(int(re.search(rf"{label}:\s+(-?\d+)", info).group(1))
                     for label in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    async def connect(self, timeout=30):
        """Waits for the page and connects to it through the inspector."""
        end = time.monotonic() + timeout
        path = None
        while path is None:
            if self.process.poll() is not None:
                raise AssertionError(f"the application ended with {self.process.returncode}:\n{self.log_tail()}")
            if time.monotonic() > end:
                raise AssertionError(f"no inspectable page within {timeout} s:\n{self.log_tail()}")
            try:
                listing = urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=2).read().decode()
                found = re.search(r"(/socket/\d+/\d+/WebPage)", listing)
                path = found and found.group(1)
            except OSError:
                pass
            if path is None:
                await asyncio.sleep(0.1)
        self.inspector = Inspector(await websockets.connect(f"ws://127.0.0.1:{self.port}{path}", max_size=None))
        await self.inspector.start()
        await self.wait_for("document.readyState === 'complete' && !!window.webkit", max(1, end - time.monotonic()))
        wait_until(self.window, 10, "the window")

    async def evaluate(self, expression):
        return await self.inspector.evaluate(expression)

    async def wait_for(self, expression, timeout=10):
        """Polls a page expression until it is truthy; answers its value. The page answers nothing
        while the window's thread runs an inline command (the first one starts the media
        framework, which takes seconds in a new home): such a poll counts as not yet."""
        end = time.monotonic() + timeout
        value = None
        while time.monotonic() < end:
            try:
                value = await self.inspector.evaluate(expression, timeout=max(1, min(10, end - time.monotonic())))
            except asyncio.TimeoutError:
                continue
            if value:
                return value
            await asyncio.sleep(0.05)
        try:
            page = await self.evaluate("document.body.innerText")
        except asyncio.TimeoutError:
            page = "(the page does not answer)"
        raise AssertionError(f"{expression!r} stayed {value!r} for {timeout} s\n--- page ---\n{page}\n"
                             f"--- application ---\n{self.log_tail()}")

    async def text(self, selector):
        return await self.evaluate(f"document.querySelector({json.dumps(selector)})?.textContent ?? null")

    async def click_button(self, name, timeout=10):
        """A real pointer click on the enabled button whose text is `name`."""
        find = f"""(() => {{
          const b = [...document.querySelectorAll("button")].find(
              (e) => e.textContent.trim() === {json.dumps(name)} && !e.matches(":disabled"));
          if (!b) return null;
          b.scrollIntoView({{block: "center"}});
          const r = b.getBoundingClientRect();
          return [r.left + r.width / 2, r.top + r.height / 2];
        }})()"""
        point = await self.wait_for(find, timeout)
        x, y, _, _ = self.origin()
        self.desktop.x("xdotool", "mousemove", "--sync", str(x + round(point[0])), str(y + round(point[1])),
                       "click", "1")

    async def settle(self):
        """Waits until the page has drawn what its document holds now (two frames)."""
        await self.evaluate("window.__drawn = false; requestAnimationFrame(() => requestAnimationFrame(() =>"
                            " { window.__drawn = true; })); true")
        await self.wait_for("window.__drawn")

    def capture(self):
        x, y, w, h = self.origin()
        if self.desktop.display not in _displays:
            _displays[self.desktop.display] = Gdk.Display.open(self.desktop.display)
        root = _displays[self.desktop.display].get_default_screen().get_root_window()
        return Gdk.pixbuf_get_from_window(root, x, y, w, h)

    async def screenshot(self, path, timeout=5):
        """Saves the window once what the screen shows has stopped changing."""
        await self.settle()
        shot = self.capture()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            await asyncio.sleep(0.3)
            again = self.capture()
            if again.get_pixels() == shot.get_pixels():
                break
            shot = again
        shot.savev(path, "png", [], [])

    def log_tail(self, lines=40):
        self.log.flush()
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])

    async def close(self):
        if self.log.closed:
            return
        if self.inspector:
            await self.inspector.close()
        stop(self.process)
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


class Inspector:
    """WebKit's inspector protocol: commands to the page go through its page target."""

    def __init__(self, connection):
        self.connection = connection
        self.target = None
        self.next_id = 0
        self.pending = {}
        self.reader = None

    async def start(self):
        created = json.loads(await asyncio.wait_for(self.connection.recv(), 10))
        self.target = created["params"]["targetInfo"]["targetId"]
        self.reader = asyncio.get_running_loop().create_task(self.read())

    async def read(self):
        async for text in self.connection:
            message = json.loads(text)
            if message.get("method") != "Target.dispatchMessageFromTarget":
                continue
            inner = json.loads(message["params"]["message"])
            waiter = self.pending.pop(inner.get("id"), None)
            if waiter and not waiter.done():
                waiter.set_result(inner)

    async def evaluate(self, expression, timeout=10):
        self.next_id += 1
        waiter = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = waiter
        inner = {"id": self.next_id, "method": "Runtime.evaluate",
                 "params": {"expression": expression, "returnByValue": True}}
        await self.connection.send(json.dumps({"id": self.next_id, "method": "Target.sendMessageToTarget",
                                               "params": {"targetId": self.target, "message": json.dumps(inner)}}))
        answer = await asyncio.wait_for(waiter, timeout)
        result = answer.get("result", {})
        if "error" in answer or result.get("wasThrown"):
            raise AssertionError(f"{expression!r} failed: {answer}")
        return result["result"].get("value")

    async def close(self):
        if self.reader:
            self.reader.cancel()
        await self.connection.close()
