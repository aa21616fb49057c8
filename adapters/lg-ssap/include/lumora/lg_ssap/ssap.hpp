#pragma once
// The client of LG webOS TVs' second-screen protocol (SSAP): JSON messages over one WebSocket,
// port 3001 with TLS (trusted on first use, lumora/tv/tls.hpp) or 3000 without. The client
// registers with the TV (the first time the user confirms a prompt on the TV, afterwards the
// stored client key lets it in), then sends one request at a time and waits for the message with
// the same `id`. It keeps no subscriptions and never reconnects.
//
// Calling order: connect, register_, any number of requests one after another, close. One user at
// a time. A `Timeout` or `Json` error leaves the connection usable (an answer arriving late is
// discarded with a warning while a later request waits for its own); after `Closed` or
// `Transport` every further operation fails with `Transport`.
//
// Traffic is logged at debug level under `lumora_lg_ssap::ssap`, with every client key masked;
// no text that leaves the client (log lines, error texts) ever holds one.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/protocol/record.hpp"
#include "lumora/tv/ssap_config.hpp"

namespace lumora {
class Notify;
}

namespace lumora::lg_ssap {

using tv::SsapConfig;

namespace detail {
class WsConnection;
}

class SsapError {
 public:
  enum class Kind { tv, pairing_rejected, timeout, closed, transport, json };

  static SsapError tv(std::string text) { return SsapError(Kind::tv, std::move(text)); }
  static SsapError pairing_rejected() { return SsapError(Kind::pairing_rejected, {}); }
  static SsapError timeout(std::chrono::nanoseconds d) {
    SsapError e(Kind::timeout, {});
    e.timeout_ = d;
    return e;
  }
  static SsapError closed() { return SsapError(Kind::closed, {}); }
  static SsapError transport(std::string text) { return SsapError(Kind::transport, std::move(text)); }
  static SsapError json(std::string text) { return SsapError(Kind::json, std::move(text)); }

  Kind kind() const { return kind_; }
  // What the variant carries: the TV's text, or the wrapped error's text.
  const std::string& detail() const { return detail_; }
  std::chrono::nanoseconds timeout_value() const { return timeout_; }

  // "телевизор ответил ошибкой: {}", "сопряжение отклонено на телевизоре", "нет ответа за {}",
  // "соединение закрыто телевизором", or the wrapped error's own text.
  std::string message() const;
  // The variant's name and, for those that carry one, the value: `Tv("...")`, `Timeout(5s)`.
  std::string debug() const;
  Error to_error() const { return Error(message()); }

  friend bool operator==(const SsapError&, const SsapError&) = default;

 private:
  SsapError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::chrono::nanoseconds timeout_{0};
};

template <class T = void>
using SsapResult = lumora::expected<T, SsapError>;

struct Registration {
  std::string client_key;                  // issued or confirmed by the TV
  std::optional<std::string> fingerprint;  // observed on this connection (TLS only)
};

// One entry of the TV's input list.
struct ExternalInput {
  std::string id;
  std::string label;
  bool connected = false;
  friend bool operator==(const ExternalInput&, const ExternalInput&) = default;
};

constexpr auto describe(json::Tag<ExternalInput>) {
  using R = ExternalInput;
  return json::record<R>("ExternalInput", json::field("id", &R::id),
                         json::field("label", &R::label).or_default(),
                         json::field("connected", &R::connected).or_default())
      .skip_unknown_keys();
}

// The register payload without `client-key`: forcePairing, the manifest and pairingType.
json::Value handshake_payload();

// The text with the value of every "client-key" member replaced by a mask, at any depth: the
// JSON tree when the text reads as JSON, a textual search otherwise. Text without a client key
// comes back unchanged.
std::string mask_client_key_text(std::string_view text);
json::Value mask_client_key(json::Value value);

// Bounds of our own: TCP, TLS and WebSocket set-up together; the wait for the TV's answer to our
// close frame; a frame's write on the pointer socket. The whole pairing wait, however many prompts the TV
// repeats, is bounded by twice the pairing timeout (120 s with the usual 60 s).
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kCloseReplyLimit{2};
// The longest write of one pointer frame (SSAP requests are written within their request
// time-out).
inline constexpr std::chrono::seconds kSendLimit{5};

class SsapClient {
 public:
  // Opens the WebSocket: over TLS pinned to `config.fingerprint` (or trusting the first
  // certificate) when `secure`, plainly otherwise. Every failure, the pin's refusal included, is
  // `Transport`.
  static boost::asio::awaitable<SsapResult<SsapClient>> connect(
      SsapConfig config, std::chrono::nanoseconds limit = kConnectLimit);

