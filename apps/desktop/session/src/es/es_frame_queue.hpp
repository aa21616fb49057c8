#pragma once
// The frames on their way from the run task to the es-stream's receiver. The run task pushes, the
// transport task's writer takes; neither ever waits for the other.
//
// Only a connected receiver gets frames: while none is connected every frame is dropped as it
// arrives (it would be stale by the time one connects). A receiver starts with a video key frame,
// so after a connection the media frames before the first key frame are dropped too. With a
// receiver, the media frames waiting are bounded by a byte limit (about 2 s of media at the
// configured bitrate): a media frame that would pass it drops the media waiting and every media
// frame after it up to the next key frame, and `push` asks its caller for a key frame. Control
// frames (the answers to the receiver's controls) count against the same limit: one that would
// pass it is dropped, and nothing else is.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "lumora/core/channel.hpp"
#include "lumora/media/esstreamer.hpp"

namespace lumora::session {

class EsFrameQueue {
 public:
  explicit EsFrameQueue(std::size_t limit_bytes) : limit_(limit_bytes) {}

  enum class Pushed {
    queued,
    dropped,
    // Dropped, and so was everything waiting: the stream needs a key frame.
    overflow,
  };
  Pushed push(media::OutgoingFrame frame);

  // The writer's side. `connect` starts a receiver's stream (waiting for a key frame);
  // `disconnect` ends it and drops what waits.
  void connect();
  void disconnect();
  // Moves the frames waiting, in order, into `out` (cleared first): at least one when any waits,
  // more while they fit in `max_bytes` of payload. False when nothing waits.
  bool take(std::vector<media::OutgoingFrame>& out, std::size_t max_bytes);
  // Woken after each queued frame and at the close.
  void set_waker(std::shared_ptr<Waker> waker);

  // Nothing is queued any more; the writer ends once it has taken what waits.
  void close();
  bool closed() const;

  // Payload bytes of the media frames waiting.
  std::size_t queued_bytes() const;
  // Payload bytes of the control frames waiting.
  std::size_t control_bytes() const;
  std::size_t limit_bytes() const { return limit_; }

 private:
  void drop_media_locked();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::deque<media::OutgoingFrame> frames_;
  std::size_t media_bytes_ = 0;
  std::size_t control_bytes_ = 0;
  std::shared_ptr<Waker> waker_;
  bool connected_ = false;
  bool awaiting_key_ = false;
  bool closed_ = false;
};

}  // namespace lumora::session
