#!/usr/bin/python3
"""A scriptable LG webOS TV for tests: SSAP over ws or wss, the pairing prompt, per-URI answers,
a pointer input socket that records frames, and a journal of everything it received.

    fake_tv.py [--host 127.0.0.1] [--port 0] [--tls [--cert C --key K | --cert-dir D]]
               [--pointer-plain] [--scenario FILE] [--journal FILE] [--ready-file FILE]
               [--ssdp [--ssdp-port 1900] [--ssdp-uuid U] [--ssdp-server TEXT]]

Once listening it prints one JSON line on standard output (and writes it to --ready-file):
    {"port": 3001, "pointer_port": null, "cert": "/path/cert.pem", "ssdp_port": null}

--ssdp also answers SSDP searches the way a webOS TV does (ssdp.py), with the SSAP address as
LOCATION; it joins the multicast group, so run it only inside a test network namespace.

Scenario (JSON object, every key optional):
    "keys":         client keys the TV already knows (registration without prompt)
    "issue_key":    the key issued when the user accepts the prompt ("fake-key-1" by default)
    "prompt_ms":    how long the user takes to accept (50)
    "pairing":      the answer steps to a "register" without a known key (default: prompt, wait
                    prompt_ms, "registered" with the issued key)
    "registered":   the answer steps to a "register" with a known key (default: "registered")
    "uris":         {"ssap://...": steps}; other URIs answer with the defaults below
    "late_ms":      the delay of the "late" shorthand (1000)
    "close_reply":  false: never answer the client's close frame (the connection stays open)
    "pointer_close_after": N: close the first pointer socket (with a close frame) after N frames;
                    the sockets opened after it stay open
    "pointer_stop_reading": true: read nothing on the pointer socket once it is open (a TV that
                    hangs with the socket open)

Steps are a list (or one shorthand string) run in order for one incoming message:
    {"send": VALUE}       send VALUE as JSON; the strings "$id", "$key", "$issued" and
                          "$pointer" in it become the message's id, the key given, the issued key
                          and the pointer socket URL
    {"text": "..."}       send raw text
    {"delay_ms": N}       wait
    {"close": true}       close the WebSocket with a close frame (code 1000)
    {"drop": true}        drop the TCP connection without a close frame
    {"stop_reading": true} read nothing more from this connection, answer no ping, keep it open
    {"prompt": true}      journal that the prompt is shown (the default pairing does)
    {"accept": true}      learn the issued key (the default pairing does)
Shorthands: "ok", "error", "refusal", "silence", "late", "foreign", "non-json", "close".

Journal: one JSON object a line, {"seq", "ms", "conn", "endpoint" ("ssap" | "pointer"), "event",
...}; events "open" (path), "recv" (text), "sent" (text), "prompt", "close-received" (code),
"closed". Frames on the pointer socket are journaled as "recv" with endpoint "pointer"; SSDP
datagrams as "search" (text, peer) with endpoint "ssdp".
"""

import argparse
import asyncio
import copy
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time

import websockets
import websockets.legacy.server
from websockets.legacy.protocol import State

DEFAULT_PAYLOADS = {
    "ssap://audio/getVolume": {"returnValue": True, "volume": 12, "muted": False},
    "ssap://tv/getExternalInputList": {
        "returnValue": True,
        "devices": [{"id": "HDMI_1", "label": "HDMI 1", "connected": True}],
    },
    "ssap://com.webos.service.networkinput/getPointerInputSocket": {"returnValue": True, "socketPath": "$pointer"},
    "ssap://system.launcher/launch": {"returnValue": True, "sessionId": "fake-session"},
}


class Journal:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8") if path else None
        self.seq = 0
        self.start = time.monotonic()
        # The SSDP responder journals from a thread of its own.
        self.lock = threading.Lock()

    def write(self, conn, endpoint, event, **fields):
        with self.lock:
            self.seq += 1
            if not self.file:
                return
            entry = {"seq": self.seq, "ms": round((time.monotonic() - self.start) * 1000), "conn": conn,
                     "endpoint": endpoint, "event": event}
            entry.update(fields)
            self.file.write(json.dumps(entry, ensure_ascii=False) + "\n")
            self.file.flush()


