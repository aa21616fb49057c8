"""Peers that push a server harder than any client should: a WebSocket that pings without ever
reading, and room codes guessed from one address over ever new connections. Each set runs against
a test host of its own, whose process id is in the environment as HOST_PID.

usage: ws_floods.py pings|guesses WS_URL METRICS_URL [CA_FILE]
"""

import asyncio
import os
import re
import ssl
import sys
import time
import urllib.request
import uuid

from raw_ws import OP_PING, RawWs
from scenario_runner import run_all

SET, WS_URL, METRICS_URL = sys.argv[1:4]
CA_FILE = sys.argv[4] if len(sys.argv) > 4 else None
SSL = ssl.create_default_context(cafile=CA_FILE) if CA_FILE else None
HOST_PID = int(os.environ["HOST_PID"])
WAIT = 5
MB = 1_000_000
FLOOD = 3
# After its first misses an address gets one more guess every 3 s.
BURST, INTERVAL = 5, 3
GUESSES = 200


def metric(name):
    text = urllib.request.urlopen(METRICS_URL, context=SSL, timeout=WAIT).read().decode()
    return int(re.search(r"^" + re.escape(name) + r" (-?\d+)$", text, re.M).group(1))


def host_rss():
    with open(f"/proc/{HOST_PID}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def pings(count):
    """Masked (with the key 0) pings of the largest control payload, 125 bytes."""
    return (bytes([0x80 | OP_PING, 0x80 | 125]) + b"\0" * 4 + b"p" * 125) * count


async def pinger_that_never_reads_stops_being_read():
    flood = await RawWs.open(WS_URL, ssl=SSL)
    # Each pong is 127 bytes: unbounded, 3 s of this grew the server by hundreds of MB.
    burst = pings(512)
    before = host_rss()
    sent = 0
    pushed_back = False
    end = time.monotonic() + FLOOD
    while (left := end - time.monotonic()) > 0:
        flood.writer.write(burst)
        try:
            await asyncio.wait_for(flood.writer.drain(), left)
        except asyncio.TimeoutError:
            pushed_back = True
            break
        sent += len(burst)
    grown = host_rss() - before
    print(f"sent {sent / MB:.1f} MB of pings; server grew by {grown / MB:.1f} MB", file=sys.stderr)
    assert grown < 20 * MB, f"server grew by {grown / MB:.1f} MB"
    assert pushed_back, f"the server read all {sent / MB:.1f} MB"
    # The server itself goes on serving others.
    other = await RawWs.open(WS_URL, ssl=SSL)
    assert len((await other.register(role="pc"))["room"]) == 6
    other.close()
    flood.close()
    await flood.server_socket_closed(limit=WAIT)


async def guesses_from_one_address_are_held_back():
    pc = await RawWs.open(WS_URL, ssl=SSL, local="127.0.0.2")
    room = (await pc.register(role="pc"))["room"]
    wrong = f"{(int(room) + 1) % 10 ** len(room):0{len(room)}d}"
    throttled = metric("lumora_pair_throttled_total")

    start = time.monotonic()
    guessers = await asyncio.gather(*(RawWs.open(WS_URL, ssl=SSL, local="127.0.0.1", wait=2 * WAIT)
                                      for _ in range(GUESSES)))
    answered = []

    async def guess(raw):
        await raw.send("register", {"role": "tv", "deviceId": str(uuid.uuid4()), "deviceName": "guess",
                                    "room": wrong})
        answer = await raw.recv("error", wait=60)
        assert answer["payload"]["code"] == "room-not-found", answer
        answered.append(raw)
    guesses = [asyncio.ensure_future(guess(raw)) for raw in guessers]

    await asyncio.sleep(1)
    # Meanwhile another address is answered at once, a right code as well as a wrong one.
    tv = await RawWs.open(WS_URL, ssl=SSL, local="127.0.0.3")
    t = time.monotonic()
    assert (await tv.register(room=room))["room"] == room
    other = await RawWs.open(WS_URL, ssl=SSL, local="127.0.0.4")
    await other.send("register", {"role": "tv", "deviceId": str(uuid.uuid4()), "deviceName": "x", "room": wrong})
    assert (await other.recv("error"))["payload"]["code"] == "room-not-found"
    assert time.monotonic() - t < 1, time.monotonic() - t

    await asyncio.sleep(2 * INTERVAL + 1 - (time.monotonic() - start))
    elapsed = time.monotonic() - start
    done = len(answered)
    held = metric("lumora_pair_throttled_total") - throttled
    print(f"{done} of {GUESSES} guesses answered in {elapsed:.1f} s; {held} held back", file=sys.stderr)
    assert done <= BURST + int(elapsed / INTERVAL) + 1, done
    # Held back, not refused: they are answered as the back-off lets them through.
    assert done > BURST, done
    assert GUESSES - done <= held <= GUESSES - BURST, held

    for task in guesses:
        task.cancel()
    for raw in guessers + [tv, other, pc]:
        raw.close()
    # Connections gone while held back are let go soon, not when their turn would have come.
    for raw in [raw for raw in guessers if raw not in answered][:3]:
        assert await raw.server_socket_closed(limit=2 * WAIT) < 3


if SET == "pings":
    run_all(pinger_that_never_reads_stops_being_read, limit=30)
else:
    run_all(guesses_from_one_address_are_held_back, limit=60)
