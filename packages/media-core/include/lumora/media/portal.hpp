#pragma once
// Screen-cast negotiation with the freedesktop desktop portal. On Wayland the picture is reachable
// only as a PipeWire node that the portal hands out after the user has picked a monitor or a window
// in the portal's own dialog (or the portal reused an earlier choice named by a restore token).
//
// Every negotiation of the process runs over one private session-bus connection, opened on first
// use and kept for the life of the process, on a dedicated thread with its own GMainContext so
// that replies and the portal's Response signals are delivered whatever the caller's thread does.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lumora/core/error.hpp"
#include "lumora/core/fd.hpp"
#include "lumora/media/gst.hpp"
#include "lumora/media/stream_config.hpp"

namespace lumora::media::portal {

// Lets the caller give up a negotiation, above all the unbounded wait for the user's choice, so a
// cast session can stop while the portal's dialog is open. Copies share one state; `cancel` may be
// called from any thread, more than once.
class Cancellation {
 public:
  Cancellation();

  void cancel() const;
  bool cancelled() const;
  GCancellable* get() const { return cancellable_.get(); }

 private:
  ObjectRef<GCancellable> cancellable_;
};

// The client side of a portal screen-cast session. Dropping it sends nothing to the portal: the
// portal-side session lasts until the portal ends it or the process's bus connection closes.
struct SessionHandle {
  std::string path;
};

struct PortalCapture {
  // Always the PipeWire variant: the first stream's node and the number of `remote_fd` (-1 when
  // the portal gave no descriptor, in which case pipewiresrc connects to the default daemon).
  CaptureSource source;
  // The first stream's "size" property; both absent when the portal reported none.
  std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> size;
  // The portal's new restore token for the same kind of source, to be sent next time.
  std::optional<std::string> restore_token;
  SessionHandle session;
  // The PipeWire remote; the descriptor number in `source` is valid only while this lives.
  OwnedFd remote_fd;

  // "PortalCapture(source=PipeWire(node_id=42, fd=9), size=640x360, ...)": the restore token, the
  // session and the descriptor are left out so they never reach a log.
  std::string debug() const;
};

using Completion = std::function<void(Result<PortalCapture>)>;

// Runs one negotiation: CreateSession, SelectSources (a window when `window`, else a monitor; the
// pointer drawn in when `show_cursor`; `restore_token` sent unchanged when given), Start and
// OpenPipeWireRemote. `done` is called exactly once, on the portal thread, after the user has
// answered the dialog (no time-out) or `cancel` was triggered.
void negotiate_async(bool window, bool show_cursor, std::optional<std::string> restore_token,
                     Cancellation cancel, Completion done);

// The same, waiting in place for the result. Never call it from a `Completion`: that runs on the
// portal thread, which this would block.
Result<PortalCapture> negotiate(bool window, bool show_cursor, std::optional<std::string> restore_token,
                                const Cancellation& cancel = {});

}  // namespace lumora::media::portal