class Tv:
    def __init__(self, scenario, journal):
        self.scenario = scenario
        self.journal = journal
        self.keys = set(scenario.get("keys", []))
        self.issued = scenario.get("issue_key", "fake-key-1")
        self.pointer_url = None
        self.next_conn = 0
        self.pointer_closed = False

    def shorthand(self, name, uri):
        ok = {"send": {"type": "response", "id": "$id", "payload": DEFAULT_PAYLOADS.get(uri, {"returnValue": True})}}
        return {
            "ok": [ok],
            "error": [{"send": {"type": "error", "id": "$id", "error": "fake error"}}],
            "refusal": [{"send": {"type": "response", "id": "$id",
                                  "payload": {"returnValue": False, "errorText": "refused"}}}],
            "silence": [],
            "late": [{"delay_ms": self.scenario.get("late_ms", 1000)}, ok],
            "foreign": [{"send": {"type": "response", "id": "foreign", "payload": {"returnValue": True}}}, ok],
            "non-json": [{"text": "this is not JSON"}],
            "close": [{"close": True}],
        }[name]

    def steps_for(self, message):
        kind = message.get("type") if isinstance(message, dict) else None
        if kind == "register":
            key = (message.get("payload") or {}).get("client-key")
            if key is not None and key in self.keys:
                steps = self.scenario.get("registered",
                                          [{"send": {"type": "registered", "id": "$id",
                                                     "payload": {"client-key": "$key"}}}])
            else:
                steps = self.scenario.get("pairing", [
                    {"prompt": True},
                    {"send": {"type": "response", "id": "$id",
                              "payload": {"pairingType": "PROMPT", "returnValue": True}}},
                    {"delay_ms": self.scenario.get("prompt_ms", 50)},
                    {"accept": True},
                    {"send": {"type": "registered", "id": "$id", "payload": {"client-key": "$issued"}}},
                ])
            return steps, key
        uri = message.get("uri") if isinstance(message, dict) else None
        steps = self.scenario.get("uris", {}).get(uri, "ok")
        if isinstance(steps, str):
            steps = self.shorthand(steps, uri)
        return steps, None

    def substitute(self, value, ids):
        if isinstance(value, str):
            return ids.get(value, value)
        if isinstance(value, list):
            return [self.substitute(v, ids) for v in value]
        if isinstance(value, dict):
            return {k: self.substitute(v, ids) for k, v in value.items()}
        return value

    async def run_steps(self, ws, conn, message):
        steps, key = self.steps_for(message)
        ids = {"$id": message.get("id") if isinstance(message, dict) else None, "$key": key,
               "$issued": self.issued, "$pointer": self.pointer_url}
        for step in steps:
            if "delay_ms" in step:
                await asyncio.sleep(step["delay_ms"] / 1000)
            if step.get("prompt"):
                self.journal.write(conn, "ssap", "prompt")
            if step.get("accept"):
                self.keys.add(self.issued)
            if "send" in step or "text" in step:
                text = step["text"] if "text" in step else json.dumps(self.substitute(copy.deepcopy(step["send"]), ids))
                try:
                    await ws.send(text)
                except websockets.ConnectionClosed:
                    return
                self.journal.write(conn, "ssap", "sent", text=text)
            if step.get("close"):
                await ws.close()
                return
            if step.get("drop"):
                ws.transport.abort()
                return
            if step.get("stop_reading"):
                ws.transport.pause_reading()

    async def handler(self, ws, path):
        conn, endpoint = ws.tv_conn
        self.journal.write(conn, endpoint, "open", path=path)
        if endpoint == "pointer" and self.scenario.get("pointer_stop_reading"):
            ws.transport.pause_reading()
        tasks = set()
        frames = 0
        try:
            async for message in ws:
                if endpoint == "pointer":
                    frames += 1
                    if frames == self.scenario.get("pointer_close_after") and not self.pointer_closed:
                        self.pointer_closed = True
                        await ws.close()
                    continue
                if not isinstance(message, str):
                    continue
                try:
                    parsed = json.loads(message)
                except ValueError:
                    continue
                # Each message is answered on its own, so a late answer does not hold up the next.
                task = asyncio.ensure_future(self.run_steps(ws, conn, parsed))
                tasks.add(task)
                task.add_done_callback(tasks.discard)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.journal.write(conn, endpoint, "closed")


