"""The window suites' desktop (window_test.Desktop) when a suite fails before its first test: a
class whose set-up fails gets no tearDownClass, yet its Xvfb, window manager and bus must end with
the suite and must not keep the suite's output open, or CTest waits for that output until the
suite's time limit.

    scripts/in-netns /usr/bin/python3 -m unittest desktop_test
"""

import json
import os
import signal
import subprocess
import sys
import threading
import unittest

from window_test import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))

# A suite whose class set-up fails once the desktop is up, as one whose own service does not start.
FAILING_SUITE = f"""
import json, sys, unittest
sys.path.insert(0, {HERE!r})
from window_test import Desktop

class FailsEarly(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        print(json.dumps([cls.desktop.xvfb.pid, cls.desktop.openbox.pid, cls.desktop.bus.pid]), flush=True)
        raise RuntimeError("the suite's own service did not start")

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def test_never_runs(self):
        pass

unittest.main()
"""

# How long the suite's output may stay open after the suite has ended; a desktop process that holds
# it holds it until it is killed.
OUTPUT_CLOSES = 15


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; its parent (the suite, gone) no longer reaps it.
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class DesktopOfAFailedSuite(unittest.TestCase):
    def test_ends_with_the_suite_and_closes_its_output(self):
        # Output and errors through one pipe, as CTest reads a test.
        suite = subprocess.Popen([sys.executable, "-c", FAILING_SUITE], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        pids = []
        self.addCleanup(self._kill, pids)
        for line in suite.stdout:
            if line.startswith("["):
                pids.extend(json.loads(line))
                break
        self.assertTrue(pids, "the desktop started")
        rest = []
        reader = threading.Thread(target=lambda: rest.append(suite.stdout.read()), daemon=True)
        reader.start()
        self.assertNotEqual(suite.wait(60), 0, "the suite reports its failed set-up")
        reader.join(OUTPUT_CLOSES)
        self.assertFalse(reader.is_alive(), f"the suite's output is still open {OUTPUT_CLOSES} s after its end")
        self.assertIn("the suite's own service did not start", rest[0])
        wait_until(lambda: not any(alive(pid) for pid in pids), 10, "the desktop's processes to end")
        suite.stdout.close()

    @staticmethod
    def _kill(pids):
        for pid in pids:
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
