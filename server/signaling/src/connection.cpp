// The room protocol of one signaling connection: what each received text does to the rooms and
// what it sends to whom. It never waits and never touches a socket, so it runs the same under a
// test as behind a WebSocket.

#include "connection.hpp"

#include "lumora/core/log.hpp"
#include "lumora/core/text.hpp"
#include "lumora/signaling/server.hpp"

namespace lumora::signaling {
using protocol::Message;
using protocol::Role;

namespace {

constexpr auto kConnectionTarget = "lumora_signaling::ws";
constexpr std::string_view kNoIceServers = "сервер работает без STUN/TURN: только LAN и прямое соединение";

// The result is an immutable shared string, so a body meant for several peers is turned into JSON
// once and the same text is queued to each of them.
Text serialise(protocol::Body body) {
  return std::make_shared<const std::string>(Message::create(std::move(body)).to_json());
}

}  // namespace

// True means that the connection should be closed, which happens only when `count_failure` reaches
// its limit during a register or a pair request. Other refusals are answered with an error message
// and leave the connection open.
bool Connection::on_text(std::string&& text) {
  auto parsed = Message::from_json(text);
  if (!parsed) {
    std::string error = parsed.error().to_string();
    LUMORA_WARN(kConnectionTarget, "rejected message", {"conn_id", conn_id_}, {"error", error});
    send_error(parsed.error().kind == protocol::ProtocolError::Kind::unknown_type ? "unknown-type"
                                                                                  : "invalid-message",
               std::move(error));
    return false;
  }
  const Message& message = *parsed;
  std::string_view type = message.message_type();
  LUMORA_DEBUG(kConnectionTarget, "recv", {"conn_id", conn_id_}, {"type", type},
               {"id", message.id.to_string()});
  // Tested before the session check because registering is what creates the session; the branches
  // after that check dereference `session_` freely.
  if (std::holds_alternative<protocol::RegisterPayload>(message.body)) return on_register(message);
  if (!session_) {
    send_error("not-registered", "send `register` first", message.id);
    return false;
  }
  if (std::holds_alternative<protocol::DiscoverPayload>(message.body)) {
    answer(protocol::DiscoverPayload{session_->room, shared_->rooms.peers(session_->room)});
  } else if (std::holds_alternative<protocol::IceServersPayload>(message.body)) {
    on_ice_servers(message);
  } else if (std::holds_alternative<protocol::PairConfirmPayload>(message.body) ||
             std::holds_alternative<protocol::RegisteredPayload>(message.body)) {
    // Without this branch the two types would fall through to the relay below, and a client could
    // pass a confirmation to its peers as if the server had issued it.
    send_error("server-only", "this message type is sent by the server", message.id);
  } else if (std::holds_alternative<protocol::PairRequestPayload>(message.body)) {
    return on_pair_request(message);
  } else if (std::holds_alternative<protocol::SessionStartPayload>(message.body)) {
    // Counted before the relay, so a start that finds no other peer in the room is counted as
    // well.
    shared_->metrics->sessions_started.fetch_add(1, std::memory_order_relaxed);
    relay(std::move(text), message);
  } else if (const auto* stats = std::get_if<protocol::StatsPayload>(&message.body)) {
    observe_stats(*stats);
    relay(std::move(text), message);
  } else if (std::holds_alternative<protocol::HelloPayload>(message.body)) {
    // Noted before it is relayed: the desktop asks whose hello it answers once it has it.
    shared_->rooms.note_hello(session_->room, session_->peer.id, message.id);
    relay(std::move(text), message);
  } else {
    // Types without a branch of their own are relayed as they are. A type newly added to the
    // protocol ends up here too, unless it gets a branch above.
    relay(std::move(text), message);
  }
  return false;
}

void Connection::on_binary() { send_error("binary-not-supported", "signaling accepts text frames only"); }

void Connection::answer(protocol::Body body) { sender_->send(serialise(std::move(body))); }

void Connection::send_error(std::string code, std::string message, std::optional<Uuid> relates_to) {
  answer(protocol::ErrorPayload{std::move(code), std::move(message), relates_to});
}

// Three ways in: a session token, no room (one is created), or a room code. `session_` is set only
// by `finish_register`, so after a refusal the connection is still unregistered and may send
// `register` again.
bool Connection::on_register(const Message& message) {
  if (session_) {
    send_error("already-registered", "connection already registered", message.id);
    return false;
  }
  const auto& reg = std::get<protocol::RegisterPayload>(message.body);
  if (reg.session_token) {
    auto claims = shared_->tokens->verify(*reg.session_token);
    if (!claims) {
      std::string error = claims.error().to_string();
      LUMORA_WARN(kConnectionTarget, "session token rejected", {"conn_id", conn_id_}, {"error", error});
      send_error("invalid-token", std::move(error), message.id);
      return false;
    }
    // Id, role and room come from the verified claims, not from the message, whose own role and
    // room are ignored here; only device name and platform are taken from it. This path does not
    // go through `hold_back`, as no room code is being tried.
    Peer peer{reg.device_name, sender_, claims->sub, claims->role, reg.platform, address_};
    if (auto joined = shared_->rooms.create_or_join(claims->room, peer); !joined) {
      std::string error(to_string(joined.error()));
      send_error(error, error, message.id);
      return false;
    }
    LUMORA_INFO(kConnectionTarget, "rejoined by token", {"conn_id", conn_id_},
                {"peer_id", claims->sub.to_string()}, {"room", claims->room}, {"role", claims->role});
    finish_register(std::move(peer), claims->room, std::nullopt);
    return false;
  }

  Peer peer{reg.device_name, sender_, Uuid::new_v4(), reg.role, reg.platform, address_};
  if (!reg.room) {
    auto code = shared_->rooms.create(peer);
    if (!code) {
      LUMORA_WARN(kConnectionTarget, "room not created", {"conn_id", conn_id_},
                  {"error", code.error().to_string()});
      send_error("room-unavailable", code.error().to_string(), message.id);
      return false;
    }
    LUMORA_INFO(kConnectionTarget, "created room", {"conn_id", conn_id_}, {"peer_id", peer.id.to_string()},
                {"room", *code}, {"role", reg.role});
    // The new code is passed twice, as the room and as the pair code. The other two paths pass no
    // pair code, which is how `finish_register` knows that a room was created.
    finish_register(std::move(peer), *code, *code);
    return false;
  }
  // Must come before `join`, so that a held attempt learns nothing about the code. `resume` later
  // runs this whole method again, with a newly generated peer id.
  if (hold_back(message)) return false;
  // `peer` is moved into `join`, so its id is kept aside: the session's own `Peer` below has to
  // carry the same id as the entry in the room.
  Uuid id = peer.id;
  if (auto joined = shared_->rooms.join(*reg.room, std::move(peer)); !joined) {
    std::string error(to_string(joined.error()));
    send_error(error, error, message.id);
    // Codes are short: every miss counts toward the limit, or they could be tried one by one.
    return joined.error() == RoomError::not_found &&
           count_failure(*reg.room, "register: room not found", message.id);
  }
  LUMORA_INFO(kConnectionTarget, "joined", {"conn_id", conn_id_}, {"peer_id", id.to_string()},
              {"room", *reg.room}, {"role", reg.role});
  finish_register(Peer{reg.device_name, sender_, id, reg.role, reg.platform, address_}, *reg.room,
                  std::nullopt);
  return false;
}

// Call this only once the peer is in the room, since the list sent to the others is read from
// there. The increment of `peers_active` is undone by whoever takes the session out again,
// `lose_membership` or `on_disconnect`. The session is stored last because `peer` and `room` are
// moved into it after their last use.
void Connection::finish_register(Peer peer, std::string room, std::optional<std::string> pair_code) {
  auto& metrics = *shared_->metrics;
  metrics.peers_registered.fetch_add(1, std::memory_order_relaxed);
  metrics.peers_active.fetch_add(1, std::memory_order_relaxed);
  if (pair_code) metrics.rooms_created.fetch_add(1, std::memory_order_relaxed);
  answer(protocol::RegisteredPayload{peer.id, room, std::move(pair_code), std::nullopt});
  broadcast_discover(room, peer.id);
  session_ = WsSession{std::move(peer), std::move(room), std::nullopt};
}

void Connection::broadcast_discover(const std::string& room, const Uuid& leave_out) {
  auto others = shared_->rooms.others(room, leave_out);
  if (others.empty()) return;
  Text text = serialise(protocol::DiscoverPayload{room, shared_->rooms.peers(room)});
  for (const auto& peer : others) peer.sender->send(text);
}

// Moves a registered peer to the room named by the code: it leaves the old room, joins the new one
// and is given a token for it. If the join fails, it is put back into the old room.
bool Connection::on_pair_request(const Message& message) {
  std::string code(trim_white_space(std::get<protocol::PairRequestPayload>(message.body).code));
  WsSession& session = *session_;
  // The peer's own room is no guess, so this neither waits for the throttle nor counts as an
  // attempt; it just issues another token.
  if (code == session.room) {
    confirm_pair(message);
    return false;
  }
  if (hold_back(message)) return false;
  // Checked before anything is left, so a wrong code costs the peer no membership. The later join
  // can still fail for other reasons, hence the way back below.
  if (!shared_->rooms.contains(code)) {
    shared_->metrics->pair_failed.fetch_add(1, std::memory_order_relaxed);
    answer(protocol::PairConfirmPayload{false, std::nullopt, std::nullopt, "room-not-found"});
    return count_failure(code, "pair-request: room not found", message.id);
  }
  std::string old_room = std::exchange(session.room, code);
  // The sender is passed along so that only the entry held by this connection is removed;
  // `left.removed` is false when a newer connection has taken over the id.
  auto left = shared_->rooms.leave(old_room, session.peer.id, sender_.get());
  if (left.removed) notify_left(left.remaining, old_room, session.peer.id);
  if (auto joined = shared_->rooms.join(code, session.peer); !joined) {
    session.room = old_room;
    // Back where it was; an entry that a newer connection of this peer holds there stays its own.
    auto back = left.removed ? shared_->rooms.create_or_join(old_room, session.peer)
                             : lumora::expected<void, RoomError>();
    answer(protocol::PairConfirmPayload{false, std::nullopt, std::nullopt,
                                        std::string(to_string(joined.error()))});
    // The pair request has its own answer by now. Only if the old room cannot be entered again
    // does a second message tell the peer that its registration is gone.
    if (!back) lose_membership(old_room, back.error(), message.id);
    return false;
  }
  LUMORA_INFO(kConnectionTarget, "paired", {"conn_id", conn_id_}, {"peer_id", session.peer.id.to_string()},
              {"from", old_room}, {"to", code});
  // `session.room` already names the new room here, so the token is issued for that one and the
  // notice goes to its members.
  confirm_pair(message);
  broadcast_discover(code, session.peer.id);
  return false;
}

// Needs a session. Taking it out lets the connection register again, and makes a later
// `on_disconnect` return early instead of lowering `peers_active` a second time.
void Connection::lose_membership(const std::string& room, RoomError error, const Uuid& relates_to) {
  WsSession session = *std::exchange(session_, std::nullopt);
  shared_->metrics->peers_active.fetch_sub(1, std::memory_order_relaxed);
  LUMORA_WARN(kConnectionTarget, "left room, not rejoined", {"conn_id", conn_id_},
              {"peer_id", session.peer.id.to_string()}, {"room", room}, {"error", to_string(error)});
  send_error("not-registered", "connection is no longer in a room: send `register` again", relates_to);
}

// True if the sender's address still has to wait: the message is then stored unanswered, and the
// caller must return without touching the rooms. The wait belongs to the address, so failures on
// one connection also delay others from the same address.
bool Connection::hold_back(const Message& message) {
  auto wait = shared_->join_throttle.wait(address_);
  if (wait <= std::chrono::steady_clock::duration::zero()) return false;
  // A resumed message can be held again if the address has failed elsewhere meanwhile; it is
  // counted and logged only the first time.
  if (!resuming_) {
    shared_->metrics->pair_throttled.fetch_add(1, std::memory_order_relaxed);
    LUMORA_WARN(kConnectionTarget, "room code held back", {"conn_id", conn_id_},
                {"address", address_.to_string()},
                {"wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()});
  }
  // There is one slot: another code tried before `resume` would replace this message, which would
  // then never be answered. No further text should be handed in while `held` returns a value.
  held_ = message;
  held_for_ = wait;
  return true;
}

std::optional<std::chrono::steady_clock::duration> Connection::held() const {
  if (!held_) return std::nullopt;
  return held_for_;
}

bool Connection::resume() {
  if (!held_) return false;
  // The slot is emptied before the replay, because the replay may be held back again and fill it
  // anew.
  Message message = std::move(*std::exchange(held_, std::nullopt));
  resuming_ = true;
  // Only these two methods call `hold_back`, so a held message that is not a register is a pair
  // request.
  bool close = std::holds_alternative<protocol::RegisterPayload>(message.body) ? on_register(message)
                                                                               : on_pair_request(message);
  resuming_ = false;
  return close;
}

// Each miss counts twice: for the address, which delays later attempts, and for this connection,
// which ends it. A successful join in between does not lower the second count. With a limit of 5,
// four misses return false and the fifth returns true.
bool Connection::count_failure(const std::string& code, std::string_view what, const Uuid& relates_to) {
  shared_->join_throttle.failed(address_);
  ++failed_pairs_;
  LUMORA_WARN(kConnectionTarget, what, {"conn_id", conn_id_}, {"code", code}, {"failures", failed_pairs_});
  if (failed_pairs_ < shared_->max_pair_failures) return false;
  send_error("too-many-attempts", "too many failed pair requests", relates_to);
  return true;
}

void Connection::confirm_pair(const Message& message) {
  const WsSession& session = *session_;
  auto issued = shared_->tokens->issue(session.peer.id, session.room, session.peer.role);
  if (!issued) {
    send_error("token-error", issued.error().to_string(), message.id);
    return;
  }
  shared_->metrics->pair_ok.fetch_add(1, std::memory_order_relaxed);
  answer(protocol::PairConfirmPayload{true, std::move(issued->token), issued->expires_at_ms, std::nullopt});
  auto others = shared_->rooms.others(session.room, session.peer.id);
  if (others.empty()) return;
  // The others learn of the pairing and its expiry but get no token: it carries this peer's id and
  // role, and whoever registers with it takes that identity.
  Text notice =
      serialise(protocol::PairConfirmPayload{true, std::nullopt, issued->expires_at_ms, std::nullopt});
  for (const auto& peer : others) peer.sender->send(notice);
}

// `remaining` is the list that `leave` returned, so the rooms are not asked again. Each peer gets
// the stop before the new member list.
void Connection::notify_left(const std::vector<Peer>& remaining, const std::string& room, const Uuid& left) {
  if (remaining.empty()) return;
  Text stop = serialise(protocol::SessionStopPayload{"peer-disconnected"});
  std::vector<protocol::PeerInfo> infos;
  infos.reserve(remaining.size());
  for (const auto& peer : remaining) infos.push_back(peer.info());
  Text discover = serialise(protocol::DiscoverPayload{room, std::move(infos)});
  for (const auto& peer : remaining) {
    peer.sender->send(stop);
    peer.sender->send(discover);
  }
  LUMORA_DEBUG(kConnectionTarget, "peer left", {"conn_id", conn_id_}, {"room", room},
               {"left", left.to_string()}, {"remaining", remaining.size()});
}

void Connection::on_ice_servers(const Message& message) {
  const IceConfig& ice = shared_->ice;
  if (ice.empty()) {
    send_error("no-ice-servers", std::string(kNoIceServers), message.id);
    return;
  }
  const WsSession& session = *session_;
  auto members = shared_->rooms.peers(session.room);
  auto receivers =
      std::count_if(members.begin(), members.end(), [](const auto& p) { return p.role == Role::tv; });
  // The first matching rule wins: without a configured SFU there is none, even when it is forced;
  // a forced one ignores the count; otherwise one `tv` member means a direct connection and two
  // mean the SFU. `reason` is only logged.
  bool want_sfu = false;
  std::string_view reason;
  if (!ice.sfu) {
    reason = "SFU не настроен на сервере";
  } else if (ice.force_sfu) {
    want_sfu = true;
    reason = "SFU включён настройкой сервера";
  } else if (receivers < 2) {
    reason = "один приёмник: прямое соединение короче";
  } else {
    want_sfu = true;
    reason = "несколько приёмников: ПК отдаёт поток один раз";
  }
  std::string identity = session.peer.id.to_string();
  std::optional<protocol::SfuInfo> sfu;
  // A token that cannot be issued is no error for the client: `sfu` stays empty and the answer
  // goes out without it.
  if (want_sfu) {
    auto issued = ice.sfu->issue(session.room, identity, session.peer.role);
    if (issued)
      sfu = std::move(*issued);
    else
      LUMORA_WARN(kConnectionTarget, "не удалось выпустить токен SFU", {"conn_id", conn_id_},
                  {"error", issued.error().to_string()});
  }
  LUMORA_DEBUG(kConnectionTarget, "ice-servers", {"conn_id", conn_id_}, {"room", session.room},
               {"receivers", receivers}, {"sfu", sfu.has_value()}, {"reason", reason});
  if (ice.turn) shared_->metrics->ice_credentials.fetch_add(1, std::memory_order_relaxed);
  answer(ice.payload(identity, std::move(sfu)));
}

// Counts one connection per session, at the first report that names a candidate type; later
// reports change nothing, even with another type or after a move to another room. The enum value
// is used as an index, so `connections` needs a slot for each of its values.
void Connection::observe_stats(const protocol::StatsPayload& stats) {
  WsSession& session = *session_;
  if (!stats.candidate_type || session.candidate) return;
  session.candidate = stats.candidate_type;
  shared_->metrics->connections[static_cast<std::size_t>(*stats.candidate_type)].fetch_add(
      1, std::memory_order_relaxed);
  LUMORA_INFO(kConnectionTarget, "медиа установлено", {"conn_id", conn_id_}, {"room", session.room},
              {"candidate", json::wire_name(*stats.candidate_type)});
}

// `text` is moved from only when there is somebody to send it to. The recipient list is a reused
// member, emptied again at the end so that it holds no senders between messages.
void Connection::relay(std::string&& text, const Message& message) {
  recipients_.clear();
  shared_->rooms.other_senders(session_->room, session_->peer.id, recipients_);
  if (recipients_.empty()) {
    LUMORA_DEBUG(kConnectionTarget, "no peer to relay to", {"conn_id", conn_id_},
                 {"type", message.message_type()});
    send_error("no-peer", "no other peer in room", message.id);
    return;
  }
  // Forwarded exactly as it arrived; one shared copy serves every recipient.
  Text shared = std::make_shared<const std::string>(std::move(text));
  for (const auto& sender : recipients_) sender->send(shared);
  recipients_.clear();
}

// Does nothing for a connection that never registered or has lost its membership, and a second
// call has no effect, because the first one takes the session out.
void Connection::on_disconnect() {
  auto session = std::exchange(session_, std::nullopt);
  if (!session) return;
  shared_->metrics->peers_active.fetch_sub(1, std::memory_order_relaxed);
  // After a rejoin by token the entry under this id belongs to the newer connection: leave it.
  auto left = shared_->rooms.leave(session->room, session->peer.id, sender_.get());
  if (left.removed) notify_left(left.remaining, session->room, session->peer.id);
  LUMORA_INFO(kConnectionTarget, "disconnected", {"conn_id", conn_id_},
              {"peer_id", session->peer.id.to_string()}, {"room", session->room});
}

}  // namespace lumora::signaling
