"""An es-stream receiver written from the ESS1 frame format alone, for the session's tests.

    ess1_receiver.py (--connect HOST:PORT | --relay HOST:PORT --token TOKEN
                      | --signaling WS_URL --room ROOM)
                     [--tls] [--frames N] [--control CMD ...] [--stats] [--session-stop]
                     [--h264 FILE] [--no-hello | --hellos N] [--source ADDR]
                     [--connect-after SECONDS] [--timeout SECONDS]

--connect reads the stream at HOST:PORT; --relay reads it through the relay at HOST:PORT, as a
"tv" with the session token TOKEN. --signaling first joins the room over the signaling
WebSocket as a "tv" (register, pair-request for its session token, hello offering only
es-stream), waits for "es-stream-open" and then connects where it says: straight to the desktop,
or through the relay (the hello line with the session token, then the answers up to "paired").
--tls wraps the stream in TLS as a client (the desktop's certificate is self-signed and is not
checked here; with --signaling the "tls" of "es-stream-open" decides). --no-hello joins the room
without saying "hello" and takes the "es-stream-open" that another receiver's hello brought: a
member that did not ask for the stream; --hellos says it N times, each after the
"es-stream-open" the one before brought (each restarts the stream), and reads the stream the last
one opened. --source makes both connections (signaling and stream) from ADDR, an address of this
host. --connect-after waits SECONDS after "es-stream-open" before connecting, so that another
receiver can come first.

It reads frames until it has seen N video frames (10 by default) and an acknowledgement for each
control it sent; after the third video frame it sends each --control command (a "control" message
on the control track), then a "stats" message when --stats is given, and, with --session-stop, a
"session-stop" before it closes. Video payloads go to FILE when given. One JSON object a line on
standard output:
    {"event": "joined"}                                     in the room (with --signaling)
    {"event": "open", "payload": {...}}                     an "es-stream-open" (with --signaling)
    {"event": "connected"}
    {"event": "frame", "track": 0, "flags": 3, "seq": 0, "pts": 0, "size": 1234, "nals": [7, 8, 5]}
    {"event": "control", "seq": 0, "flags": 0, "pts": 0, "message": {...}}
    {"event": "done"}  or  {"event": "error", "text": "..."}
"""
import argparse
import asyncio
import json
import socket
import ssl
import struct
import sys
import time
import uuid

# "ESS1", version, track, flags, sequence number, presentation time (µs), payload length.
HEADER = struct.Struct(">4sBBBIQI")
VIDEO, AUDIO, CONTROL = 0, 1, 2


def say(**fields):
    print(json.dumps(fields, ensure_ascii=False), flush=True)


def message(type_, payload):
    return json.dumps({"id": str(uuid.uuid4()), "ts": int(time.time() * 1000), "type": type_,
                       "payload": payload}, separators=(",", ":"))


def nal_types(access_unit):
    """The NAL unit types of an Annex B access unit, in order."""
    types = []
    i = 0
    n = len(access_unit)
    while True:
        start = access_unit.find(b"\x00\x00\x01", i)
        if start < 0 or start + 3 >= n:
            return types
        types.append(access_unit[start + 3] & 0x1F)
        i = start + 3


class Stream:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.seq = 0

    async def frame(self):
        header = await self.reader.readexactly(HEADER.size)
        magic, version, track, flags, seq, pts, length = HEADER.unpack(header)
        if magic != b"ESS1" or version != 1:
            raise RuntimeError(f"bad header {header.hex()}")
        return track, flags, seq, pts, await self.reader.readexactly(length)

    async def send(self, text):
        payload = text.encode()
        self.writer.write(HEADER.pack(b"ESS1", 1, CONTROL, 0, self.seq, 0, len(payload)) + payload)
        self.seq += 1
        await self.writer.drain()


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def read_line(reader):
    line = await reader.readline()
    if not line.endswith(b"\n"):
        raise RuntimeError("relay closed the connection")
    return json.loads(line)


async def via_relay(host, port, token, tls):
    """A connection paired by the relay, with TLS on top when asked."""
    sock = socket.create_connection((host, port), timeout=10)
    sock.sendall(json.dumps({"v": 1, "role": "tv", "token": token}, separators=(",", ":")).encode() + b"\n")
    # Byte by byte, so that nothing after the paired answer is taken from the stream.
    while True:
        line = b""
        while not line.endswith(b"\n"):
            chunk = sock.recv(1)
            if not chunk:
                raise RuntimeError("relay closed the connection")
            line += chunk
        ack = json.loads(line)
        if not ack.get("ok"):
            raise RuntimeError(f"relay refused: {ack.get('error')}")
        if ack.get("paired"):
            break
    sock.setblocking(False)
    reader, writer = await asyncio.open_connection(sock=sock, ssl=tls_context() if tls else None,
                                                   server_hostname="" if tls else None)
    return Stream(reader, writer)


