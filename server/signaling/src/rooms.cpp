/*
 * Keeps the signaling rooms as a map from room code to the peers in it, with one mutex around
 * every lookup and change. A room appears with its first peer and is erased when the last one
 * leaves, so no empty room stays behind. Queries hand out copies, which lets callers send to peers
 * after the lock is released.
 */
#include "lumora/signaling/rooms.hpp"

#include "lumora/core/random.hpp"

namespace lumora::signaling {

protocol::PeerInfo Peer::info() const { return protocol::PeerInfo{id, role, name, platform}; }

std::string_view to_string(RoomError error) {
  return error == RoomError::not_found ? "room-not-found" : "room-full";
}

Rooms::Rooms(std::size_t room_code_len, std::size_t max_peers_per_room)
    : room_code_len_(room_code_len), max_peers_per_room_(max_peers_per_room) {}

// The caller holds `mutex_`. A peer with a known id replaces its old entry even in a full room, so
// a reconnect is not refused.
lumora::expected<void, RoomError> Rooms::add_locked(Room& room, Peer peer) {
  if (auto it = room.find(peer.id); it != room.end()) {
    it->second = std::move(peer);
    return {};
  }
  if (room.size() >= max_peers_per_room_) return unexpected(RoomError::full);
  Uuid id = peer.id;
  room.emplace(id, std::move(peer));
  return {};
}

// Codes are drawn digit by digit, leading zeros included, until one is free: a length of 6 gives a
// million codes. The lock is held from the draw to the insertion, so the code cannot be taken in
// between, and the draw limit ends the loop when the table is crowded.
Result<std::string> Rooms::create(Peer peer) {
  std::lock_guard lock(mutex_);
  std::string code(room_code_len_, '0');
  for (int draw = 0;; ++draw) {
    if (draw == kMaxCodeDraws) return fail("no free room code after {} draws", kMaxCodeDraws);
    for (char& c : code) c = static_cast<char>('0' + secure_random_below(10));
    if (!rooms_.contains(code)) break;
  }
  Uuid id = peer.id;
  rooms_[code].emplace(id, std::move(peer));
  return code;
}

lumora::expected<void, RoomError> Rooms::join(const std::string& code, Peer peer) {
  std::lock_guard lock(mutex_);
  auto it = rooms_.find(code);
  if (it == rooms_.end()) return unexpected(RoomError::not_found);
  return add_locked(it->second, std::move(peer));
}

lumora::expected<void, RoomError> Rooms::create_or_join(const std::string& code, Peer peer) {
  std::lock_guard lock(mutex_);
  auto [it, created] = rooms_.try_emplace(code);
  auto added = add_locked(it->second, std::move(peer));
  // `try_emplace` may just have made the room; if the peer was then refused, the empty room must
  // not stay.
  if (it->second.empty()) rooms_.erase(it);
  return added;
}

// `owner` guards against a late leave: when a reconnect has replaced the entry, the old
// connection's outbox no longer matches and the new peer stays. A null `owner` removes by id
// alone. `remaining` is filled even if nothing was removed.
Left Rooms::leave(const std::string& code, const Uuid& id, const Outbox* owner) {
  std::lock_guard lock(mutex_);
  Left left;
  auto it = rooms_.find(code);
  if (it == rooms_.end()) return left;
  Room& room = it->second;
  if (auto member = room.find(id); member != room.end() && (!owner || member->second.sender.get() == owner)) {
    room.erase(member);
    left.removed = true;
  }
  if (room.empty()) {
    rooms_.erase(it);
    return left;
  }
  left.remaining.reserve(room.size());
  for (const auto& [_, peer] : room) left.remaining.push_back(peer);
  return left;
}

std::vector<protocol::PeerInfo> Rooms::peers(const std::string& code) const {
  std::lock_guard lock(mutex_);
  std::vector<protocol::PeerInfo> out;
  if (auto it = rooms_.find(code); it != rooms_.end()) {
    out.reserve(it->second.size());
    for (const auto& [_, peer] : it->second) out.push_back(peer.info());
  }
  return out;
}

// `f` runs with `mutex_` held, so the callers below only copy what they need.
template <class F>
void Rooms::for_each_other(const std::string& code, const Uuid& id, F&& f) const {
  std::lock_guard lock(mutex_);
  if (auto it = rooms_.find(code); it != rooms_.end())
    for (const auto& [peer_id, peer] : it->second)
      if (peer_id != id) f(peer);
}

std::vector<Peer> Rooms::others(const std::string& code, const Uuid& id) const {
  std::vector<Peer> out;
  for_each_other(code, id, [&](const Peer& peer) { out.push_back(peer); });
  return out;
}

// Appends to `out` without clearing it, and copies only the outbox pointers instead of whole
// peers.
void Rooms::other_senders(const std::string& code, const Uuid& id,
                          std::vector<std::shared_ptr<Outbox>>& out) const {
  for_each_other(code, id, [&](const Peer& peer) { out.push_back(peer.sender); });
}

bool Rooms::contains(const std::string& code) const {
  std::lock_guard lock(mutex_);
  return rooms_.contains(code);
}

// Only the latest hello of each peer is kept; an unknown room or peer is ignored.
void Rooms::note_hello(const std::string& code, const Uuid& id, const Uuid& message) {
  std::lock_guard lock(mutex_);
  if (auto room = rooms_.find(code); room != rooms_.end())
    if (auto member = room->second.find(id); member != room->second.end()) member->second.hello = message;
}

// Scans the room's peers, and finds nothing once the sender has left or sent a newer hello.
std::optional<boost::asio::ip::address> Rooms::hello_sender(const std::string& code,
                                                            const Uuid& message) const {
  std::lock_guard lock(mutex_);
  if (auto room = rooms_.find(code); room != rooms_.end())
    for (const auto& [id, peer] : room->second)
      if (peer.hello == message) return peer.address;
  return std::nullopt;
}

}  // namespace lumora::signaling
