#!/usr/bin/python3
"""A TV receiver for the end-to-end tests: GStreamer's webrtcbin behind the signaling protocol.

Usage: webrtc_receiver.py --url WS_URL --room ROOM [--fingerprint SHA256] [--max-fps N]

Connects to the signaling server (for wss:// only to the certificate with the given SHA-256
fingerprint), registers as "tv" in ROOM, says hello (webOS, WebRTC, H.264 and Opus), answers the
desktop's offer, exchanges ICE candidates, decodes picture and sound and sends "stats" once a
second. It prints what it sees as JSON lines on standard output:
  {"event": "registered"}
  {"event": "capabilities", "capabilities": {...}}   the desktop's reply, keys in wire order
  {"event": "offer"}, {"event": "answer"}            the negotiation as it goes
  {"event": "state", "state": "connected"}           each connection state of webrtcbin
  {"event": "ice", "state": "checking"}              each ICE connection state
  {"event": "local-candidate" | "remote-candidate", "candidate": "..."}
  {"event": "stats", "video": N, "audio": N, "fps": F, "kbps": F, "loss": F}   once a second
  {"event": "session-stop", "reason": "..."}         then it ends with status 0
It ends by itself after 60 s (status 3), and with status 2 when it cannot connect or the
certificate is not the expected one.
"""

import argparse
import asyncio
import hashlib
import json
import ssl
import sys
import threading
import time
import uuid

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import Gst, GstSdp, GstWebRTC  # noqa: E402

import websockets  # noqa: E402

LIFETIME_S = 60


def say(event, **fields):
    print(json.dumps({"event": event, **fields}, separators=(",", ":")), flush=True)


def envelope(kind, payload):
    return json.dumps(
        {"id": str(uuid.uuid4()), "ts": int(time.time() * 1000), "type": kind, "payload": payload}
    )


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.buffers = 0
        self.bytes = 0

    def probe(self, _pad, info):
        buffer = info.get_buffer()
        with self.lock:
            self.buffers += 1
            self.bytes += buffer.get_size() if buffer else 0
        return Gst.PadProbeReturn.OK

    def read(self):
        with self.lock:
            return self.buffers, self.bytes


