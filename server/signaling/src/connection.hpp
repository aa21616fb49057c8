#pragma once
// One signaling connection's room protocol: registration, pairing, relaying and the notices to a
// room when its membership changes. The connection's reader hands it every frame in order; all it
// sends goes through outbound queues, its own and those of the room's other members.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/core/uuid.hpp"
#include "lumora/protocol/message.hpp"
#include "lumora/signaling/outbox.hpp"
#include "lumora/signaling/rooms.hpp"

namespace lumora::signaling {

struct Shared;

// The registration of a connection: the peer under which it is a member of `room`.
struct WsSession {
  Peer peer;
  std::string room;
  std::optional<protocol::CandidateType> candidate;
};

class Connection {
 public:
  // `sender` is this connection's own outbound queue; `conn_id` names it in the log; `address` is
  // the peer's: failed joins are counted against it, and the room names it to the es-stream
  // listener.
  Connection(std::shared_ptr<Shared> shared, std::shared_ptr<Outbox> sender, Uuid conn_id,
             boost::asio::ip::address address)
      : shared_(std::move(shared)),
        sender_(std::move(sender)),
        conn_id_(conn_id.to_string()),
        address_(std::move(address)) {}

  // One text frame; true when the connection must be closed.
  bool on_text(std::string&& text);
  // A room code from an address that failed too often is kept, not yet looked at: how long it has
  // to wait, during which nothing else of this connection may be handled.
  std::optional<std::chrono::steady_clock::duration> held() const;
  // Handles the kept message (which may be kept again); true when the connection must be closed.
  bool resume();
  // One binary frame: refused, the connection stays.
  void on_binary();
  // The end of the connection: its membership ends and the room is told.
  void on_disconnect();

 private:
  using Message = protocol::Message;

  void send_error(std::string code, std::string message, std::optional<Uuid> relates_to = std::nullopt);
  bool on_register(const Message& message);
  void finish_register(Peer peer, std::string room, std::optional<std::string> pair_code);
  bool on_pair_request(const Message& message);
  void confirm_pair(const Message& message);
  void broadcast_discover(const std::string& room, const Uuid& leave_out);
  void notify_left(const std::vector<Peer>& remaining, const std::string& room, const Uuid& left);
  // The room it left could not take it back: the connection is unregistered and told so.
  void lose_membership(const std::string& room, RoomError error, const Uuid& relates_to);
  // One more code that named no room; true once the limit is reached (the error is then sent).
  bool count_failure(const std::string& code, std::string_view what, const Uuid& relates_to);
  // True when `message`, which names a room code, must wait: it is kept for `resume`.
  bool hold_back(const Message& message);
  void on_ice_servers(const Message& message);
  void observe_stats(const protocol::StatsPayload& stats);
  void relay(std::string&& text, const Message& message);
  void answer(protocol::Body body);

  std::optional<WsSession> session_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Outbox> sender_;
  std::uint32_t failed_pairs_ = 0;
  std::string conn_id_;
  boost::asio::ip::address address_;
  std::optional<Message> held_;
  std::chrono::steady_clock::duration held_for_{};
  bool resuming_ = false;
  std::vector<std::shared_ptr<Outbox>> recipients_;  // of the text being relayed
};

}  // namespace lumora::signaling