def make_protocol(tv):
    class Protocol(websockets.legacy.server.WebSocketServerProtocol):
        async def process_request(self, path, headers):
            tv.next_conn += 1
            self.tv_conn = (tv.next_conn, "pointer" if path.startswith("/pointer") else "ssap")
            return None

        # Messages are journaled as they come off the wire, in order with the close frame.
        async def read_message(self):
            message = await super().read_message()
            if message is not None:
                conn, endpoint = self.tv_conn
                text = message if isinstance(message, str) else message.hex()
                tv.journal.write(conn, endpoint, "recv", text=text, binary=not isinstance(message, str))
            return message

        async def write_close_frame(self, close, data=None):
            if self.close_rcvd is not None and self.close_sent is None and self.state is State.OPEN:
                conn, endpoint = self.tv_conn
                tv.journal.write(conn, endpoint, "close-received", code=self.close_rcvd.code)
                if tv.scenario.get("close_reply", True) is False:
                    # A TV that never answers: the connection stays open until the client drops it.
                    self.state = State.CLOSING
                    await asyncio.shield(self.connection_lost_waiter)
                    return
            await super().write_close_frame(close, data)

    return Protocol


def generate_cert(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-subj", "/CN=LG webOS TV", "-days", "30"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


async def main():
    parser = argparse.ArgumentParser(description="Scriptable LG webOS TV for tests")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--cert-dir", help="where a generated certificate is written")
    parser.add_argument("--pointer-plain", action="store_true",
                        help="serve the pointer socket without TLS on a port of its own")
    parser.add_argument("--scenario")
    parser.add_argument("--journal")
    parser.add_argument("--ready-file")
    parser.add_argument("--ssdp", action="store_true", help="answer SSDP searches (test namespaces only)")
    parser.add_argument("--ssdp-port", type=int, default=1900)
    parser.add_argument("--ssdp-uuid", default="fake-lg-tv")
    parser.add_argument("--ssdp-server", default="WebOS/4.1.0 UPnP/1.0")
    args = parser.parse_args()

    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    tv = Tv(scenario, Journal(args.journal))

    context = None
    cert = None
    if args.tls:
        cert, key = args.cert, args.key
        if not cert:
            directory = args.cert_dir or tempfile.mkdtemp(prefix="fake-tv-")
            cert, key = generate_cert(directory)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

    options = dict(create_protocol=make_protocol(tv), ping_interval=None, close_timeout=1)
    server = await websockets.serve(tv.handler, args.host, args.port, ssl=context, **options)
    port = server.sockets[0].getsockname()[1]
    host = f"[{args.host}]" if ":" in args.host else args.host
    pointer_port = None
    if args.pointer_plain:
        pointer = await websockets.serve(tv.handler, args.host, 0, **options)
        pointer_port = pointer.sockets[0].getsockname()[1]
        tv.pointer_url = f"ws://{host}:{pointer_port}/pointer"
    else:
        tv.pointer_url = f"{'wss' if args.tls else 'ws'}://{host}:{port}/pointer"

    ssdp_port = None
    if args.ssdp:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from ssdp import SsdpResponder

        def searched(data, peer):
            tv.journal.write(0, "ssdp", "search", text=data.decode("utf-8", "replace"), peer=f"{peer[0]}:{peer[1]}")

        iface = args.host if ":" not in args.host else "127.0.0.1"
        responder = SsdpResponder(uuid=args.ssdp_uuid, server=args.ssdp_server,
                                  location=f"http://{host}:{port}/", port=args.ssdp_port, iface=iface,
                                  on_request=searched).start()
        ssdp_port = responder.port

    ready = json.dumps({"port": port, "pointer_port": pointer_port, "cert": cert, "ssdp_port": ssdp_port})
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(ready + "\n")
        os.replace(tmp, args.ready_file)
    print(ready, flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
