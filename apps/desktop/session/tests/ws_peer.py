"""A scripted signaling server for the session's odd cases, written on Python's websockets.

    ws_peer.py SCENARIO [--cert PEM --key PEM]

Prints "port N" once it listens on 127.0.0.1, then one line per event of the first connection:
"recv TEXT" for each text message, "pong" when a ping was answered, "closed CODE" at the end.
Scenarios:
  record  reads until the client closes
  odd     after the first message: a text that is not JSON, a binary message, a ping, a valid
          "discover", then a normal close
  drop    after the first message: drops the TCP connection without a close frame
  flood:N:FILE  after the first message: a receiver's "hello" for es-stream; once FILE exists, N
          "stats" texts at once, then "flooded"; reads until the client closes
  silent  after the first message: stops reading its socket, so it answers no ping and takes no
          more bytes, and keeps the connection open without a word (a host gone without a FIN)
  flood   after the first message: sends 30000 texts of 1000 bytes ("0000000001 xxx..."), then
          prints "flooded"
  hello   after the first message: "registered" into room 482913, then a receiver's "hello" of
          H.264 over WebRTC, as the server passes one on; then reads until the client closes
"""
import asyncio
import json
import os
import ssl
import sys
import uuid

import websockets


def say(line):
    print(line, flush=True)


def message(type_, payload):
    return json.dumps({"id": str(uuid.uuid4()), "ts": 1, "type": type_, "payload": payload})


async def read_all(ws):
    async for text in ws:
        say("recv " + (text if isinstance(text, str) else "<binary>"))


async def handler(ws, scenario, done):
    try:
        first = await ws.recv()
        say("recv " + first)
        if scenario == "odd":
            await ws.send("this is not json")
            await ws.send(b"\x00\x01binary")
            pong = await ws.ping()
            await asyncio.wait_for(pong, 5)
            say("pong")
            await ws.send(json.dumps({"id": str(uuid.uuid4()), "ts": 1, "type": "discover",
                                      "payload": {"room": "123456", "peers": []}}))
            await ws.close(1000)
        elif scenario == "drop":
            ws.transport.abort()
        elif scenario.startswith("flood:"):
            _, count, trigger = scenario.split(":", 2)
            await ws.send(message("hello", {"platform": "tizen", "osVersion": "1", "appVersion": "1",
                                            "capabilities": {"transports": ["es-stream"], "codecs": ["h264"],
                                                             "control": [], "maxFps": 30}}))
            reader = asyncio.ensure_future(read_all(ws))
            for _ in range(3000):
                if os.path.exists(trigger):
                    break
                await asyncio.sleep(0.01)
            for i in range(int(count)):
                await ws.send(message("stats", {"rttMs": float(i), "bitrateKbps": 1.0, "lossPct": 0.0,
                                                "fps": 1.0, "decoder": "flood"}))
            say("flooded")
            await reader
        elif scenario == "silent":
            ws.transport.pause_reading()
            await asyncio.sleep(3600)
        elif scenario == "flood":
            for i in range(30000):
                await ws.send(f"{i:010d} " + "x" * 989)
            say("flooded")
        elif scenario == "hello":
            await ws.send(message("registered", {"peerId": str(uuid.uuid4()), "room": "482913"}))
            await ws.send(message("hello", {
                "platform": "webos", "osVersion": "23", "appVersion": "1.0", "deviceName": "Living room",
                "capabilities": {"transports": ["webrtc"], "codecs": ["h264"], "control": []}}))
        if not scenario.startswith("flood:"):
            await read_all(ws)
    except websockets.ConnectionClosed:
        pass
    say(f"closed {ws.close_code}")
    done.set_result(None)


async def main():
    scenario = sys.argv[1]
    ctx = None
    if "--cert" in sys.argv:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[sys.argv.index("--cert") + 1], sys.argv[sys.argv.index("--key") + 1])
    done = asyncio.get_running_loop().create_future()
    async with websockets.serve(lambda ws, path=None: handler(ws, scenario, done), "127.0.0.1", 0,
                                ssl=ctx) as server:
        say(f"port {server.sockets[0].getsockname()[1]}")
        # A flood's reader may take long to drain it (a sanitizer build on a busy machine).
        await asyncio.wait_for(done, 180 if scenario.startswith("flood") else 60)


asyncio.run(main())
