"""A scripted signaling server for the session's odd cases, written on Python's websockets.

    ws_peer.py SCENARIO [--cert PEM --key PEM]

Prints "port N" once it listens on 127.0.0.1, then one line per event of the first connection:
"recv TEXT" for each text message, "pong" when a ping was answered, "closed CODE" at the end.
Scenarios:
  record  reads until the client closes
  odd     after the first message: a text that is not JSON, a binary message, a ping, a valid
          "discover", then a normal close
  drop    after the first message: drops the TCP connection without a close frame
  hello   after the first message: "registered" into room 482913, then a receiver's "hello" of
          H.264 over WebRTC, as the server passes one on; then reads until the client closes
"""
import asyncio
import json
import ssl
import sys
import uuid

import websockets


def say(line):
    print(line, flush=True)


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
        elif scenario == "hello":
            def message(type_, payload):
                return json.dumps({"id": str(uuid.uuid4()), "ts": 1, "type": type_, "payload": payload})
            await ws.send(message("registered", {"peerId": str(uuid.uuid4()), "room": "482913"}))
            await ws.send(message("hello", {
                "platform": "webos", "osVersion": "23", "appVersion": "1.0", "deviceName": "Living room",
                "capabilities": {"transports": ["webrtc"], "codecs": ["h264"], "control": []}}))
        async for message in ws:
            say("recv " + (message if isinstance(message, str) else "<binary>"))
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
        await asyncio.wait_for(done, 60)


asyncio.run(main())
