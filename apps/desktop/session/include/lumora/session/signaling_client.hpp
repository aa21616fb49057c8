#pragma once
// The desktop's WebSocket connection to a signaling server: plain "ws://", "wss://" pinned to a
// certificate fingerprint, or "wss://" checked against public certificate authorities (a set
// built into the program, not the system's store).
//
// A connection has exactly one reader, started once, that feeds every text message into a channel
// and ends with one `SocketClosed` or `SocketFailed`; a read is never cancelled to wait for
// something else. Writes and the close are made by the owner. Everything on the connection runs on
// the executor that `connect` was awaited on, which must be a strand or a single thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumora/core/channel.hpp"
#include "lumora/core/error.hpp"

namespace lumora::session {

struct SocketText {
  std::string text;
};
// The server's close message, or the server closed after a close of ours.
struct SocketClosed {};
struct SocketFailed {
  std::string message;
};
using SocketItem = std::variant<SocketText, SocketClosed, SocketFailed>;

inline constexpr std::string_view kConnectionLost = "connection lost";

struct ConnectOptions {
  // For TCP, TLS and the WebSocket upgrade together, the name lookup included.
  std::chrono::milliseconds timeout{10'000};
  // PEM certificates trusted for "wss://" without a fingerprint instead of the built-in set.
  std::optional<std::string> roots_pem;
};

class SignalingSocket {
 public:
  virtual ~SignalingSocket() = default;
  // Starts the reader; call once.
  virtual void start_reader(SharedChannel<SocketItem> items) = 0;
  // One text message, flushed. Fails with `kConnectionLost` when the connection broke while the
  // text was on its way: the reader then reports how.
  virtual boost::asio::awaitable<Result<>> write_text(std::string text) = 0;
  // A WebSocket close, waiting at most `limit` for the server's answer; errors are dropped.
  virtual boost::asio::awaitable<void> close(std::chrono::milliseconds limit) = 0;
};

// "wss://" with a fingerprint accepts exactly the certificate with that SHA-256 fingerprint; a
// fingerprint given with "ws://" is not used. Errors carry the failing step's own text
// ("Connection refused", "certificate fingerprint mismatch", "certificate verify failed", ...).
boost::asio::awaitable<Result<std::shared_ptr<SignalingSocket>>> connect(
    std::string_view url, std::optional<std::string> fingerprint, ConnectOptions options = {});

// The public certificate authorities built into the program (Debian's ca-certificates bundle at
// build time), as PEM.
std::string_view public_roots_pem();

}  // namespace lumora::session
