// The room protocol of signaling connections without sockets: each client is a `Connection` with
// its own outbound queue, fed texts directly, and what it was sent is read back from that queue.

#include "connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <limits>

#include "lumora/signaling/server.hpp"

namespace lumora::signaling {
namespace {
using protocol::Message;
using protocol::Role;

class RoomProtocol : public ::testing::Test {
 protected:
  struct Client {
    std::shared_ptr<Outbox> box;
    std::unique_ptr<Connection> connection;

    // Returns whether the connection asked to be closed.
    bool send(protocol::Body body, Uuid* id = nullptr) {
      Message message = Message::create(std::move(body));
      if (id) *id = message.id;
      return connection->on_text(message.to_json());
    }
    bool send_text(std::string text) { return connection->on_text(std::move(text)); }

    std::vector<std::string> texts() {
      std::vector<Text> taken;
      while (box->try_take(taken, std::numeric_limits<std::size_t>::max())) {
      }
      std::vector<std::string> out;
      for (const auto& t : taken) out.push_back(*t);
      return out;
    }
    std::vector<Message> received() {
      std::vector<Message> out;
      for (const auto& text : texts()) out.push_back(*Message::from_json(text));
      return out;
    }
    // Everything received must be exactly this sequence of types.
    std::vector<Message> expect(std::vector<std::string_view> types) {
      auto messages = received();
      std::vector<std::string_view> got;
      for (const auto& m : messages) got.push_back(m.message_type());
      EXPECT_EQ(got, types);
      return messages;
    }
  };

  void start(std::size_t capacity) {
    shared_ = std::shared_ptr<Shared>(
        new Shared{Rooms(6, capacity), std::make_shared<const TokenIssuer>(TokenIssuer::ephemeral(60)),
                   IceConfig{}, std::make_shared<Metrics>(), 5});
  }

  Client client() {
    // The queue's wake-ups go to an executor that never runs: nothing here waits for a text.
    auto box = std::make_shared<Outbox>(io_.get_executor(), [] {});
    return Client{box, std::make_unique<Connection>(shared_, box, Uuid::new_v4(),
                                                    boost::asio::ip::make_address("127.0.0.1"))};
  }

  // A registered client: the room it created (no `room`) or joined.
  Client member(Role role, std::optional<std::string> room, std::string* created = nullptr) {
    Client c = client();
    c.send(protocol::RegisterPayload{role, Uuid::new_v4(), "device", room, std::nullopt, std::nullopt});
    auto messages = c.expect({"registered"});
    if (created && !messages.empty()) *created = std::get<protocol::RegisteredPayload>(messages[0].body).room;
    return c;
  }

  std::string token_for(Client& c, const std::string& room) {
    c.send(protocol::PairRequestPayload{room, protocol::PairMethod::pin});
    auto messages = c.expect({"pair-confirm"});
    return messages.empty() ? "" : *std::get<protocol::PairConfirmPayload>(messages[0].body).session_token;
  }

