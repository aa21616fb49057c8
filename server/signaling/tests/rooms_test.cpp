/*
 * Checks Rooms and Outbox directly, with no server and no socket. The fixture's io_context is
 * never run, so nothing posted to it executes and the tests judge only what the calls return at
 * once. Peers are told apart by id, while the outbox pointer identifies the connection behind an
 * entry, which matters once an id has been replaced.
 */
#include "lumora/signaling/rooms.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <set>

namespace lumora::signaling {
namespace {

class RoomsTest : public ::testing::Test {
 protected:
  // Each call makes its own outbox, and a new id unless one is passed, so two peers clash only
  // when a test asks for it.
  Peer peer(protocol::Role role = protocol::Role::tv, Uuid id = Uuid::new_v4()) {
    return Peer{"device", std::make_shared<Outbox>(io_.get_executor(), [] {}), id, role, std::nullopt};
  }
  boost::asio::io_context io_;
};

TEST_F(RoomsTest, CapacityReplacementAndMissingRooms) {
  Rooms rooms(6, 8);
  Peer first = peer(protocol::Role::pc);
  auto code = rooms.create(first);
  ASSERT_TRUE(code);
  std::vector<Peer> members{first};
  for (int i = 1; i < 8; ++i) {
    members.push_back(peer());
    ASSERT_TRUE(rooms.join(*code, members.back()));
  }
  EXPECT_EQ(rooms.join(*code, peer()).error(), RoomError::full);
  // The same id again replaces its entry, however full the room is.
  Peer again = peer(protocol::Role::tv, members[3].id);
  EXPECT_TRUE(rooms.join(*code, again));
  EXPECT_EQ(rooms.peers(*code).size(), 8u);
  EXPECT_EQ(rooms.join("000000x", peer()).error(), RoomError::not_found);
  EXPECT_FALSE(rooms.contains("000000x"));

  // The replaced entry's own connection leaving takes nothing with it.
  auto stale = rooms.leave(*code, members[3].id, members[3].sender.get());
  EXPECT_FALSE(stale.removed);
  EXPECT_EQ(stale.remaining.size(), 8u);
  auto unknown = rooms.leave(*code, Uuid::new_v4());
  EXPECT_FALSE(unknown.removed);
  EXPECT_EQ(unknown.remaining.size(), 8u);
  auto others = rooms.others(*code, first.id);
  EXPECT_EQ(others.size(), 7u);
  for (const auto& p : others) EXPECT_NE(p.id, first.id);

  // Entry 3 now belongs to the replacement's outbox, so its own pointer is passed; a null pointer
  // removes by id alone. The remaining count falls from 7 to 0, and the last leave removes the
  // room itself.
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto left = rooms.leave(*code, members[i].id, i == 3 ? again.sender.get() : nullptr);
    EXPECT_TRUE(left.removed);
    EXPECT_EQ(left.remaining.size(), 7 - i);
  }
  EXPECT_FALSE(rooms.contains(*code));
  EXPECT_EQ(rooms.join(*code, peer()).error(), RoomError::not_found);
  EXPECT_TRUE(rooms.leave(*code, first.id).remaining.empty());
}

TEST_F(RoomsTest, CodesAreFreshDigitsAndCreateOrJoinTakesAnyCode) {
  Rooms rooms(6, 8);
  std::set<std::string> codes;
  bool leading_zero = false;
  for (int i = 0; i < 2000; ++i) {
    auto code = rooms.create(peer());
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 6u);
    ASSERT_EQ(code->find_first_not_of("0123456789"), std::string::npos) << *code;
    EXPECT_TRUE(codes.insert(*code).second) << *code;
    // Codes keep their leading zeros. With even draws about one code in ten starts with 0, so 2000
    // codes without one is practically impossible.
    leading_zero |= code->front() == '0';
  }
  EXPECT_TRUE(leading_zero);
  EXPECT_TRUE(rooms.create_or_join("not a code", peer()));
  EXPECT_TRUE(rooms.contains("not a code"));
  EXPECT_EQ(rooms.peers("not a code").size(), 1u);
}

TEST_F(RoomsTest, CreateGivesUpWhenEveryCodeIsTaken) {
  Rooms rooms(1, 8);
  // One-digit codes allow just "0" to "9", so these ten rooms make every later draw collide.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rooms.create_or_join(std::to_string(i), peer()));
  auto code = rooms.create(peer());
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().to_string(), "no free room code after 64 draws");
}

TEST_F(RoomsTest, OutboxOverflowCutsOffAndDropsTheQueue) {
  int overflows = 0;
  auto outbox = std::make_shared<Outbox>(
      io_.get_executor(), [&] { ++overflows; }, 10);
  // The limit of 10 counts the queued total: 5 + 5 fits exactly and one more byte overflows. The
  // callback runs on the first refusal only, not on the second.
  EXPECT_TRUE(outbox->send(std::string("12345")));
  EXPECT_TRUE(outbox->send(std::string("12345")));
  EXPECT_FALSE(outbox->send(std::string("1")));
  EXPECT_FALSE(outbox->send(std::string("1")));
  EXPECT_EQ(overflows, 1);
  EXPECT_TRUE(outbox->closed());
}

}  // namespace
}  // namespace lumora::signaling