async def join(args):
    """Joins the room as a receiver; the "es-stream-open" payload and the session token."""
    import websockets

    ws = await websockets.connect(args.signaling, open_timeout=10, ssl=tls_context()
                                  if args.signaling.startswith("wss://") else None,
                                  local_addr=(args.source, 0) if args.source else None)

    async def recv(type_):
        while True:
            msg = json.loads(await ws.recv())
            if msg["type"] == type_:
                return msg["payload"]
            if msg["type"] == "error":
                raise RuntimeError(f"signaling error: {msg['payload']}")

    await ws.send(message("register", {"role": "tv", "deviceId": str(uuid.uuid4()), "deviceName": "ess1",
                                       "room": args.room}))
    await recv("registered")
    await ws.send(message("pair-request", {"code": args.room, "method": "pin"}))
    token = (await recv("pair-confirm"))["sessionToken"]
    hellos = 0 if args.no_hello else args.hellos
    opened = None
    for i in range(max(hellos, 1)):
        if hellos:
            await ws.send(message("hello", {"platform": "tizen", "osVersion": "1", "appVersion": "1",
                                            "capabilities": {"transports": ["es-stream"],
                                                             "codecs": ["h264"], "audioCodecs": ["opus"],
                                                             "control": [], "maxFps": 30}}))
            await recv("capabilities")
        if i == 0:
            say(event="joined")
        opened = await recv("es-stream-open")
        say(event="open", payload=opened)
    return ws, opened, token


async def read_stream(args, opened, token):
    """Reads the stream where "es-stream-open" (`opened`) or the arguments say."""
    if opened:
        await asyncio.sleep(args.connect_after)
        if opened.get("relay"):
            stream = await via_relay(opened["host"], opened["port"], token, opened["tls"])
        else:
            reader, writer = await asyncio.open_connection(
                opened["host"], opened["port"], ssl=tls_context() if opened["tls"] else None,
                server_hostname="" if opened["tls"] else None,
                local_addr=(args.source, 0) if args.source else None)
            stream = Stream(reader, writer)
    elif args.relay:
        host, port = args.relay.rsplit(":", 1)
        stream = await via_relay(host, int(port), args.token, args.tls)
    else:
        host, port = args.connect.rsplit(":", 1)
        reader, writer = await asyncio.open_connection(host, int(port), ssl=tls_context() if args.tls else None,
                                                       server_hostname="" if args.tls else None)
        stream = Stream(reader, writer)
    say(event="connected")

    h264 = open(args.h264, "wb") if args.h264 else None
    waiting = set()
    video = 0
    while video < args.frames or waiting:
        track, flags, seq, pts, payload = await stream.frame()
        if track == CONTROL:
            msg = json.loads(payload.decode())
            say(event="control", seq=seq, flags=flags, pts=pts, message=msg)
            if msg["type"] == "control-ack":
                waiting.discard(msg["payload"]["requestId"])
            continue
        if track == VIDEO:
            video += 1
            if h264:
                h264.write(payload)
        say(event="frame", track=track, flags=flags, seq=seq, pts=pts, size=len(payload),
            nals=nal_types(payload) if track == VIDEO else [])
        if track == VIDEO and video == 3:
            for cmd in args.control:
                request = str(uuid.uuid4())
                waiting.add(request)
                await stream.send(message("control", {"cmd": cmd, "requestId": request}))
            if args.stats:
                await stream.send(message("stats", {"rttMs": 1.5, "bitrateKbps": 900.0, "lossPct": 0.0,
                                                    "fps": 15.0, "decoder": "ess1_receiver"}))
    if args.session_stop:
        await stream.send(message("session-stop", {"reason": "ess1-done"}))
    if h264:
        h264.close()
    stream.writer.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--connect")
    p.add_argument("--relay")
    p.add_argument("--token")
    p.add_argument("--signaling")
    p.add_argument("--room")
    p.add_argument("--tls", action="store_true")
    p.add_argument("--frames", type=int, default=10)
    p.add_argument("--control", action="append", default=[])
    p.add_argument("--stats", action="store_true")
    p.add_argument("--session-stop", action="store_true")
    p.add_argument("--h264")
    p.add_argument("--no-hello", action="store_true")
    p.add_argument("--hellos", type=int, default=1)
    p.add_argument("--source")
    p.add_argument("--connect-after", type=float, default=0)
    p.add_argument("--timeout", type=float, default=30)
    args = p.parse_args()

    ws = opened = token = None
    if args.signaling:
        ws, opened, token = await join(args)
    try:
        await read_stream(args, opened, token)
    finally:
        # Closed here, a refused receiver says so at once, not after the WebSocket's close timeout.
        if ws:
            await ws.close()
    say(event="done")


if __name__ == "__main__":
    try:
        asyncio.run(asyncio.wait_for(main(), float(sys.argv[sys.argv.index("--timeout") + 1])
                                     if "--timeout" in sys.argv else 30))
    except Exception as e:  # the test reads the reason
        say(event="error", text=f"{type(e).__name__}: {e}")
        sys.exit(1)
