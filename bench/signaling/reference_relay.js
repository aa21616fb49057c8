// The reference: a minimal signaling relay on the npm `ws` package, doing the least that the
// benchmark's load needs (rooms by code, "registered" answers, relaying every other text as it
// arrived to the rest of the room).
//
//   node reference_relay.js   -> prints "listening PORT" once it accepts connections
'use strict';
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const rooms = new Map();
const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });

server.on('connection', (socket) => {
  let room = null;
  socket.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString();
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message.type === 'register') {
      room = message.payload.room;
      // A new room never lands in one that exists: the load's rooms stay apart.
      if (!room) do room = String(crypto.randomInt(1000000)).padStart(6, '0'); while (rooms.has(room));
      if (!rooms.has(room)) rooms.set(room, new Set());
      rooms.get(room).add(socket);
      socket.send(JSON.stringify({ id: crypto.randomUUID(), ts: Date.now(), type: 'registered',
                                   payload: { peerId: crypto.randomUUID(), room } }));
      return;
    }
    if (room === null) return;
    // The received bytes go out as they came, as in the ws README's broadcast example.
    for (const peer of rooms.get(room)) if (peer !== socket) peer.send(data, { binary: false });
  });
  socket.on('close', () => {
    if (room === null) return;
    const members = rooms.get(room);
    members.delete(socket);
    if (members.size === 0) rooms.delete(room);
  });
});

server.on('listening', () => console.log(`listening ${server.address().port}`));
