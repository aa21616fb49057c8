#pragma once
// The handle of one running cast session, kept by the shell from a successful start until it ends
// the session with `Session::stop` (the only way one ends: releasing the handle detaches the run
// task and drops the in-process server without its graceful shutdown).
//
//   auto started = co_await Session::start(config);          // on the shared pool
//   if (!started) ... started.error().to_string() ...
//   Session session = std::move(started->object);
//   // forward every event of started->events until event::Stopped or the channel is drained
//   session.control(payload);                                // never waits
//   co_await Session::stop(std::move(session));              // at most ~5 s + the server's 2 s grace

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumora/core/channel.hpp"
#include "lumora/core/error.hpp"
#include "lumora/session/inviter.hpp"
#include "lumora/session/media.hpp"
#include "lumora/session/records.hpp"
#include "lumora/session/shared_status.hpp"
#include "lumora/session/started.hpp"
#include "lumora/tv/backend.hpp"

namespace lumora::signaling {
class Server;
}

namespace lumora::session {

// The time limits of a session; tests shorten them.
struct Timings {
  std::chrono::milliseconds tick{1'000};       // statistics
  std::chrono::milliseconds connect{10'000};   // signaling TCP, TLS and upgrade together
  std::chrono::milliseconds stop_wait{5'000};  // for the run task in `stop`
  std::chrono::milliseconds close{1'000};      // for the server's answer to our WebSocket close
};

// What a session is built from besides its configuration.
struct SessionOptions {
  // The senders; null: the media engine.
  std::shared_ptr<MediaBackend> media;
  // The TV manager (the product's: `lg_ssap::lg_tv`); empty: no TV control (`tv::no_tv`).
  tv::TvFactory make_tv;
  // Trusted for "wss://" without a fingerprint instead of the built-in public roots.
  std::optional<std::string> public_roots_pem;
  Timings timings;
};

// Invites receivers into a running session without holding the shell's session slot: it reads
// the session's status afresh at each look.
class Inviter {
 public:
  Inviter(std::string device_name, std::shared_ptr<SharedStatus> status)
      : device_name_(std::move(device_name)), status_(std::move(status)) {}
  // Waits for the registration (at most 5 s), then one exchange with the receiver (5 s).
  boost::asio::awaitable<Result<receivers::InviteReply>> invite(receivers::Receiver receiver,
                                                                std::string code) const;

 private:
  std::string device_name_;
  std::shared_ptr<SharedStatus> status_;
};

class Session {
 public:
  // The handle, and every event of the session in order: `event::Stopped` is the last, then the
  // channel closes.
  using Started = session::Started<Session, SessionEvent>;

  // LAN mode starts the in-process signaling server first (its error is returned unchanged, and
  // nothing of the session remains); server mode starts nothing and cannot fail. The run task is
  // running when this returns.
  static boost::asio::awaitable<Result<Started>> start(SessionConfig config, SessionOptions options = {});

  // Queues the stop, waits for the run task at most `Timings::stop_wait` (then leaves it to finish
  // by itself), then shuts the in-process server down.
  static boost::asio::awaitable<void> stop(Session session);

  // Each queues one command for the run task and never waits; dropped once the task has ended.
  void request_keyframe() const;
  void control(protocol::ControlPayload control) const;
  void connect_tv(tv::TvDevice device) const;
  void disconnect_tv() const;
  void tv_control(protocol::ControlPayload control) const;

  // A copy of the session's status.
  Status status() const;

  Inviter inviter() const { return Inviter(device_name_, status_); }

  // Unique within the process and never reused: tells this session from a later one in the same
  // slot.
  std::uint64_t id() const { return id_; }
  const std::string& device_name() const { return device_name_; }
  const std::shared_ptr<SharedStatus>& shared_status() const { return status_; }

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  struct Task;

 private:
  Session() = default;
  void queue(Cmd command) const;

  std::uint64_t id_ = 0;
  std::string device_name_;
  SharedChannel<Cmd> commands_;
  std::shared_ptr<SharedStatus> status_;
  std::shared_ptr<Task> task_;
  std::shared_ptr<signaling::Server> server_;
  Timings timings_;
};

}  // namespace lumora::session
