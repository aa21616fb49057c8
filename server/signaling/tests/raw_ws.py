"""A bare WebSocket client that answers nothing: no pongs, no close frames, and it never closes its
socket unless told to. It sends frames exactly as asked (masked or not, fragmented or not) and
reads the server's frames one at a time, which a client library would hide.
"""

import asyncio
import base64
import json
import os
import struct
import time
import uuid

OP_CONTINUATION, OP_TEXT, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x8, 0x9, 0xA


class RawWs:
    @classmethod
    async def open(cls, url, ssl=None, wait=5, local=None):
        """`local`: the address to connect from, such as another one of 127.0.0.0/8."""
        rest = url.split("://", 1)[1]
        hostport, _, path = rest.partition("/")
        host, port = hostport.rsplit(":", 1)
        self = cls()
        self.wait = wait
        self.reader, self.writer = await asyncio.wait_for(
            asyncio.open_connection(host, int(port), ssl=ssl, limit=1 << 20,
                                    local_addr=(local, 0) if local else None), wait)
        # Kept now: a TLS transport forgets them once the server's close_notify has closed it.
        self.ports = (self.writer.get_extra_info("sockname")[1], self.writer.get_extra_info("peername")[1])
        key = base64.b64encode(os.urandom(16)).decode()
        self.writer.write((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), wait)
        assert head.startswith(b"HTTP/1.1 101"), head
        return self

    def frame(self, opcode, payload, fin=True, mask=True, length=None):
        """Queues one frame; `await drain()` sends it. A masked frame uses the key 0, which leaves
        the payload bytes as they are. `length` announces another payload length than the bytes
        that follow."""
        n = len(payload) if length is None else length
        bit = 0x80 if mask else 0
        head = bytes([(0x80 if fin else 0) | opcode])
        if n < 126:
            head += bytes([bit | n])
        elif n < 1 << 16:
            head += bytes([bit | 126]) + struct.pack(">H", n)
        else:
            head += bytes([bit | 127]) + struct.pack(">Q", n)
        if mask:
            head += b"\0\0\0\0"
        self.writer.write(head)
        self.writer.write(payload)

    async def drain(self):
        await self.writer.drain()

    async def send(self, type_, payload):
        self.frame(OP_TEXT, json.dumps({"id": str(uuid.uuid4()), "ts": int(time.time() * 1000),
                                        "type": type_, "payload": payload}).encode())
        await self.drain()

    async def next_frame(self, wait=None):
        """(fin, opcode, payload) of the next frame from the server."""
        async def read():
            b0, b1 = await self.reader.readexactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", await self.reader.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", await self.reader.readexactly(8))[0]
            return bool(b0 & 0x80), b0 & 0x0F, await self.reader.readexactly(n)
        return await asyncio.wait_for(read(), wait or self.wait)

    async def recv(self, type_=None, wait=None):
        """The next text message, its fragments joined; any other frame fails."""
        fin, opcode, data = await self.next_frame(wait)
        assert opcode == OP_TEXT, (opcode, data[:64])
        while not fin:
            fin, opcode, more = await self.next_frame()
            assert opcode == OP_CONTINUATION, opcode
            data += more
        msg = json.loads(data)
        if type_ is not None:
            assert msg["type"] == type_, msg
        return msg

    async def register(self, room=None, role="tv"):
        payload = {"role": role, "deviceId": str(uuid.uuid4()), "deviceName": "raw"}
        if room is not None:
            payload["room"] = room
        await self.send("register", payload)
        return (await self.recv("registered"))["payload"]

    async def close_frame(self, wait=None):
        """The close code of the server's next frame, which must be a close frame."""
        _, opcode, data = await self.next_frame(wait)
        assert opcode == OP_CLOSE, (opcode, data[:64])
        return struct.unpack(">H", data[:2])[0]

    async def end_of_stream(self):
        """Nothing more comes; over TLS the transport may instead fail the bytes it still had to
        send once the server's close_notify has arrived."""
        try:
            data = await asyncio.wait_for(self.reader.read(1), self.wait)
        except (BrokenPipeError, ConnectionResetError):
            return
        assert data == b"", data

    async def server_socket_closed(self, limit):
        """Seconds until the server has closed its end of this connection. Its end of stream comes
        earlier; the close itself sends nothing, but the kernel then holds the socket for no
        process any more (inode 0 in /proc/net/tcp), or drops it."""
        ours, theirs = self.ports
        start = time.monotonic()
        while time.monotonic() - start < limit:
            owned = False
            with open("/proc/net/tcp") as table:
                for line in table.readlines()[1:]:
                    fields = line.split()
                    local, remote, inode = fields[1], fields[2], fields[9]
                    if int(local.split(":")[1], 16) == theirs and int(remote.split(":")[1], 16) == ours:
                        owned = inode != "0"
            if not owned:
                return time.monotonic() - start
            await asyncio.sleep(0.05)
        raise AssertionError(f"server kept its socket for {limit} s")

    def close(self):
        self.writer.transport.abort()
