"""Signaling scenarios driven by an independent WebSocket client (python3-websockets), with the
session tokens checked by an independent JWT implementation (python3-jwt).

usage: ws_scenarios.py WS_URL METRICS_URL SECRET_FILE [CA_FILE]
Exits 0 when every scenario passed; prints the failing one otherwise.
"""

import asyncio
import base64
import json
import re
import ssl
import sys
import time
import urllib.request
import uuid

import jwt
import websockets
from scenario_runner import run_all

WS_URL, METRICS_URL, SECRET_FILE = sys.argv[1:4]
CA_FILE = sys.argv[4] if len(sys.argv) > 4 else None
SECRET = open(SECRET_FILE, "rb").read()
SSL = ssl.create_default_context(cafile=CA_FILE) if CA_FILE else None
TTL = 2_592_000
WAIT = 5


def message(type_, payload, **extra):
    return json.dumps({"id": str(uuid.uuid4()), "ts": int(time.time() * 1000), "type": type_,
                       "payload": payload, **extra})


def metric(name):
    ctx = SSL if METRICS_URL.startswith("https") else None
    text = urllib.request.urlopen(METRICS_URL, context=ctx, timeout=WAIT).read().decode()
    return int(re.search(r"^" + re.escape(name) + r" (-?\d+)$", text, re.M).group(1))


class Peer:
    @classmethod
    async def open(cls, local=None):
        """`local`: the address to connect from, such as another one of 127.0.0.0/8."""
        self = cls()
        self.ws = await websockets.connect(WS_URL, ssl=SSL, open_timeout=WAIT, max_size=None,
                                           local_addr=(local, 0) if local else None)
        return self

    async def send(self, type_, payload, **extra):
        text = message(type_, payload, **extra)
        await self.ws.send(text)
        return json.loads(text)["id"], text

    async def recv_text(self):
        text = await asyncio.wait_for(self.ws.recv(), WAIT)
        assert isinstance(text, str), text
        return text

    async def recv(self, type_=None):
        msg = json.loads(await self.recv_text())
        if type_ is not None:
            assert msg["type"] == type_, msg
        return msg

    async def error(self, code, relates_to=None, message=None):
        msg = await self.recv("error")
        assert msg["payload"]["code"] == code, msg
        assert msg["payload"].get("relatesTo") == relates_to, msg
        if message is not None:
            assert msg["payload"]["message"] == message, msg
        return msg["payload"]["message"]

    async def silent(self, seconds=0.3):
        try:
            msg = await asyncio.wait_for(self.ws.recv(), seconds)
        except asyncio.TimeoutError:
            return
        raise AssertionError(f"unexpected message {msg}")

    async def register(self, role="tv", room=None, token=None, name="device"):
        payload = {"role": role, "deviceId": str(uuid.uuid4()), "deviceName": name}
        if room is not None:
            payload["room"] = room
        if token is not None:
            payload["sessionToken"] = token
        mid, _ = await self.send("register", payload)
        return mid

    async def registered(self, role="tv", room=None, token=None, name="device"):
        await self.register(role, room, token, name)
        msg = await self.recv("registered")
        return msg["payload"]

    async def pair(self, code):
        await self.send("pair-request", {"code": code, "method": "pin"})
        return (await self.recv("pair-confirm"))["payload"]

    async def closed(self):
        try:
            await asyncio.wait_for(self.ws.wait_closed(), WAIT)
        except asyncio.TimeoutError:
            raise AssertionError("connection stayed open")

    async def close(self):
        await self.ws.close()


def peer_ids(discover):
    return sorted(p["peerId"] for p in discover["payload"]["peers"])


async def desktop_and_tv():
    pc = await Peer.open()
    reg = await pc.registered("pc", name="desktop")
    tv = await Peer.open()
    tv_reg = await tv.registered("tv", room=reg["room"], name="living room")
    discover = await pc.recv("discover")
    assert peer_ids(discover) == sorted([reg["peerId"], tv_reg["peerId"]]), discover
    return pc, reg, tv, tv_reg


