#pragma once
// The es-stream transport: the ESS1 frames of one es-stream to one receiver at a time over TCP,
// optionally under TLS with the desktop as the TLS server. It either listens on a port of its own
// (direct mode) or connects out to the signaling server's relay, introduces itself there as "pc"
// with the session token and waits to be paired with a receiver (relay mode); a relayed socket is
// then served exactly like an accepted one. When a receiver goes, it waits for the next.
//
//   auto started = EsTransport::start(config);       // bound and serving on the shared pool
//   started->object.send(frame);                   // from the run task; never waits
//   // started->events: Connected, Control, BadControl, Disconnected, Error
//   co_await EsTransport::shutdown(std::move(started->object));   // at most 3 s
//
// One task serves the connection: a reader (control frames in, as protocol messages) and a writer
// (frames out, in queue order, each whole) run side by side, so neither waits for the other.
// A connection is the receiver's (`Connected`) once it is admitted and, with TLS, its handshake is
// done. A receiver that stops reading or vanishes gives its place up: when it acknowledges no byte
// of what waits for it for `write_stall`, the connection ends (whatever the kernel still takes
// into its send buffer), and TCP keep-alive with a user time-out ends one that has gone silent
// without a close; the next receiver is then accepted (or paired) at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumora/core/channel.hpp"
#include "lumora/core/error.hpp"
#include "lumora/media/esstreamer.hpp"
#include "lumora/protocol/message.hpp"
#include "lumora/session/started.hpp"

namespace lumora::session {

// What the transport task reports to the run task.
namespace es_transport_event {
// A receiver is connected: admitted and, with TLS, past its handshake; its address, or the
// relay's.
struct Connected {
  std::string peer;
};
// A control frame that held a protocol message.
struct Control {
  protocol::Message message;
};
// A control frame that did not: not UTF-8, or not a message.
struct BadControl {
  std::string error;
};
// The connection to the receiver has ended.
struct Disconnected {
  std::string reason;
};
// The transport itself failed: an accept, or a relay attempt.
struct Error {
  std::string message;
};
// A connection from an address that `admit` refused was closed at once.
struct Refused {
  std::string peer;
};
}  // namespace es_transport_event

using EsTransportEvent =
    std::variant<es_transport_event::Connected, es_transport_event::Control, es_transport_event::BadControl,
                 es_transport_event::Disconnected, es_transport_event::Error, es_transport_event::Refused>;

// The relay's TCP endpoint ("host:port") and the session token it checks.
struct RelayTarget {
  std::string addr;
  std::string token;
  friend bool operator==(const RelayTarget&, const RelayTarget&) = default;
};

// The time limits of a transport; tests shorten them.
struct EsTransportTimings {
  std::chrono::milliseconds tls_handshake{10'000};
  // Between two failed relay attempts.
  std::chrono::milliseconds relay_retry{2'000};
  // For the TCP connection to the relay and its first answer; once it has said it waits for the
  // receiver, its own pair limit ends the wait.
  std::chrono::milliseconds relay_answer{10'000};
  // After an accept failure, doubling up to `accept_backoff_max` while failures go on.
  std::chrono::milliseconds accept_backoff{100};
  std::chrono::milliseconds accept_backoff_max{1'000};
  std::chrono::milliseconds shutdown_wait{3'000};
  // A receiver that acknowledges no byte of what waits for it for this long is cut off.
  std::chrono::milliseconds write_stall{5'000};
};

struct EsTransportConfig {
  // Where the direct mode listens; unused in relay mode.
  boost::asio::ip::tcp::endpoint bind;
  bool tls = true;
  // The names and addresses of the self-signed certificate (TLS only).
  std::vector<std::string> cert_hosts;
  // Present: relay mode.
  std::optional<RelayTarget> relay;
  // Media frames waiting for a connected receiver beyond this many payload bytes are dropped up to
  // the next key frame.
  std::size_t queue_limit_bytes = 4 << 20;
  // Direct mode: whether a connection from this address may have the stream; one it refuses is
  // closed at once and reported as `Refused`, without `Connected`. Empty: every address may.
  // Called on the transport's task for each accepted connection.
  std::function<bool(const boost::asio::ip::address&)> admit;
  EsTransportTimings timings;
};

// About 2 s of media at `video_kbps` plus the sound.
std::size_t es_queue_limit(std::uint32_t video_kbps);

class EsTransport {
 public:
  // The transport, and its events (`Connected`, `Control`, `Disconnected`, ...).
  using Started = session::Started<EsTransport, EsTransportEvent>;

  // Binds the listener (direct mode) and makes the certificate (TLS), then starts serving. Fails
  // with the error of the bind, the local address, the certificate or the TLS configuration, and
  // then nothing is left running.
  static Result<Started> start(EsTransportConfig config);

  // Stops serving: the listener is closed at once, a connection ends with "остановка сервера";
  // waits at most `shutdown_wait` for the task, which is then left to end by itself.
  static boost::asio::awaitable<void> shutdown(EsTransport transport);

  // Queues one frame for the connected receiver; dropped when none is connected. True when the
  // queue overflowed and dropped what waited: the sender should make a key frame now.
  bool send(media::OutgoingFrame frame);
  // `send` for the sender's own threads: the frames go straight to the queue, whatever the run
  // task is doing. Holds the queue while it lives; after a shutdown it drops everything.
  media::EsFrameSink frame_sink() const;

  // The listener's address; 0.0.0.0:0 in relay mode.
  const boost::asio::ip::tcp::endpoint& local_addr() const { return local_addr_; }

  EsTransport(EsTransport&&) noexcept;
  EsTransport& operator=(EsTransport&&) noexcept;
  // Without `shutdown`: the task is told to stop and nobody waits for it.
  ~EsTransport();

  struct State;

 private:
  EsTransport() = default;
  boost::asio::ip::tcp::endpoint local_addr_;
  std::shared_ptr<State> state_;
};

}  // namespace lumora::session
