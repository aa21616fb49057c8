#!/usr/bin/python3
"""The application's real window under Xvfb and openbox, driven as a user would: elements are
found through the accessibility tree (AT-SPI), clicked and typed into with xdotool, and the X
clipboard read back with xclip.

Run inside a private network namespace (scripts/in-netns: lo and a veth pair with both ends
inside, so that a cast has a local address to show; no route leaves it). Needs
LUMORA_DESKTOP (the application) and LUMORA_FAKE_TV (tests/fake_tv/fake_tv.py).
"""

import atexit
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# The web process answers accessibility calls late on a loaded machine: wait for it longer than
# the library's 0.8 s, and let each poll below try again.
Atspi.set_timeout(10_000, 30_000)

APP = os.environ.get("LUMORA_DESKTOP", "")
FAKE_TV = os.environ.get("LUMORA_FAKE_TV", "")
A11Y_SERVICE = "/usr/share/dbus-1/services/org.a11y.Bus.service"

# A session bus that can start only the accessibility bus: no keyring, no portal, so the TV
# credentials go to the private file store at once.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


# A log line's time of day as the webview's locale writes it ("18:05:35", "6:05:35 PM"), and the space.
STAMP = re.compile(r"^\d{1,2}:\d{2}(:\d{2})?(\s?[AaPp]\.?[Mm]\.?)? ")


# The search's answers reach the page after the start-up's inline commands, which hold the window's
# thread (the first starts the media framework, the device list asks every sound system): on a
# loaded machine that is many times the search's three seconds.
SEARCH_ENDS = 60


def unstamped(line):
    return STAMP.sub("", line, count=1)