async def bad_input_keeps_the_connection():
    p = await Peer.open()
    await p.ws.send("not json")
    assert (await p.error("invalid-message")).startswith("invalid message: ")
    await p.ws.send(message("bogus", {}))
    await p.error("unknown-type", message="unknown message type: bogus")
    await p.ws.send(json.dumps({"id": str(uuid.uuid4()), "ts": -1, "type": "pause", "payload": {}}))
    await p.error("invalid-message")
    mid, _ = await p.send("hello", {"platform": "webos", "osVersion": "1", "appVersion": "1",
                                    "capabilities": {"transports": [], "codecs": [], "control": []}})
    await p.error("not-registered", mid, "send `register` first")
    await p.ws.send(b"\x00\x01")
    await p.error("binary-not-supported", message="signaling accepts text frames only")
    reg = await p.registered("pc")
    mid = await p.register("pc")
    await p.error("already-registered", mid, "connection already registered")
    mid, _ = await p.send("registered", {"peerId": reg["peerId"], "room": reg["room"]})
    await p.error("server-only", mid, "this message type is sent by the server")
    mid, _ = await p.send("ice-servers", {})
    await p.error("no-ice-servers", mid, "сервер работает без STUN/TURN: только LAN и прямое соединение")
    mid, _ = await p.send("offer", {"sdp": "v=0"})
    await p.error("no-peer", mid, "no other peer in room")
    await p.close()


async def register_discover_relay():
    created = metric("lumora_rooms_created_total")
    started = metric("lumora_sessions_started_total")
    pc, reg, tv, tv_reg = await desktop_and_tv()
    assert re.fullmatch(r"\d{6}", reg["room"]) and reg["pairCode"] == reg["room"], reg
    assert "pairCode" not in tv_reg and tv_reg["room"] == reg["room"], tv_reg
    assert metric("lumora_rooms_created_total") == created + 1
    # Relayed byte for byte: spacing, key order and unknown top-level keys survive.
    text = '{ "type":"offer", "payload":{"sdp":"v=0\\r\\n"}, "extra":[1,2], "ts":17, "id":"%s" }' % uuid.uuid4()
    await pc.ws.send(text)
    assert await tv.recv_text() == text
    await tv.send("discover", {})
    discover = await tv.recv("discover")
    assert discover["payload"]["room"] == reg["room"] and len(discover["payload"]["peers"]) == 2
    _, start = await tv.send("session-start", {"transport": "webrtc"})
    assert await pc.recv_text() == start
    assert metric("lumora_sessions_started_total") == started + 1
    srflx = metric('lumora_connections_total{candidate_type="srflx"}')
    host = metric('lumora_connections_total{candidate_type="host"}')
    for kind in ("srflx", "host"):
        _, stats = await tv.send("stats", {"rttMs": 1, "bitrateKbps": 2, "lossPct": 0, "fps": 30,
                                           "decoder": "hw", "candidateType": kind})
        assert await pc.recv_text() == stats
    assert metric('lumora_connections_total{candidate_type="srflx"}') == srflx + 1
    assert metric('lumora_connections_total{candidate_type="host"}') == host
    # A blank in front of the code is not trimmed for register.
    stray = await Peer.open()
    mid = await stray.register(room=" " + reg["room"])
    await stray.error("room-not-found", mid, "room-not-found")
    await stray.close()
    active = metric("lumora_peers_active")
    await tv.close()
    stop = await pc.recv("session-stop")
    assert stop["payload"] == {"reason": "peer-disconnected"}, stop
    assert peer_ids(await pc.recv("discover")) == [reg["peerId"]]
    await asyncio.sleep(0.1)
    assert metric("lumora_peers_active") == active - 1
    await pc.close()


async def bursts_in_order():
    # Texts relayed while others wait for the same socket share its writes; each must still arrive
    # whole, byte for byte and in order, across the sizes where frame headers and fragments change
    # and beyond what one write takes.
    pc, reg, tv, tv_reg = await desktop_and_tv()
    sizes = [0, 1, 125, 126, 4000, 4096, 4097, 65535, 65536, 70000, 300_000] + [200] * 300
    def texts(who):
        return [message("ice-candidate", {"candidate": who * n, "sdpMid": "0", "sdpMLineIndex": i})
                for i, n in enumerate(sizes)]
    pc_texts, tv_texts = texts("p"), texts("t")
    async def burst(sender, out):
        for i, text in enumerate(out):
            await sender.ws.send(text)
            if i == len(out) // 2:
                await asyncio.wait_for(await sender.ws.ping(), WAIT)
    async def receive(receiver, expected):
        for text in expected:
            assert await receiver.recv_text() == text
    await asyncio.gather(burst(pc, pc_texts), burst(tv, tv_texts), receive(tv, pc_texts),
                         receive(pc, tv_texts))
    await tv.close()
    await pc.recv("session-stop")
    await pc.recv("discover")
    await pc.close()


