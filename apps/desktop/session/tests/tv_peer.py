"""A receiver ("tv") written on Python's websockets: it joins the desktop's room on the real
signaling server, walks through one negotiation and checks what the desktop sends back.

    tv_peer.py WS_URL ROOM

Prints "step NAME" after each step whose answers were right, "FAIL REASON" and exit status 1 at
the first wrong one. The room's "discover" notices are skipped wherever they come. Steps:
  registered  joined the room as "tv"
  refused     a hello without H.264 got "error" {unsupported-capabilities} related to its id
  accepted    a hello of H.264 over es-stream and WebRTC with maxFps 30 got "capabilities"
              {transports [webrtc], codecs [h264], maxFps 30, the hello's control list}
  reported    sent "answer", "ice-candidate" and "stats", which the desktop answers with nothing
  acked       a "control" volume-up got "control-ack" {unsupported} with its request id
  waiting     waits for a "control" from the desktop (the test sends one) ...
  retried     ... and answered it "unsupported"; prints "request ID" before this step
Then it closes its connection.
"""
import asyncio
import json
import sys
import time
import uuid

import websockets

WS_URL, ROOM = sys.argv[1:3]
WAIT = 10


def say(line):
    print(line, flush=True)


class Fail(Exception):
    pass


def message(type_, payload):
    return {"id": str(uuid.uuid4()), "ts": int(time.time() * 1000), "type": type_, "payload": payload}


def hello(codecs, transports, max_fps=None):
    caps = {"transports": transports, "codecs": codecs, "control": ["volume", "key"]}
    if max_fps is not None:
        caps["maxFps"] = max_fps
    return message("hello", {"platform": "webos", "osVersion": "23", "appVersion": "1.0",
                             "deviceName": "Living room", "capabilities": caps})


def check(condition, what):
    if not condition:
        raise Fail(what)


class Tv:
    def __init__(self, ws):
        self.ws = ws

    async def send(self, msg):
        await self.ws.send(json.dumps(msg))
        return msg["id"]

    async def recv(self, type_):
        while True:
            text = await asyncio.wait_for(self.ws.recv(), WAIT)
            msg = json.loads(text)
            if msg["type"] == "discover":
                continue
            check(msg["type"] == type_, f"expected {type_}, got {text}")
            return msg["payload"]

    async def silent(self, seconds):
        try:
            while True:
                text = await asyncio.wait_for(self.ws.recv(), seconds)
                if json.loads(text)["type"] != "discover":
                    raise Fail(f"unexpected {text}")
        except asyncio.TimeoutError:
            pass


async def scenario(tv):
    await tv.send(message("register", {"role": "tv", "deviceId": str(uuid.uuid4()),
                                       "deviceName": "Living room", "room": ROOM}))
    registered = await tv.recv("registered")
    check(registered["room"] == ROOM, f"registered into {registered}")
    say("step registered")

    refused_id = await tv.send(hello(["hevc"], ["webrtc"]))
    error = await tv.recv("error")
    check(error == {"code": "unsupported-capabilities", "message": "H.264 обязателен (NFR-070)",
                    "relatesTo": refused_id}, f"refusal {error}")
    say("step refused")

    await tv.send(hello(["hevc", "h264"], ["es-stream", "webrtc"], max_fps=30))
    caps = (await tv.recv("capabilities"))["capabilities"]
    check(caps == {"transports": ["webrtc"], "codecs": ["h264"], "control": ["volume", "key"],
                   "maxFps": 30}, f"capabilities {caps}")
    say("step accepted")

    await tv.send(message("answer", {"sdp": "v=0\r\n"}))
    await tv.send(message("ice-candidate", {"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host",
                                            "sdpMid": "0", "sdpMLineIndex": 0}))
    await tv.send(message("stats", {"rttMs": 12.5, "bitrateKbps": 4000, "lossPct": 0.0, "fps": 30,
                                    "decoder": "hw", "candidateType": "host"}))
    await tv.silent(0.3)
    say("step reported")

    request = str(uuid.uuid4())
    await tv.send(message("control", {"cmd": "volume-up", "requestId": request}))
    ack = await tv.recv("control-ack")
    check(ack == {"requestId": request, "status": "unsupported"}, f"ack {ack}")
    say("step acked")

    say("step waiting")
    control = await tv.recv("control")
    check(control["cmd"] == "volume-up", f"control {control}")
    say(f"request {control['requestId']}")
    await tv.send(message("control-ack", {"requestId": control["requestId"], "status": "unsupported"}))
    say("step retried")


async def main():
    async with websockets.connect(WS_URL, open_timeout=WAIT) as ws:
        try:
            await scenario(Tv(ws))
        except (Fail, asyncio.TimeoutError, websockets.ConnectionClosed) as e:
            say(f"FAIL {type(e).__name__} {e}")
            return 1
    return 0


sys.exit(asyncio.run(main()))
