#pragma once
// Inviting a discovered receiver into the running session: wait until the session is registered
// at its signaling server, check that receivers can reach that server (LAN mode, no TLS), then one
// invitation exchange with the receiver (receivers.hpp).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumora/core/error.hpp"
#include "lumora/session/receivers.hpp"

namespace lumora::session {

// What an invitation reads of the session's status, copied in one short look under its lock.
struct InviteTarget {
  std::optional<std::string> room;    // the pair code when there is one, else the room code
  std::optional<std::string> ws_url;  // the first signaling URL, if any
};

struct InviteTiming {
  std::chrono::milliseconds registration_wait = std::chrono::seconds(5);
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
  std::chrono::milliseconds exchange = std::chrono::seconds(5);
};

// The invitation's steps, reading the session through `look`. Failure texts:
// "сессия ещё не зарегистрирована в сигналинге", "приглашение работает только в режиме локальной
// сети", "для Android TV сессию нужно запустить без TLS (приёмник пока не проверяет сертификат ПК)",
// "адрес телевизора {}: {}", and those of receivers::invite.
boost::asio::awaitable<Result<receivers::InviteReply>> invite_receiver(std::function<InviteTarget()> look,
                                                                       std::string device_name,
                                                                       receivers::Receiver receiver,
                                                                       std::string code,
                                                                       InviteTiming timing = {});

// How the interface settles a reply: accepted, or refused with the receiver's reason (even an empty
// one), else "телевизор отклонил приглашение".
Result<void> settle_reply(const receivers::InviteReply& reply);

}  // namespace lumora::session
