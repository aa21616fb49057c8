#pragma once
// The run task: the session's only actor. It connects to the signaling server, registers as "pc",
// serves its loop until a stop or the end of the connection, then stops everything and reports
// "stopped". Each turn of the loop serves one item of one source, trying them in turn from the one
// after the last turn's start (round robin), so that no source waits behind a busy one.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "lumora/core/channel.hpp"
#include "lumora/session/records.hpp"
#include "lumora/session/session.hpp"
#include "lumora/session/shared_status.hpp"
#include "runtime.hpp"
#include "stop_signal.hpp"

namespace lumora::session {

struct RunParams {
  SessionConfig config;
  std::string url;
  std::optional<std::string> fingerprint;
  std::shared_ptr<SharedStatus> status;
  SharedChannel<SessionEvent> events;
  SharedChannel<Cmd> commands;
  SessionOptions options;
  // LAN mode: the session's own server's answer to whose "hello" an es-stream answers.
  HelloSender hello_sender;
  // The handle's stop; null: only the `Stop` command ends the loop.
  std::shared_ptr<StopSignal> stop;
};

// Run on a strand: every operation on the signaling socket happens there.
boost::asio::awaitable<void> run(RunParams params);

}  // namespace lumora::session