class Receiver:
    """webrtcbin and its decoders; talks to the signaling side only through `send`."""

    def __init__(self, send):
        self.send = send
        self.video = Counter()  # decoded pictures
        self.audio = Counter()  # decoded sound buffers
        self.rtp = Counter()  # video RTP as it arrives, for the bitrate
        # The desktop's candidates wait until the offer and our answer are both applied: added
        # before the answer, libnice may never start its checks.
        self.lock = threading.Lock()
        self.answer_applied = False
        self.early_candidates = []
        self.pipeline = Gst.Pipeline.new("receiver")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", "recv")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        self.webrtc.set_property("latency", 100)
        self.pipeline.add(self.webrtc)
        self.webrtc.connect("on-ice-candidate", self.on_ice_candidate)
        self.webrtc.connect("pad-added", self.on_pad_added)
        self.webrtc.connect("notify::connection-state", self.on_state)
        self.webrtc.connect("notify::ice-connection-state", self.on_ice_state)
        self.pipeline.set_state(Gst.State.PLAYING)

    def stop(self):
        self.pipeline.set_state(Gst.State.NULL)

    def on_state(self, element, _param):
        state = element.get_property("connection-state")
        say("state", state=state.value_nick)

    def on_ice_state(self, element, _param):
        say("ice", state=element.get_property("ice-connection-state").value_nick)

    def on_ice_candidate(self, _element, mline, candidate):
        say("local-candidate", candidate=candidate)
        self.send("ice-candidate", {"candidate": candidate, "sdpMLineIndex": mline})

    def on_pad_added(self, _element, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        caps = pad.get_current_caps() or pad.query_caps(None)
        encoding = caps.get_structure(0).get_string("encoding-name")
        if encoding == "H264":
            chain, counter = "rtph264depay name=depay ! avdec_h264 ! fakesink name=sink sync=false", self.video
        else:
            chain, counter = "rtpopusdepay name=depay ! opusdec ! fakesink name=sink sync=false", self.audio
        bin_ = Gst.parse_bin_from_description(chain, True)
        bin_.get_by_name("sink").get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, counter.probe)
        if encoding == "H264":
            bin_.get_by_name("depay").get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, self.rtp.probe)
        self.pipeline.add(bin_)
        bin_.sync_state_with_parent()
        pad.link(bin_.get_static_pad("sink"))

    def on_offer(self, sdp_text):
        _, sdp = GstSdp.SDPMessage.new_from_text(sdp_text)
        offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
        promise = Gst.Promise.new_with_change_func(self.on_offer_set, None)
        self.webrtc.emit("set-remote-description", offer, promise)

    def on_offer_set(self, _promise, _data):
        promise = Gst.Promise.new_with_change_func(self.on_answer, None)
        self.webrtc.emit("create-answer", None, promise)

    def on_answer(self, promise, _data):
        reply = promise.get_reply()
        answer = reply.get_value("answer") if reply else None
        if answer is None:
            say("error", message="no answer")
            return
        promise = Gst.Promise.new_with_change_func(self.on_answer_set, None)
        self.webrtc.emit("set-local-description", answer, promise)
        self.send("answer", {"sdp": answer.sdp.as_text()})
        say("answer")

    def on_answer_set(self, _promise, _data):
        with self.lock:
            self.answer_applied = True
            early, self.early_candidates = self.early_candidates, []
        for mline, candidate in early:
            self.webrtc.emit("add-ice-candidate", mline, candidate)

    def add_candidate(self, mline, candidate):
        say("remote-candidate", candidate=candidate)
        if not candidate:
            return
        with self.lock:
            if not self.answer_applied:
                self.early_candidates.append((mline, candidate))
                return
        self.webrtc.emit("add-ice-candidate", mline, candidate)

    def loss_pct(self):
        """Lost over expected packets of the inbound video, from webrtcbin's own statistics."""
        promise = Gst.Promise.new()
        self.webrtc.emit("get-stats", None, promise)
        if promise.wait() != Gst.PromiseResult.REPLIED:
            return 0.0
        lost = received = 0
        stats = promise.get_reply()

        def visit(_field, value, _data):
            nonlocal lost, received
            if isinstance(value, Gst.Structure) and value.get_name() == "application/x-webrtc-stats":
                ok, kind = value.get_enum("type", GstWebRTC.WebRTCStatsType)
                if ok and kind == GstWebRTC.WebRTCStatsType.INBOUND_RTP:
                    lost += max(0, value.get_int("packets-lost")[1])
                    received += value.get_uint64("packets-received")[1]
            return True

        stats.foreach(visit, None)
        return 100.0 * lost / (lost + received) if lost + received else 0.0


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--room", required=True)
    parser.add_argument("--fingerprint")
    parser.add_argument("--max-fps", type=int)
    args = parser.parse_args()
    Gst.init(None)
    # PyGObject sets up the Python classes of Gst.Caps and Gst.Structure on their first use; when
    # that first use is webrtcbin's pad-added on a streaming thread while the main thread is in
    # GObject too, the caps can come back wrapped in the bare class ("Expected Gst.Caps, but got
    # gi.repository.Gst.Caps"). Using both here first leaves nothing to set up on that thread.
    Gst.Caps.from_string("application/x-rtp, media=video").get_structure(0).get_string("media")

    context = None
    if args.url.startswith("wss://"):
        # The desktop's certificate is self-signed: it is trusted by its fingerprint alone.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    try:
        ws = await asyncio.wait_for(websockets.connect(args.url, ssl=context), 10)
    except Exception as error:  # noqa: BLE001 - any failure to connect ends the receiver the same way
        print(f"connect {args.url}: {error}", file=sys.stderr)
        sys.exit(2)
    if context is not None:
        der = ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)
        seen = ":".join(f"{b:02X}" for b in hashlib.sha256(der).digest())
        if seen != (args.fingerprint or "").upper():
            print(f"certificate {seen} is not {args.fingerprint}", file=sys.stderr)
            sys.exit(2)

    loop = asyncio.get_running_loop()
    outgoing = asyncio.Queue()

    def send(kind, payload):
        loop.call_soon_threadsafe(outgoing.put_nowait, envelope(kind, payload))

    receiver = Receiver(send)
    capabilities = {"transports": ["webrtc"], "codecs": ["h264"], "audioCodecs": ["opus"], "control": []}
    if args.max_fps is not None:
        capabilities["maxFps"] = args.max_fps

    async def writer():
        while True:
            await ws.send(await outgoing.get())

    async def stats():
        last_frames, last_bytes, last_time = 0, 0, time.monotonic()
        while True:
            await asyncio.sleep(1)
            frames, _ = receiver.video.read()
            _, rtp_bytes = receiver.rtp.read()
            audio, _ = receiver.audio.read()
            now = time.monotonic()
            fps = (frames - last_frames) / (now - last_time)
            kbps = (rtp_bytes - last_bytes) * 8 / 1000 / (now - last_time)
            last_frames, last_bytes, last_time = frames, rtp_bytes, now
            loss = await loop.run_in_executor(None, receiver.loss_pct)
            say("stats", video=frames, audio=audio, fps=fps, kbps=kbps, loss=loss)
            if frames:
                send(
                    "stats",
                    {"rttMs": 0.0, "bitrateKbps": kbps, "lossPct": loss, "fps": fps, "decoder": "avdec_h264"},
                )

    tasks = [asyncio.create_task(writer()), asyncio.create_task(stats())]
    send(
        "register",
        {"role": "tv", "deviceId": str(uuid.uuid4()), "deviceName": "Python TV", "room": args.room,
         "platform": "webos"},
    )
    status = 3
    try:
        async with asyncio.timeout(LIFETIME_S):
            async for text in ws:
                message = json.loads(text)
                kind, payload = message["type"], message["payload"]
                if kind == "registered":
                    say("registered")
                    send("hello", {"platform": "webos", "osVersion": "23", "appVersion": "1.0",
                                   "deviceName": "Python TV", "capabilities": capabilities})
                elif kind == "capabilities":
                    say("capabilities", capabilities=payload["capabilities"])
                elif kind == "offer":
                    say("offer")
                    receiver.on_offer(payload["sdp"])
                elif kind == "ice-candidate":
                    receiver.add_candidate(payload.get("sdpMLineIndex", 0), payload["candidate"])
                elif kind == "session-stop":
                    say("session-stop", reason=payload.get("reason"))
                    status = 0
                    break
                elif kind == "error":
                    say("error", code=payload["code"], message=payload["message"])
    except TimeoutError:
        pass
    for task in tasks:
        task.cancel()
    receiver.stop()
    await ws.close()
    sys.exit(status)


if __name__ == "__main__":
    asyncio.run(main())
