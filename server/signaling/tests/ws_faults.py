"""Faults of the WebSocket layer, shown with a receiver that answers neither pings nor close frames
(raw_ws) in the room of a well-behaved desktop (python3-websockets).

usage: ws_faults.py faults|silence WS_URL METRICS_URL [CA_FILE]
"faults": protocol violations and the frame and message limits; "silence": a receiver that stays
silent for longer than a stock WebSocket server's keep-alive ping interval (150 s).
"""

import asyncio
import json
import re
import ssl
import sys
import time
import urllib.request
import uuid

import websockets
from raw_ws import OP_CONTINUATION, OP_TEXT, RawWs
from scenario_runner import run_all

SET, WS_URL, METRICS_URL = sys.argv[1:4]
CA_FILE = sys.argv[4] if len(sys.argv) > 4 else None
SSL = ssl.create_default_context(cafile=CA_FILE) if CA_FILE else None
WAIT = 5
MIB = 1 << 20
# The stock Beast server pings after half its 300 s idle limit.
SILENCE = 155
# For the server to take in 64 MiB, also in a sanitizer build.
BULK_WAIT = 60


def message(type_, payload):
    return json.dumps({"id": str(uuid.uuid4()), "ts": int(time.time() * 1000), "type": type_,
                       "payload": payload})


def metric(name):
    text = urllib.request.urlopen(METRICS_URL, context=SSL, timeout=WAIT).read().decode()
    return int(re.search(r"^" + re.escape(name) + r" (-?\d+)$", text, re.M).group(1))


async def recv(ws, type_, wait=WAIT):
    msg = json.loads(await asyncio.wait_for(ws.recv(), wait))
    assert msg["type"] == type_, msg
    return msg


async def room_with_raw_receiver():
    pc = await websockets.connect(WS_URL, ssl=SSL, open_timeout=WAIT, max_size=None)
    await pc.send(message("register", {"role": "pc", "deviceId": str(uuid.uuid4()), "deviceName": "pc"}))
    room = (await recv(pc, "registered"))["payload"]["room"]
    raw = await RawWs.open(WS_URL, ssl=SSL, wait=WAIT)
    await raw.register(room)
    await recv(pc, "discover")
    return pc, raw


async def left_at_once(pc):
    """The room is told within 2 s that its receiver is gone."""
    await recv(pc, "session-stop", wait=2)
    assert len((await recv(pc, "discover"))["payload"]["peers"]) == 1


async def violations_end_membership_at_once():
    async def violate(send_violation, code):
        pc, raw = await room_with_raw_receiver()
        send_violation(raw)
        await raw.drain()
        await left_at_once(pc)
        assert await raw.close_frame() == code
        await raw.end_of_stream()
        # The raw client never closes: the server gives up on it after 5 s.
        assert await raw.server_socket_closed(limit=8) < 7
        raw.close()
        await pc.close()

    active = metric("lumora_peers_active")
    await asyncio.gather(violate(lambda raw: raw.frame(OP_TEXT, b"\xff\xfe"), 1007),
                         violate(lambda raw: raw.frame(OP_TEXT, b"{}", mask=False), 1002))
    assert metric("lumora_peers_active") == active


async def frame_and_message_limits():
    pc, raw = await room_with_raw_receiver()
    frame = b"a" * (16 * MIB)
    # A message of 64 MiB in four frames of 16 MiB is read (and refused as JSON).
    for i in range(4):
        raw.frame(OP_CONTINUATION if i else OP_TEXT, frame, fin=i == 3)
    await raw.drain()
    assert (await raw.recv("error", wait=BULK_WAIT))["payload"]["code"] == "invalid-message"
    # A fifth frame of one byte more is over the message limit.
    for i in range(4):
        raw.frame(OP_CONTINUATION if i else OP_TEXT, frame, fin=False)
    raw.frame(OP_CONTINUATION, b"a")
    await raw.drain()
    assert await raw.close_frame(wait=BULK_WAIT) == 1009
    await left_at_once(pc)
    raw.close()

    # A frame of 16 MiB and one byte is over the frame limit, refused on its header.
    raw = await RawWs.open(WS_URL, ssl=SSL, wait=WAIT)
    await raw.register(await room_of(pc))
    await recv(pc, "discover")
    raw.frame(OP_TEXT, b"a" * 1000, length=16 * MIB + 1)
    await raw.drain()
    assert await raw.close_frame() == 1009
    await left_at_once(pc)
    await raw.end_of_stream()
    raw.close()
    await pc.close()


async def room_of(pc):
    await pc.send(message("discover", {}))
    return (await recv(pc, "discover"))["payload"]["room"]


async def silent_receiver_keeps_its_place():
    pc, raw = await room_with_raw_receiver()
    active = metric("lumora_peers_active")
    try:
        frame = await raw.next_frame(wait=SILENCE)
        raise AssertionError(f"the server sent {frame[1]:#x} to a silent receiver")
    except asyncio.TimeoutError:
        pass
    assert metric("lumora_peers_active") == active
    offer = message("offer", {"sdp": "v=0"})
    await pc.send(offer)
    assert await raw.recv("offer") == json.loads(offer)
    raw.close()
    await pc.close()


if SET == "faults":
    run_all(violations_end_membership_at_once, frame_and_message_limits, limit=3 * BULK_WAIT)
else:
    run_all(silent_receiver_keeps_its_place, limit=SILENCE + 30)