def check_token(token, expires_at, sub, room, role):
    claims = jwt.decode(token, SECRET, algorithms=["HS256"])
    assert claims["sub"] == sub and claims["room"] == room and claims["role"] == role, claims
    assert claims["exp"] - claims["iat"] == TTL and expires_at == claims["exp"] * 1000, claims
    assert jwt.get_unverified_header(token) == {"alg": "HS256", "typ": "JWT"}
    payload = token.split(".")[1]
    raw = base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)).decode()
    assert list(json.loads(raw)) == ["sub", "room", "role", "exp", "iat"] and " " not in raw, raw


async def pairing_and_rejoin():
    pc, reg, tv, tv_reg = await desktop_and_tv()
    ok = metric("lumora_pair_ok_total")
    confirm = await pc.pair("\u3000 " + reg["room"] + "\t")
    assert confirm["ok"] and "error" not in confirm, confirm
    check_token(confirm["sessionToken"], confirm["expiresAt"], reg["peerId"], reg["room"], "pc")
    notice = (await tv.recv("pair-confirm"))["payload"]
    assert notice == {"ok": True, "expiresAt": confirm["expiresAt"]}, notice
    assert metric("lumora_pair_ok_total") == ok + 1

    # A receiver in another room pairs into the desktop's room by PIN.
    other = await Peer.open()
    other_reg = await other.registered("tv", name="kitchen")
    moved = await other.pair(reg["room"])
    assert moved["ok"], moved
    check_token(moved["sessionToken"], moved["expiresAt"], other_reg["peerId"], reg["room"], "tv")
    for member in (pc, tv):
        assert (await member.recv("pair-confirm"))["payload"] == {"ok": True, "expiresAt": moved["expiresAt"]}
        assert other_reg["peerId"] in peer_ids(await member.recv("discover"))

    # It comes back with its token, claiming another role: the token's role holds.
    await other.close()
    for member in (pc, tv):
        await member.recv("session-stop")
        await member.recv("discover")
    created = metric("lumora_rooms_created_total")
    again = await Peer.open()
    back = await again.registered("pc", token=moved["sessionToken"], name="kitchen")
    assert back == {"peerId": other_reg["peerId"], "room": reg["room"]}, back
    listed = (await pc.recv("discover"))["payload"]["peers"]
    assert {"peerId": other_reg["peerId"], "role": "tv", "deviceName": "kitchen"} in listed, listed
    await tv.recv("discover")

    # A second connection with the same token replaces the first; when the first one closes it
    # takes nothing with it.
    replacement = await Peer.open()
    await replacement.registered(token=moved["sessionToken"], name="kitchen")
    await pc.recv("discover")
    await tv.recv("discover")
    await again.close()
    await pc.silent()
    mid, offer = await pc.send("offer", {"sdp": "v=0"})
    assert await replacement.recv_text() == offer
    assert await tv.recv_text() == offer

    # Every member gone: the token recreates the room, which counts as no new room.
    for p in (pc, tv, replacement):
        await p.close()
    await asyncio.sleep(0.2)
    lone = await Peer.open()
    back = await lone.registered(token=confirm["sessionToken"], name="desktop")
    assert back == {"peerId": reg["peerId"], "room": reg["room"]}, back
    assert metric("lumora_rooms_created_total") == created
    await lone.close()


async def full_room():
    """A room of eight: its code and its members."""
    owner = await Peer.open()
    room = (await owner.registered("pc"))["room"]
    members = [owner]
    for _ in range(7):
        p = await Peer.open()
        await p.registered(room=room)
        members.append(p)
    return room, members


