"""Signaling load generator (loopback only, bounded in connections and seconds).

usage: load.py WS_URL SERVER_PID LABEL

Phase 1: 50 rooms of one "pc" and seven "tv" (400 connections); every "tv" sends "stats" twice a
second and every "pc" a burst of five "ice-candidate" each second, for 10 s. Phase 2: 20 pairs
relay as fast as the server takes it (at most 64 texts in flight per pair) for 10 s. Every text
carries its send time in an extra top-level key, which the server relays untouched.
Prints one table row per phase: relayed texts/s, p50/p99 latency, server CPU s, texts per CPU s,
and the server's peak RSS.
"""

import asyncio
import json
import os
import sys
import time
import uuid

import websockets

URL, PID, LABEL = sys.argv[1], int(sys.argv[2]), sys.argv[3]
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds():
    fields = open(f"/proc/{PID}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def peak_rss_mib():
    for line in open(f"/proc/{PID}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def text(type_, payload):
    return json.dumps({"id": str(uuid.uuid4()), "ts": int(time.time() * 1000), "type": type_,
                       "payload": payload, "sent": time.perf_counter()})


STATS = {"rttMs": 3.5, "bitrateKbps": 8000, "lossPct": 0, "fps": 60, "decoder": "hw"}
CANDIDATE = {"candidate": "candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host", "sdpMid": "0",
             "sdpMLineIndex": 0}


class Stats:
    def __init__(self):
        self.latencies = []
        self.received = 0


async def connect(role, room=None):
    ws = await websockets.connect(URL, open_timeout=10, max_queue=None, ping_interval=None)
    payload = {"role": role, "deviceId": str(uuid.uuid4()), "deviceName": role}
    if room:
        payload["room"] = room
    await ws.send(text("register", payload))
    while True:
        msg = json.loads(await asyncio.wait_for(ws.recv(), 10))
        if msg["type"] == "registered":
            return ws, msg["payload"]["room"]


async def receive(ws, stats, deadline, window=None):
    try:
        while time.perf_counter() < deadline + 1:
            raw = await asyncio.wait_for(ws.recv(), deadline + 1 - time.perf_counter())
            sent = json.loads(raw).get("sent")
            if sent is None:
                continue
            stats.received += 1
            stats.latencies.append(time.perf_counter() - sent)
            if window:
                window.release()
    except (asyncio.TimeoutError, websockets.ConnectionClosed):
        pass


async def tv_load(ws, deadline):
    while time.perf_counter() < deadline:
        await ws.send(text("stats", STATS))
        await asyncio.sleep(0.5)


async def pc_load(ws, deadline):
    while time.perf_counter() < deadline:
        for _ in range(5):
            await ws.send(text("ice-candidate", CANDIDATE))
        await asyncio.sleep(1.0)


async def flood(ws, window, deadline):
    while time.perf_counter() < deadline:
        await window.acquire()
        await ws.send(text("ice-candidate", CANDIDATE))


def row(phase, stats, seconds, cpu):
    lat = sorted(stats.latencies) or [0.0]
    p50 = lat[len(lat) // 2] * 1000
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000
    rate = stats.received / seconds
    per_cpu = stats.received / cpu if cpu > 0 else float("inf")
    print(f"| {LABEL} | {phase} | {rate:,.0f} | {p50:.2f} | {p99:.2f} | {cpu:.2f} | {per_cpu:,.0f} | "
          f"{peak_rss_mib():.1f} |", flush=True)


async def phase_rooms():
    sockets = []
    tasks = []
    stats = Stats()
    for _ in range(50):
        pc, room = await connect("pc")
        tvs = [(await connect("tv", room))[0] for _ in range(7)]
        sockets.append((pc, tvs))
    await asyncio.sleep(0.5)
    cpu0 = cpu_seconds()
    start = time.perf_counter()
    deadline = start + 10
    for pc, tvs in sockets:
        tasks.append(pc_load(pc, deadline))
        for ws in [pc] + tvs:
            tasks.append(receive(ws, stats, deadline))
        tasks.extend(tv_load(ws, deadline) for ws in tvs)
    await asyncio.gather(*tasks)
    row("400 conns, 50 rooms", stats, time.perf_counter() - start, cpu_seconds() - cpu0)
    for pc, tvs in sockets:
        for ws in [pc] + tvs:
            await ws.close()


async def phase_throughput():
    pairs = []
    for _ in range(20):
        a, room = await connect("pc")
        b, _ = await connect("tv", room)
        pairs.append((a, b))
    await asyncio.sleep(0.5)
    stats = Stats()
    cpu0 = cpu_seconds()
    start = time.perf_counter()
    deadline = start + 10
    tasks = []
    for a, b in pairs:
        window = asyncio.Semaphore(64)
        tasks.append(flood(a, window, deadline))
        tasks.append(receive(b, stats, deadline, window))
    await asyncio.gather(*tasks)
    row("throughput, 20 pairs", stats, time.perf_counter() - start, cpu_seconds() - cpu0)
    for a, b in pairs:
        await a.close()
        await b.close()


async def main():
    await phase_rooms()
    await phase_throughput()


asyncio.run(main())
