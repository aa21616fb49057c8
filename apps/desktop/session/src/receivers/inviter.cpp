// Receiver invitation: the session side of it (registration wait, LAN and TLS checks, the line's
// values) in front of the exchange of receivers::invite.

#include "lumora/session/inviter.hpp"

#include "lumora/core/text.hpp"
#include "signaling/endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumora::session {

namespace asio = boost::asio;

// Polls `look` until the session has a room, checks that a receiver can reach it without TLS, then
// hands the line to the exchange. The arguments are taken by value because the coroutine keeps
// using them across its suspensions.
asio::awaitable<Result<receivers::InviteReply>> invite_receiver(std::function<InviteTarget()> look,
                                                                std::string device_name,
                                                                receivers::Receiver receiver,
                                                                std::string code, InviteTiming timing) {
  // The session may not have its room yet right after its start.
  const auto deadline = std::chrono::steady_clock::now() + timing.registration_wait;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  InviteTarget target = look();
  while (!target.room) {
    // Tested after a look, so even a zero wait gets one. The last pause may run past the deadline:
    // with a wait of 1000 ms and a poll of 300 ms, the looks fall at about 0, 300, 600, 900 and
    // 1200 ms.
    if (std::chrono::steady_clock::now() >= deadline)
      co_return fail("сессия ещё не зарегистрирована в сигналинге");
    pause.expires_after(timing.poll);
    if (auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable)); ec)
      co_return fail("сессия ещё не зарегистрирована в сигналинге");
    target = look();
  }

  constexpr std::string_view kLanOnly = "приглашение работает только в режиме локальной сети";
  if (!target.ws_url) co_return fail("{}", kLanOnly);
  const auto endpoint = signaling_endpoint(*target.ws_url);
  if (!endpoint) co_return fail("{}", kLanOnly);
  // `first` tells whether the endpoint uses TLS, `second` is its port.
  if (endpoint->first)
    co_return fail(
        "для Android TV сессию нужно запустить без TLS (приёмник пока не проверяет сертификат ПК)");

  auto address = receivers::parse_socket_address(fmt::format("{}:{}", receiver.host, receiver.port));
  if (!address) co_return fail("адрес телевизора {}: {}", receiver.host, address.error());

  // `host` is not set here; an empty one is filled in by the exchange from the connected socket.
  receivers::Invite line{.code = std::string(trim_white_space(code)),
                         .port = endpoint->second,
                         .room = std::move(*target.room),
                         .name = std::move(device_name)};
  co_return co_await receivers::invite(*address, std::move(line), timing.exchange);
}

// `ok` decides alone: an error text beside it is ignored. A refusal passes on the receiver's own
// text if there is one.
Result<void> settle_reply(const receivers::InviteReply& reply) {
  if (reply.ok) return {};
  if (reply.error) return fail("{}", *reply.error);
  return fail("телевизор отклонил приглашение");
}

}  // namespace lumora::session