async def full_room_and_move_back():
    full, members = await full_room()
    ninth = await Peer.open()
    mid = await ninth.register(room=full)
    await ninth.error("room-full", mid, "room-full")
    # A registered peer elsewhere tries to pair into the full room and lands back in its own.
    home_owner = await Peer.open()
    home = await home_owner.registered("pc")
    await ninth.registered(room=home["room"])
    await home_owner.recv("discover")
    refused = await ninth.pair(full)
    assert refused == {"ok": False, "error": "room-full"}, refused
    await home_owner.recv("session-stop")
    assert len((await home_owner.recv("discover"))["payload"]["peers"]) == 1
    await home_owner.silent()
    _, text = await ninth.send("offer", {"sdp": "v=0"})
    assert await home_owner.recv_text() == text
    for p in members + [ninth, home_owner]:
        await p.close()


async def replaced_connection_fails_to_move():
    # A receiver came back by token on a second connection; the first one, still open, tries to
    # pair into a full room. Coming back from that attempt it must not take the room entry from the
    # newer connection.
    pc, reg, tv, tv_reg = await desktop_and_tv()
    token = (await tv.pair(reg["room"]))["sessionToken"]
    await pc.recv("pair-confirm")
    newer = await Peer.open()
    await newer.registered(token=token)
    await pc.recv("discover")
    full, members = await full_room()
    assert await tv.pair(full) == {"ok": False, "error": "room-full"}
    _, offer = await pc.send("offer", {"sdp": "v=0"})
    assert await newer.recv_text() == offer
    await tv.silent()
    for p in members + [pc, tv, newer]:
        await p.close()


async def failure_limit():
    # Each guesser from an address of its own: one address that misses this often is held back.
    failed = metric("lumora_pair_failed_total")
    p = await Peer.open(local="127.0.0.2")
    await p.registered("pc")
    for attempt in range(5):
        mid, _ = await p.send("pair-request", {"code": "x%d" % attempt, "method": "pin"})
        assert (await p.recv("pair-confirm"))["payload"] == {"ok": False, "error": "room-not-found"}
    await p.error("too-many-attempts", mid, "too many failed pair requests")
    await p.closed()
    assert metric("lumora_pair_failed_total") == failed + 5
    # Guessing codes through register counts the same way.
    q = await Peer.open(local="127.0.0.3")
    for attempt in range(5):
        mid = await q.register(room="99999%d" % attempt)
        await q.error("room-not-found", mid)
    await q.error("too-many-attempts", mid)
    await q.closed()
    # Four misses do not close.
    r = await Peer.open(local="127.0.0.4")
    await r.registered("pc")
    for attempt in range(4):
        await r.pair("none")
    await r.send("discover", {})
    await r.recv("discover")
    await r.close()


async def foreign_tokens():
    now = int(time.time())
    base = {"sub": str(uuid.uuid4()), "room": "4711", "role": "tv", "exp": now + 60, "iat": now}
    cases = [
        (jwt.encode({**base, "exp": now - 2}, SECRET, algorithm="HS256"), None),
        (jwt.encode({**base, "extra": 1}, SECRET, algorithm="HS256"), None),
        (jwt.encode({**base, "exp": now - 30}, SECRET, algorithm="HS256"), "expired"),
        (jwt.encode(base, SECRET, algorithm="HS512"), "algorithm"),
        (jwt.encode(base, None, algorithm="none"), "algorithm"),
        (jwt.encode(base, b"another secret", algorithm="HS256"), "signature"),
        (jwt.encode({k: v for k, v in base.items() if k != "role"}, SECRET, algorithm="HS256"), "`role`"),
        ("no-dots-at-all", "malformed"),
    ]
    for token, refusal in cases:
        p = await Peer.open()
        mid = await p.register(token=token)
        if refusal is None:
            reg = await p.recv("registered")
            assert reg["payload"] == {"peerId": base["sub"], "room": "4711"}, reg
        else:
            text = await p.error("invalid-token", mid)
            assert text.startswith("invalid session token: ") and refusal in text, (refusal, text)
        await p.close()
        await asyncio.sleep(0.05)


run_all(bad_input_keeps_the_connection, register_discover_relay, bursts_in_order, pairing_and_rejoin,
       full_room_and_move_back, replaced_connection_fails_to_move, failure_limit, foreign_tokens)
