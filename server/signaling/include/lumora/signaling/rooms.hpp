#pragma once
// The registry of rooms: every registered connection is a member of exactly one room, named by a
// short numeric code that people type on a TV. One lock guards the whole map; every operation
// holds it from start to end, never calls out while holding it, and hands back copies.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/core/uuid.hpp"
#include "lumora/protocol/payloads.hpp"
#include "lumora/signaling/outbox.hpp"

namespace lumora::signaling {

// One member of a room. Copies share the connection's outbound queue, which never leaves the
// server.
struct Peer {
  std::string name;
  std::shared_ptr<Outbox> sender;
  Uuid id;
  protocol::Role role{};
  std::optional<protocol::Platform> platform;
  // Where its connection comes from.
  boost::asio::ip::address address;
  // The id of the last "hello" it sent: the desktop admits to its es-stream the member whose hello
  // started it.
  std::optional<Uuid> hello;

  protocol::PeerInfo info() const;
};

using Room = std::unordered_map<Uuid, Peer>;

enum class RoomError { not_found, full };

// "room-not-found", "room-full": also the error codes clients see.
std::string_view to_string(RoomError error);

struct Left {
  // False when the member under that id is another connection's (a rejoin replaced it) or absent.
  bool removed = false;
  // The members still in the room.
  std::vector<Peer> remaining;
};

class Rooms {
 public:
  // Draws of a fresh code before `create` gives up: with codes of 4 digits or more, that many
  // collisions in a row mean the registry is practically full.
  static constexpr int kMaxCodeDraws = 64;

  Rooms(std::size_t room_code_len, std::size_t max_peers_per_room);

  // A fresh code of `room_code_len` random digits for a new room holding `peer`.
  Result<std::string> create(Peer peer);
  lumora::expected<void, RoomError> join(const std::string& code, Peer peer);
  // Creates the room under exactly this code when it does not exist, then joins it.
  lumora::expected<void, RoomError> create_or_join(const std::string& code, Peer peer);
  // Removes the member with this id; when `owner` is given, only if that member is the entry of
  // the connection whose queue it is. An emptied room disappears.
  Left leave(const std::string& code, const Uuid& id, const Outbox* owner = nullptr);
  std::vector<protocol::PeerInfo> peers(const std::string& code) const;
  std::vector<Peer> others(const std::string& code, const Uuid& id) const;
  // The queues of the members other than `id`, appended to `out`: what relaying a text needs.
  void other_senders(const std::string& code, const Uuid& id,
                     std::vector<std::shared_ptr<Outbox>>& out) const;
  bool contains(const std::string& code) const;
  // Notes that member `id` of room `code` sent the "hello" whose message id is `message`.
  void note_hello(const std::string& code, const Uuid& id, const Uuid& message);
  // Where the member of room `code` whose last "hello" was `message` connects from; nothing once
  // it has left or sent another.
  std::optional<boost::asio::ip::address> hello_sender(const std::string& code, const Uuid& message) const;

  std::size_t room_code_len() const { return room_code_len_; }
  std::size_t max_peers_per_room() const { return max_peers_per_room_; }

 private:
  // Calls `f` with every member of room `code` other than `id`, under the lock.
  template <class F>
  void for_each_other(const std::string& code, const Uuid& id, F&& f) const;

  lumora::expected<void, RoomError> add_locked(Room& room, Peer peer);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Room> rooms_;
  std::size_t room_code_len_;
  std::size_t max_peers_per_room_;
};

}  // namespace lumora::signaling