  boost::asio::io_context io_;
  std::shared_ptr<Shared> shared_;
};

TEST_F(RoomProtocol, MoveIntoAnotherRoomTellsBothRooms) {
  start(8);
  std::string home, away;
  Client mover = member(Role::tv, std::nullopt, &home);
  Client left_behind = member(Role::tv, home);
  Client host = member(Role::pc, std::nullopt, &away);
  left_behind.texts();
  mover.texts();

  Client guest = member(Role::tv, away);
  host.expect({"discover"});
  mover.send(protocol::PairRequestPayload{" " + away + "\n", protocol::PairMethod::pin});
  auto confirm = mover.expect({"pair-confirm"});
  EXPECT_TRUE(std::get<protocol::PairConfirmPayload>(confirm[0].body).session_token);

  auto old_room = left_behind.expect({"session-stop", "discover"});
  EXPECT_EQ(std::get<protocol::DiscoverPayload>(old_room[1].body).peers->size(), 1u);
  for (Client* c : {&host, &guest}) {
    auto new_room = c->expect({"pair-confirm", "discover"});
    const auto& notice = std::get<protocol::PairConfirmPayload>(new_room[0].body);
    EXPECT_TRUE(notice.ok);
    EXPECT_FALSE(notice.session_token);
    EXPECT_EQ(std::get<protocol::DiscoverPayload>(new_room[1].body).peers->size(), 3u);
  }
}

// A room that cannot take its member back after a failed move: the connection is told that it is
// no longer registered instead of relaying into a room it is not in.
TEST_F(RoomProtocol, FailedRejoinUnregisters) {
  start(0);  // rooms hold only the peer that created them
  std::string home, away;
  Client mover = member(Role::tv, std::nullopt, &home);
  Client other = member(Role::pc, std::nullopt, &away);
  ASSERT_EQ(shared_->metrics->peers_active, 2);

  Uuid pair_id;
  EXPECT_FALSE(mover.send(protocol::PairRequestPayload{away, protocol::PairMethod::pin}, &pair_id));
  auto answers = mover.expect({"pair-confirm", "error"});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(std::get<protocol::PairConfirmPayload>(answers[0].body),
            (protocol::PairConfirmPayload{false, std::nullopt, std::nullopt, "room-full"}));
  EXPECT_EQ(std::get<protocol::ErrorPayload>(answers[1].body),
            (protocol::ErrorPayload{"not-registered",
                                    "connection is no longer in a room: send `register` again", pair_id}));
  EXPECT_EQ(shared_->metrics->peers_active, 1);
  EXPECT_FALSE(shared_->rooms.contains(home));

  mover.send(protocol::OfferPayload{"v=0"});
  EXPECT_EQ(std::get<protocol::ErrorPayload>(mover.expect({"error"})[0].body).code, "not-registered");
  other.expect({});
  mover.connection->on_disconnect();
  EXPECT_EQ(shared_->metrics->peers_active, 1);
  // It may register again.
  mover.send(protocol::RegisterPayload{Role::tv, Uuid::new_v4(), "device", std::nullopt, std::nullopt,
                                       std::nullopt});
  mover.expect({"registered"});
}

// An older connection of a peer that came back by token no longer owns the room entry; its failed
// move must not take the entry back from the newer connection.
TEST_F(RoomProtocol, FailedMoveOfAReplacedConnectionLeavesTheNewerOne) {
  start(2);
  std::string home, away;
  Client old_conn = member(Role::pc, std::nullopt, &home);
  std::string token = token_for(old_conn, home);
  Client new_conn = client();
  new_conn.send(
      protocol::RegisterPayload{Role::pc, Uuid::new_v4(), "device", std::nullopt, token, std::nullopt});
  new_conn.expect({"registered"});
  Client receiver = member(Role::tv, home);
  Client full_owner = member(Role::pc, std::nullopt, &away);
  Client full_guest = member(Role::tv, away);
  for (Client* c : {&old_conn, &new_conn, &full_owner}) c->texts();

  old_conn.send(protocol::PairRequestPayload{away, protocol::PairMethod::pin});
  old_conn.expect({"pair-confirm"});
  Message offer = Message::create(protocol::OfferPayload{"v=0"});
  receiver.send_text(offer.to_json());
  EXPECT_EQ(new_conn.texts(), std::vector<std::string>{offer.to_json()});
  old_conn.expect({});
}

TEST_F(RoomProtocol, RelayReachesEveryOpenQueueButTheSender) {
  start(8);
  std::string room;
  Client pc = member(Role::pc, std::nullopt, &room);
  Client gone = member(Role::tv, room);
  Client tv = member(Role::tv, room);
  for (Client* c : {&pc, &gone, &tv}) c->texts();
  gone.box->close();

  std::string text = R"({ "type":"ice-candidate", "ts":5, "id":")" + Uuid::new_v4().to_string() +
                     R"(", "payload":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0}, "x":[1] })";
  EXPECT_FALSE(pc.send_text(text));
  EXPECT_EQ(tv.texts(), std::vector<std::string>{text});
  pc.expect({});

  pc.connection->on_binary();
  EXPECT_EQ(
      std::get<protocol::ErrorPayload>(pc.expect({"error"})[0].body),
      (protocol::ErrorPayload{"binary-not-supported", "signaling accepts text frames only", std::nullopt}));
}

}  // namespace
}  // namespace lumora::signaling
