#pragma once
// The es-stream relay: a plain TCP listener where a desktop ("pc") and a receiver ("tv") that
// cannot reach each other meet. Each side sends one JSON hello line with its session token; the
// first of a room waits, the second is paired with it, and from then on bytes are copied both
// ways untouched until one side closes or the link stays silent too long.
//
//   {"v":1,"role":"tv","token":"…"}\n   ->  {"ok":true,"paired":false}\n  (waiting)
//                                            {"ok":true,"paired":true}\n   (partner arrived)
//   refusals: {"ok":false,"error":"role-taken"}\n and the connection closes

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumora/core/error.hpp"
#include "lumora/protocol/enums.hpp"
#include "lumora/protocol/record.hpp"
#include "lumora/signaling/config.hpp"
#include "lumora/signaling/metrics.hpp"
#include "lumora/signaling/tokens.hpp"

namespace lumora::signaling {

struct RelayHello {
  std::uint8_t v = 0;
  protocol::Role role{};
  std::string token;
};

constexpr auto describe(json::Tag<RelayHello>) {
  using R = RelayHello;
  return json::record<R>("RelayHello", json::field("v", &R::v), json::field("role", &R::role),
                         json::field("token", &R::token))
      .skip_unknown_keys();
}

// One hello line as read, without its line feed: each key at most once, unknown keys skipped.
inline json::Expected<RelayHello> decode_hello(std::string_view line) {
  return json::decode_text<RelayHello>(line, {.deny_unknown_fields = false, .refuse_duplicate_fields = true});
}

struct RelayAck {
  bool ok = false;
  std::optional<bool> paired;
  std::optional<std::string> error;

  static RelayAck refused(std::string code) { return RelayAck{false, std::nullopt, std::move(code)}; }
  // Compact JSON and a line feed.
  std::string line() const;
};

constexpr auto describe(json::Tag<RelayAck>) {
  using R = RelayAck;
  return json::record<R>("RelayAck", json::field("ok", &R::ok), json::field("paired", &R::paired),
                         json::field("error", &R::error))
      .skip_unknown_keys();
}

class Relay {
 public:
  static inline constexpr std::size_t kMaxHello = 4096;

  // Binds the listener and starts accepting; the error of binding is passed on unchanged.
  static Result<Relay> start(const RelayConfig& config, std::shared_ptr<const TokenIssuer> tokens,
                             std::shared_ptr<Metrics> metrics);
  // Closes the listening port and waits at most 3 s for the accept task. Running pairs go on until
  // their own sockets close or time out.
  static boost::asio::awaitable<void> shutdown(Relay relay);

  Relay(Relay&&) noexcept;
  Relay& operator=(Relay&&) noexcept;
  ~Relay();

  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }

  struct State;

 private:
  Relay() = default;
  boost::asio::ip::tcp::endpoint addr_;
  std::shared_ptr<State> state_;
};

}  // namespace lumora::signaling
