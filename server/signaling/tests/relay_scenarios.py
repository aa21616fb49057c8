"""es-stream relay scenarios with session tokens obtained over the WebSocket (python3-websockets).

usage: relay_scenarios.py WS_URL METRICS_URL RELAY_HOST RELAY_PORT [SCENARIO ...]
The host runs with a 1 s handshake limit, a 1 s pairing limit and a 0.3 s idle limit; for
"stalled_side" alone, with an idle limit of 20 s. Without SCENARIO, all but "stalled_side" run.
"""

import asyncio
import json
import re
import socket
import sys
import time
import urllib.request
import uuid

import websockets
from scenario_runner import run_all

WS_URL, METRICS_URL, HOST, PORT = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
WAIT = 5


def metric(name):
    text = urllib.request.urlopen(METRICS_URL, timeout=WAIT).read().decode()
    return int(re.search(r"^" + re.escape(name) + r" (-?\d+)$", text, re.M).group(1))


def message(type_, payload):
    return json.dumps({"id": str(uuid.uuid4()), "ts": int(time.time() * 1000), "type": type_, "payload": payload})


async def recv(ws, type_):
    while True:
        msg = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
        if msg["type"] == type_:
            return msg["payload"]


async def tokens():
    """A room with a desktop and a receiver, each paired: their two session tokens."""
    pc = await websockets.connect(WS_URL, open_timeout=WAIT)
    await pc.send(message("register", {"role": "pc", "deviceId": str(uuid.uuid4()), "deviceName": "pc"}))
    room = (await recv(pc, "registered"))["room"]
    await pc.send(message("pair-request", {"code": room, "method": "pin"}))
    pc_token = (await recv(pc, "pair-confirm"))["sessionToken"]
    tv = await websockets.connect(WS_URL, open_timeout=WAIT)
    await tv.send(message("register", {"role": "tv", "deviceId": str(uuid.uuid4()), "deviceName": "tv"}))
    await recv(tv, "registered")
    await tv.send(message("pair-request", {"code": room, "method": "pin"}))
    tv_token = (await recv(tv, "pair-confirm"))["sessionToken"]
    await pc.close()
    await tv.close()
    return pc_token, tv_token


class Conn:
    @classmethod
    async def open(cls, hello=None, extra=b""):
        self = cls()
        self.reader, self.writer = await asyncio.wait_for(asyncio.open_connection(HOST, PORT), WAIT)
        if hello is not None:
            self.writer.write(hello + b"\n" + extra)
            await self.writer.drain()
        return self

    async def line(self):
        return json.loads(await asyncio.wait_for(self.reader.readline(), WAIT))

    async def eof(self):
        assert await asyncio.wait_for(self.reader.read(), WAIT) == b""

    async def read(self, n):
        return await asyncio.wait_for(self.reader.readexactly(n), WAIT)

    def close(self):
        self.writer.close()


def hello(role, token, v=1):
    return json.dumps({"v": v, "role": role, "token": token}, separators=(",", ":")).encode()


async def pair_and_copy():
    pc_token, tv_token = await tokens()
    pairs = metric("lumora_es_relay_pairs_total")
    sent = metric('lumora_es_relay_bytes_total{direction="pc_to_tv"}')
    tv = await Conn.open(hello("tv", tv_token))
    assert await tv.line() == {"ok": True, "paired": False}
    # A second receiver for the room is refused; the first one keeps waiting.
    second = await Conn.open(hello("tv", tv_token))
    assert await second.line() == {"ok": False, "error": "role-taken"}
    await second.eof()
    pc = await Conn.open(hello("pc", pc_token), extra=b"right after the hello")
    assert await pc.line() == {"ok": True, "paired": True}
    assert await tv.line() == {"ok": True, "paired": True}
    assert await tv.read(21) == b"right after the hello"
    blob = bytes(range(256)) * 4096
    pc.writer.write(blob)
    tv.writer.write(b"back")
    assert await tv.read(len(blob)) == blob
    assert await pc.read(4) == b"back"
    assert metric("lumora_es_relay_active") == 1
    pc.writer.write_eof()
    await tv.eof()
    tv.close()
    await pc.eof()
    pc.close()
    await asyncio.sleep(0.2)
    assert metric("lumora_es_relay_pairs_total") == pairs + 1
    assert metric("lumora_es_relay_active") == 0
    assert metric('lumora_es_relay_bytes_total{direction="pc_to_tv"}') == sent + 21 + len(blob)


