#!/usr/bin/python3
"""The SSDP side of the fake LG TV: answers M-SEARCH requests the way a webOS TV does.

Importable:
    from ssdp import SsdpResponder
    with SsdpResponder(uuid="fake-tv", server="WebOS/4.1.0 UPnP/1.0") as r:
        ...             # r.port, r.requests (every datagram received, with its sender)

Runnable alone (prints "ssdp ready <port>" once it listens):
    ssdp.py [--bind 0.0.0.0] [--port 1900] [--group 239.255.255.250] [--iface 127.0.0.1]
            [--uuid U] [--server TEXT] [--location URL] [--delay SECONDS] [--journal FILE]

A search for the webOS second-screen service, or for ssdp:all, is answered by unicast: the
service answer (ST the service, USN "uuid:U::<service>") and, for ssdp:all only, first a root
device answer (ST "upnp:rootdevice", USN "uuid:U::upnp:rootdevice"). Other targets get no answer.
Joining the group needs a multicast-capable interface: run it only inside a test namespace.
"""

import argparse
import json
import socket
import struct
import sys
import threading
import time

WEBOS_SERVICE = "urn:lge-com:service:webos-second-screen:1"
ROOT_DEVICE = "upnp:rootdevice"
SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900


def search_target(datagram):
    """The ST of an M-SEARCH, or None when the datagram is not one."""
    lines = datagram.decode("utf-8", "replace").split("\r\n")
    if not lines or not lines[0].startswith("M-SEARCH "):
        return None
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep and name.strip().upper() == "ST":
            return value.strip()
    return None


def answer(st, usn, location, server):
    return (
        "HTTP/1.1 200 OK\r\n"
        "CACHE-CONTROL: max-age=1800\r\n"
        "EXT:\r\n"
        f"LOCATION: {location}\r\n"
        f"SERVER: {server}\r\n"
        f"ST: {st}\r\n"
        f"USN: {usn}\r\n"
        "\r\n"
    ).encode()


def answers_for(target, uuid, location, server):
    """The answers a webOS TV gives to one search target, in the order it sends them."""
    out = []
    if target == "ssdp:all":
        out.append(answer(ROOT_DEVICE, f"uuid:{uuid}::{ROOT_DEVICE}", location, server))
    if target in ("ssdp:all", WEBOS_SERVICE):
        out.append(answer(WEBOS_SERVICE, f"uuid:{uuid}::{WEBOS_SERVICE}", location, server))
    return out


class SsdpResponder:
    def __init__(self, uuid="fake-lg-tv", server="WebOS/4.1.0 UPnP/1.0", location=None,
                 bind="0.0.0.0", port=SSDP_PORT, group=SSDP_GROUP, iface="127.0.0.1", delay=0.0,
                 on_request=None):
        self.uuid = uuid
        self.server = server
        self.location = location or f"http://{iface}:1075/"
        self.delay = delay
        self.on_request = on_request
        self.requests = []  # (bytes, (host, port)) of every datagram received
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((bind, port))
        if group:
            membership = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton(iface))
            self._sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(5)
        self._sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _serve(self):
        while not self._stop.is_set():
            try:
                data, peer = self._sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.requests.append((data, peer))
            if self.on_request:
                self.on_request(data, peer)
            target = search_target(data)
            if target is None:
                continue
            if self.delay:
                time.sleep(self.delay)
            for a in answers_for(target, self.uuid, self.location, self.server):
                self._sock.sendto(a, peer)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bind", default="0.0.0.0")
    p.add_argument("--port", type=int, default=SSDP_PORT)
    p.add_argument("--group", default=SSDP_GROUP, help="multicast group to join; empty for none")
    p.add_argument("--iface", default="127.0.0.1", help="address of the interface that joins the group")
    p.add_argument("--uuid", default="fake-lg-tv")
    p.add_argument("--server", default="WebOS/4.1.0 UPnP/1.0")
    p.add_argument("--location", default=None)
    p.add_argument("--delay", type=float, default=0.0, help="seconds to wait before answering")
    p.add_argument("--journal", default=None, help="file that gets one JSON line per datagram received")
    args = p.parse_args(argv)

    journal = open(args.journal, "a", encoding="utf-8") if args.journal else None

    def record(data, peer):
        if journal:
            journal.write(json.dumps({"from": f"{peer[0]}:{peer[1]}",
                                      "data": data.decode("utf-8", "replace")}) + "\n")
            journal.flush()

    responder = SsdpResponder(uuid=args.uuid, server=args.server, location=args.location, bind=args.bind,
                              port=args.port, group=args.group, iface=args.iface, delay=args.delay,
                              on_request=record)
    print(f"ssdp ready {responder.port}", flush=True)
    responder.start()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        responder.stop()
    return 0


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sys.exit(main())
