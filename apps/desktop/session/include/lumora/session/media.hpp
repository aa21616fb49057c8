#pragma once
// The media seam: the runtime asks a `MediaBackend` for its senders and for the desktop portal's
// screen capture, so that tests can script streams and the portal's dialog. The product's backend
// (`media_engine`) builds the media engine's `webrtc::Streamer` and `EsStreamer`, which report
// through a `Receiver` of their events that the run task awaits, and negotiates with the portal
// of the desktop session.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumora/core/error.hpp"
#include "lumora/media/encoder.hpp"
#include "lumora/media/esstreamer.hpp"
#include "lumora/media/portal.hpp"
#include "lumora/media/stats.hpp"
#include "lumora/media/stream_config.hpp"
#include "lumora/media/webrtc.hpp"
#include "lumora/session/started.hpp"

namespace lumora::session {

// A WebRTC sender as the runtime uses it.
class WebrtcSender {
 public:
  virtual ~WebrtcSender() = default;
  virtual Result<> start() = 0;
  // Brings the pipeline down and closes the event channel.
  virtual void stop() = 0;
  // Awaits the sender's outcome for up to 5 s without holding the worker; a cancelled wait throws
  // operation_aborted.
  virtual boost::asio::awaitable<Result<>> set_remote_answer(std::string sdp) = 0;
  virtual void add_ice_candidate(std::uint32_t mline, const std::string& candidate) = 0;
  virtual void request_keyframe() = 0;
  virtual void set_bitrate_kbps(std::uint32_t kbps) = 0;
  // The media engine's congestion controller drives the bitrate.
  virtual bool uses_gcc() const = 0;
  virtual media::StreamStats stats() = 0;
  virtual const media::EncoderInfo& encoder() const = 0;
  virtual const std::string& description() const = 0;
};

// An elementary-stream sender as the runtime uses it.
class EsSender {
 public:
  virtual ~EsSender() = default;
  virtual Result<> start() = 0;
  virtual void stop() = 0;
  virtual void request_keyframe() = 0;
  virtual std::uint32_t next_control_seq() = 0;
  virtual const media::EncoderInfo& encoder() const = 0;
  virtual const std::string& description() const = 0;
  // Where its frames go instead of the event channel (set before `start`); a sender that ignores
  // it keeps them on the channel.
  virtual void set_frame_sink(media::EsFrameSink /*sink*/) {}
};

// `streamer.set_remote_answer` for a coroutine: the same results, the same bound, but webrtcbin's
// reply is awaited, so the worker serves other tasks meanwhile.
boost::asio::awaitable<Result<>> apply_answer(media::webrtc::Streamer& streamer, std::string sdp);

using WebrtcCreated = Started<std::unique_ptr<WebrtcSender>, media::webrtc::StreamEvent>;
using EsCreated = Started<std::unique_ptr<EsSender>, media::EsEvent>;

class MediaBackend {
 public:
  virtual ~MediaBackend() = default;
  virtual Result<WebrtcCreated> create_webrtc(const media::StreamConfig& config) = 0;
  virtual Result<EsCreated> create_es(const media::StreamConfig& config) = 0;
  // Whether the picture of `source` is reachable only through the desktop portal (screen and
  // window capture on a Wayland desktop).
  virtual bool needs_portal(const media::CaptureSource& source) const = 0;
  // The portal's screen-cast negotiation for a window (`window`) or a monitor, with the saved
  // restore token of that kind. Waits for the user's choice in the portal's dialog.
  virtual boost::asio::awaitable<Result<media::portal::PortalCapture>> negotiate_portal(
      bool window, bool show_cursor, std::optional<std::string> restore_token) = 0;
};

// The media engine's senders.
std::shared_ptr<MediaBackend> media_engine();

}  // namespace lumora::session