async def refusals():
    pc_token, tv_token = await tokens()
    rejected = metric("lumora_es_relay_rejected_total")
    cases = [
        (hello("tv", tv_token, v=2), "unsupported-version"),
        (hello("tv", tv_token, v=256), "bad-handshake"),
        (hello("tv", pc_token), "role-mismatch"),
        (hello("pc", "not a token"), "invalid-token"),
        (b'{"v":1,"v":1,"role":"tv","token":"x"}', "bad-handshake"),
        (b"[]", "bad-handshake"),
    ]
    for line, code in cases:
        c = await Conn.open(line)
        assert await c.line() == {"ok": False, "error": code}, (line, code)
        await c.eof()
        c.close()
    # 4096 bytes before the line feed are read; 4097, or a line that is not UTF-8, end the
    # connection without a word.
    exact = hello("tv", tv_token)
    exact = exact[:-1] + b"," + b'"pad":"' + b"x" * (4096 - len(exact) - 9) + b'"}'
    assert len(exact) == 4096
    c = await Conn.open(exact)
    assert await c.line() == {"ok": True, "paired": False}
    c.close()
    unreadable = [b"x" * 4097, b'{"v":1,"role":"tv","token":"\xff"}\n']
    for data in unreadable:
        c = await Conn.open()
        c.writer.write(data)
        await c.eof()
        c.close()
    await asyncio.sleep(0.1)
    assert metric("lumora_es_relay_rejected_total") == rejected + len(cases) + len(unreadable)
    # The 4096-byte waiter times out on the server's side; let that pass before the next counts.
    await asyncio.sleep(1.3)


async def time_limits():
    pc_token, tv_token = await tokens()
    timeouts = metric("lumora_es_relay_timeouts_total")
    rejected = metric("lumora_es_relay_rejected_total")
    silent = await Conn.open()
    assert await silent.line() == {"ok": False, "error": "handshake-timeout"}
    silent.close()
    assert metric("lumora_es_relay_timeouts_total") == timeouts + 1
    assert metric("lumora_es_relay_rejected_total") == rejected + 1
    alone = await Conn.open(hello("pc", pc_token))
    assert await alone.line() == {"ok": True, "paired": False}
    assert await alone.line() == {"ok": False, "error": "pair-timeout"}
    alone.close()
    assert metric("lumora_es_relay_timeouts_total") == timeouts + 2
    assert metric("lumora_es_relay_rejected_total") == rejected + 1
    # The entry went with it: the same role waits again, and a silent pair is cut when idle.
    pc = await Conn.open(hello("pc", pc_token))
    assert await pc.line() == {"ok": True, "paired": False}
    tv = await Conn.open(hello("tv", tv_token))
    assert await tv.line() == {"ok": True, "paired": True}
    assert await pc.line() == {"ok": True, "paired": True}
    await pc.eof()
    await tv.eof()
    assert metric("lumora_es_relay_timeouts_total") == timeouts + 3


async def stalled_side():
    """A receiver that keeps its window closed while the desktop sends: the run ends once it has
    acknowledged nothing for 5 s, long before the idle limit, and counts as a time-out."""
    pc_token, tv_token = await tokens()
    timeouts = metric("lumora_es_relay_timeouts_total")
    tv = socket.socket()
    tv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    tv.settimeout(WAIT)
    tv.connect((HOST, PORT))
    tv.sendall(hello("tv", tv_token) + b"\n")

    def line():
        got = b""
        while not got.endswith(b"\n"):
            got += tv.recv(1)
        return json.loads(got)

    assert line() == {"ok": True, "paired": False}
    pc = await Conn.open(hello("pc", pc_token))
    assert await pc.line() == {"ok": True, "paired": True}
    assert line() == {"ok": True, "paired": True}
    start = time.monotonic()

    async def feed():
        chunk = bytes(65536)
        while True:
            pc.writer.write(chunk)
            await pc.writer.drain()

    feeding = asyncio.ensure_future(feed())
    try:
        assert await asyncio.wait_for(pc.reader.read(), 10) == b""
    except ConnectionResetError:
        pass
    took = time.monotonic() - start
    feeding.cancel()
    pc.close()
    tv.close()
    assert 4.5 <= took < 6.5, took
    assert metric("lumora_es_relay_timeouts_total") == timeouts + 1


SCENARIOS = {s.__name__: s for s in (pair_and_copy, refusals, time_limits, stalled_side)}
chosen = sys.argv[5:] or ["pair_and_copy", "refusals", "time_limits"]
run_all(*(SCENARIOS[name] for name in chosen))