  SsapClient(SsapClient&&) noexcept;
  SsapClient& operator=(SsapClient&&) noexcept;
  ~SsapClient();  // drops the socket without a close handshake

  // Registers, with the stored client key when there is one. Without a valid key the TV first
  // answers "response" (prompt shown) and later "registered" with the issued key.
  boost::asio::awaitable<SsapResult<Registration>> register_(std::optional<std::string> client_key);

  // One request; the answer's payload (null when it has none).
  boost::asio::awaitable<SsapResult<json::Value>> request(std::string uri, json::Value payload);
  // "ssap://system.launcher/launch" with `id` and, unless null, `params`.
  boost::asio::awaitable<SsapResult<json::Value>> launch(std::string app_id, json::Value params);
  boost::asio::awaitable<SsapResult<>> set_mute(bool mute);
  // The address of the TV's pointer input socket.
  boost::asio::awaitable<SsapResult<std::string>> pointer_socket_url();
  // The TV's inputs; an answer that does not read as a list gives an empty list.
  boost::asio::awaitable<SsapResult<std::vector<ExternalInput>>> external_inputs();

  // Sends a close frame (no status code) and waits at most `kCloseReplyLimit` for the TV's;
  // the connection is gone afterwards. Never fails.
  boost::asio::awaitable<void> close();

  // The building blocks of the operations above.
  std::string take_id();
  boost::asio::awaitable<SsapResult<>> send_json(const json::Value& value);
  boost::asio::awaitable<SsapResult<json::Value>> recv_for(std::string id, std::chrono::nanoseconds timeout);

  // Looks at what the TV sent unasked, without waiting: texts are dropped with a warning, as while
  // a request waits; the stream's end makes the client unusable and is the error (`Closed` for
  // the TV's close, else `Transport`). An unusable client answers `Transport`.
  SsapResult<> check_connection();

  // The longest wait for an answer, and for each request's write.
  std::chrono::nanoseconds request_timeout() const { return request_timeout_; }

  // The fingerprint of the certificate the TV presented (TLS connections only).
  const std::optional<std::string>& fingerprint() const { return fingerprint_; }

 private:
  SsapClient(std::shared_ptr<detail::WsConnection> connection, std::shared_ptr<Notify> notify,
             std::optional<std::string> fingerprint, const SsapConfig& config);

  using TimePoint = std::chrono::steady_clock::time_point;
  // Waits until `deadline` for the message with `id`; a wait that runs out reports `reported`.
  boost::asio::awaitable<SsapResult<json::Value>> recv_until(const std::string& id, TimePoint deadline,
                                                             std::chrono::nanoseconds reported);
  SsapResult<> usable() const;

  std::shared_ptr<detail::WsConnection> connection_;
  std::shared_ptr<Notify> notify_;
  std::optional<std::string> fingerprint_;
  std::chrono::nanoseconds request_timeout_;
  std::chrono::nanoseconds pairing_timeout_;
  std::uint64_t next_id_ = 1;
  // Why the stream is unusable (it ended, failed or was closed by us); empty while it works.
  std::optional<std::string> broken_;
  // The TV ended the stream (its close, or the end of its bytes).
  bool closed_by_tv_ = false;
};

}  // namespace lumora::lg_ssap