def wait_until(check, timeout, what, step=0.1):
    """Polls `check` until it gives something truthy; fails the test after `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


def stop(process, timeout=5):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout)


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Runs in the child between fork and exec: a suite that crashes or is killed takes its
    # desktop with it.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def daemon(argv, **kwargs):
    """A desktop process in a process group of its own, which dies with the suite."""
    return subprocess.Popen(argv, start_new_session=True, preexec_fn=_die_with_parent, **kwargs)


def stop_group(process):
    """Stops a daemon() process and whatever it started in its group (the bus's activated services)."""
    if process is None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    stop(process)
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Desktop:
    """Xvfb, openbox and a private session bus for the whole run.

    None of them writes to the suite's output, and none outlives the suite: a class whose set-up
    fails after this one is made gets no tearDownClass, so the desktop is also closed at exit, and
    a suite that is killed takes it along. Otherwise CTest would wait for their end of its output
    pipe until the suite's time limit."""

    def __init__(self):
        self.xvfb = self.bus = self.openbox = None
        self.dir = tempfile.mkdtemp(prefix="lumora-window-")
        atexit.register(self.close)
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        services = os.path.join(self.dir, "services")
        os.mkdir(services)
        os.symlink(A11Y_SERVICE, os.path.join(services, os.path.basename(A11Y_SERVICE)))
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(BUS_CONFIG.format(dir=self.dir, services=services))

        read, write = os.pipe()
        self.xvfb = daemon(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                           pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

        # The services the bus starts (the accessibility bus) inherit its output.
        self.bus = daemon(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.bus_address = self.bus.stdout.readline().strip()

        self.env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                     "NO_AT_BRIDGE", "GTK_MODULES"):
            self.env.pop(name, None)
        self.env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            # No system bus: neither mDNS nor anything else of the machine is reached.
            "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.dir}/no-system-bus",
            "GDK_BACKEND": "x11",
            "XDG_SESSION_TYPE": "x11",
            # Every window has a home of its own, but they share the media framework's plug-in
            # registry: only the first one scans the plug-ins, which takes seconds (far more on a
            # loaded machine) while the window cannot answer.
            "GST_REGISTRY_1_0": os.path.join(self.dir, "gstreamer-registry.bin"),
        })
        self.openbox = daemon(["openbox"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Our own AT-SPI view of the desktop goes through the same private bus.
        os.environ["DISPLAY"] = self.display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address

    def x(self, *argv, timeout=10):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout, check=True).stdout

    def clipboard(self):
        return self.x("xclip", "-o", "-selection", "clipboard")

    def close(self):
        atexit.unregister(self.close)
        for process in (self.openbox, self.bus, self.xvfb):
            stop_group(process)
        if self.bus is not None:
            self.bus.stdout.close()
        self.xvfb = self.bus = self.openbox = None
        shutil.rmtree(self.dir, ignore_errors=True)


class Window:
    """One run of the application with a fresh home folder."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.home = tempfile.mkdtemp(prefix="lumora-home-", dir=desktop.dir)
        env = dict(desktop.env, HOME=self.home, LUMORA_LOG="info")
        self.log = open(os.path.join(self.home, "app.log"), "w", encoding="utf-8")
        self.process = subprocess.Popen([APP], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.app = wait_until(self._find_app, 30, "the application in the accessibility tree")
        wait_until(lambda: self.find("push button", "Искать снова"), 30, "the page")

    def _find_app(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the application ended with {self.process.returncode}: {self.output()}")
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == self.process.pid:
                return app
        return None

    def output(self):
        with open(os.path.join(self.home, "app.log"), encoding="utf-8", errors="replace") as f:
            return f.read()[-4000:]

    def find(self, role, name, root=None):
        """The first element in document order with this role and accessible name, or None."""
        stack = [root or self.app]
        while stack:
            node = stack.pop()
            try:
                if node.get_role_name() == role and (node.get_name() or "").strip() == name:
                    return node
                children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
            except GLib.Error:
                continue
            stack.extend(reversed([c for c in children if c is not None]))
        return None

    def wait(self, check, timeout, what):
        """wait_until, telling on failure what the page shows in its banner and log."""
        try:
            return wait_until(check, timeout, what)
        except AssertionError as failure:
            banner = self.find("notification", "")
            state = {"banner": self.text_of(banner) if banner else None, "log": self.log_lines()}
            raise AssertionError(f"{failure}; the page shows {json.dumps(state, ensure_ascii=False)}") from None

    def wait_for(self, role, name, timeout=10):
        return self.wait(lambda: self.find(role, name), timeout, f"{role} {name!r}")

    @staticmethod
    def enabled(node):
        return node.get_state_set().contains(Atspi.StateType.ENABLED)

    def click(self, node):
        """Scrolls the element into view and clicks its middle with the pointer."""
        node.scroll_to(Atspi.ScrollType.ANYWHERE)
        window = self.desktop.x("xdotool", "search", "--onlyvisible", "--name", "^Lumora Tandem$").split()[0]
        self.desktop.x("xdotool", "windowactivate", "--sync", window)

        def settled():
            try:
                box = node.get_extents(Atspi.CoordType.SCREEN)
                time.sleep(0.05)
                again = node.get_extents(Atspi.CoordType.SCREEN)
            except GLib.Error:
                return None
            same = (box.x, box.y, box.width, box.height) == (again.x, again.y, again.width, again.height)
            return again if same and again.width > 0 and again.height > 0 else None

        box = wait_until(settled, 5, "the element to stand still")
        self.desktop.x("xdotool", "mousemove", "--sync", str(box.x + box.width // 2), str(box.y + box.height // 2),
                       "click", "1")

    def type(self, text):
        self.desktop.x("xdotool", "type", "--delay", "20", text)

    @staticmethod
    def text_of(node):
        count = Atspi.Text.get_character_count(node)
        return Atspi.Text.get_text(node, 0, count)

    def log_lines(self):
        """The event log's lines as shown; none while the log is empty or does not answer."""
        box = self.find("log", "") or self.find("log", "пока пусто")
        try:
            text = "" if box is None else self.text_of(box)
        except GLib.Error:
            return []
        return [line for line in text.split("\n") if line not in ("", "пока пусто")]

    def wait_logged(self, line, timeout=10):
        return self.wait(lambda: line in [unstamped(l) for l in self.log_lines()], timeout, f"the log line {line!r}")

    def close(self):
        """Closes the window as the user does; answers the exit status."""
        self.desktop.x("wmctrl", "-c", "Lumora Tandem")
        try:
            return self.process.wait(10)
        finally:
            self.kill()

    def kill(self):
        stop(self.process)
        self.log.close()


class FakeTv:
    """The scriptable LG TV on a free loopback port over wss, with its journal."""

    def __init__(self, parent):
        folder = tempfile.mkdtemp(prefix="lumora-tv-", dir=parent)
        self.journal_path = os.path.join(folder, "tv-journal.jsonl")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", FAKE_TV, "--tls", "--cert-dir", folder, "--journal", self.journal_path],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the fake TV did not start")
        self.port = json.loads(line)["port"]

    def journal(self):
        try:
            with open(self.journal_path, encoding="utf-8") as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def received(self, endpoint):
        return [e.get("text", "") for e in self.journal() if e["event"] == "recv" and e["endpoint"] == endpoint]

    def requests(self):
        """The URIs of the SSAP requests the TV received, in order."""
        uris = []
        for text in self.received("ssap"):
            try:
                uris.append(json.loads(text).get("uri"))
            except ValueError:
                pass
        return uris

    def close(self):
        stop(self.process)
        self.process.stdout.close()


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def open_window(self):
        window = Window(self.desktop)
        self.addCleanup(window.kill)
        return window

    def test_copying_the_log_puts_its_lines_on_the_clipboard(self):
        w = self.open_window()
        w.click(w.find("unknown", "Подробности и журнал"))
        # The search at start-up finds nothing here; a second search adds a second line.
        w.wait_logged("поиск: устройств в сети — 0", SEARCH_ENDS)
        w.click(w.find("push button", "Искать снова"))
        w.wait(lambda: len(w.log_lines()) == 2, 15, "the second search's line")
        shown = w.log_lines()

        copy = w.wait_for("push button", "Скопировать журнал")
        self.assertTrue(w.enabled(copy))
        w.click(copy)
        w.wait_for("push button", "Скопировано", 5)
        self.assertEqual(self.desktop.clipboard(), "\n".join(shown))
        self.assertEqual([unstamped(l) for l in shown], ["поиск: устройств в сети — 0"] * 2)
        w.wait_for("push button", "Скопировать журнал", 5)
        self.assertEqual(w.close(), 0)

    def test_the_remote_reaches_the_tv_through_the_session(self):
        tv = FakeTv(self.desktop.dir)
        self.addCleanup(tv.close)
        w = self.open_window()
        w.click(w.find("unknown", "Подробности и журнал"))
        w.wait_logged("поиск: устройств в сети — 0", SEARCH_ENDS)
        # An LG TV that the search did not find, chosen by its address.
        address = f"127.0.0.1:{tv.port}"
        field = w.wait_for("entry", "Телевизор LG по адресу")
        w.click(field)
        w.wait(lambda: field.get_state_set().contains(Atspi.StateType.FOCUSED), 5, "the address field's focus")
        w.type(address)
        w.wait(lambda: w.text_of(field) == address, 5, f"the address {address!r} in its field")
        w.click(w.wait_for("push button", "Выбрать"))
        w.click(w.wait_for("push button", "Начать трансляцию"))

        # The session pairs the TV (the fake one accepts at once) and starts the receiver on it;
        # the remote then shows the buttons of the TV's capabilities.
        w.wait_logged("телевизор 127.0.0.1 подключён", 30)
        louder = w.wait_for("push button", "Громче", 10)
        self.assertIn("ssap://system.launcher/launch", tv.requests())
        w.click(louder)
        w.wait(lambda: "ssap://audio/volumeUp" in tv.requests(), 10, "the TV's volume request")
        w.wait_logged("команда телевизору: ok")
        self.assertEqual(w.close(), 0)


if __name__ == "__main__":
    for need in (APP, FAKE_TV):
        if not need or not os.path.exists(need):
            sys.exit(f"missing LUMORA_DESKTOP or LUMORA_FAKE_TV ({APP!r}, {FAKE_TV!r})")
    unittest.main(verbosity=2)
