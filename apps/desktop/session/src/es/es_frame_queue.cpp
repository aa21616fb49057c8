/*
 * Holds outgoing frames in arrival order between a producer calling `push` and a reader that is
 * woken and drains them with `take`. Media and control payloads are counted apart but share one
 * limit, and both counters must match `frames_` whenever the mutex is released. Wakers are called
 * after unlocking, so one that calls back into the queue cannot deadlock.
 */
#include "es/es_frame_queue.hpp"

#include <algorithm>

namespace lumora::session {

using media::esstream::Track;

namespace {
bool is_key(const media::OutgoingFrame& f) {
  return f.track == Track::Video &&
         (f.flags & media::esstream::kKeyFrameFlags) == media::esstream::kKeyFrameFlags;
}
}  // namespace

EsFrameQueue::Pushed EsFrameQueue::push(media::OutgoingFrame frame) {
  std::shared_ptr<Waker> waker;
  Pushed result = Pushed::queued;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !connected_) return Pushed::dropped;
    const std::size_t size = frame.payload.size();
    const std::size_t queued = media_bytes_ + control_bytes_;
    if (frame.track == Track::Control) {
      // Answers to the receiver's own controls: a receiver that sends them faster than it reads
      // the answers loses answers, not memory.
      if (queued > 0 && queued + size > limit_) return Pushed::dropped;
      control_bytes_ += size;
    } else {
      // An empty queue takes a frame of any size. With a limit of 100, 80 media bytes waiting and
      // 30 arriving, the 80 are discarded; waiting control frames stay.
      if (queued > 0 && queued + size > limit_) {
        drop_media_locked();
        awaiting_key_ = true;
        result = Pushed::overflow;
      }
      if (awaiting_key_) {
        // Holds back every non-video track too, until a video key frame arrives. Only the frame
        // that caused the overflow reports it; later ones return `dropped`.
        if (!is_key(frame)) return result == Pushed::overflow ? result : Pushed::dropped;
        awaiting_key_ = false;
      }
      media_bytes_ += size;
    }
    frames_.push_back(std::move(frame));
    waker = waker_;
  }
  if (waker) waker->wake();
  // A key frame that overflowed the queue replaced what waited: nothing more is needed.
  return result == Pushed::overflow ? Pushed::queued : result;
}

void EsFrameQueue::drop_media_locked() {
  std::erase_if(frames_, [](const media::OutgoingFrame& f) { return f.track != Track::Control; });
  media_bytes_ = 0;
}

// Each connection starts empty and waits for a key frame. `closed_` is not reset, so a closed
// queue keeps refusing frames.
void EsFrameQueue::connect() {
  std::lock_guard lock(mutex_);
  frames_.clear();
  media_bytes_ = 0;
  control_bytes_ = 0;
  connected_ = true;
  awaiting_key_ = true;
}

void EsFrameQueue::disconnect() {
  std::lock_guard lock(mutex_);
  frames_.clear();
  media_bytes_ = 0;
  control_bytes_ = 0;
  connected_ = false;
}

bool EsFrameQueue::take(std::vector<media::OutgoingFrame>& out, std::size_t max_bytes) {
  out.clear();
  std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  while (!frames_.empty()) {
    auto& f = frames_.front();
    // The first frame goes out even above `max_bytes`; otherwise it would block the queue forever.
    if (!out.empty() && bytes + f.payload.size() > max_bytes) break;
    bytes += f.payload.size();
    (f.track == Track::Control ? control_bytes_ : media_bytes_) -= f.payload.size();
    out.push_back(std::move(f));
    frames_.pop_front();
  }
  return !out.empty();
}

void EsFrameQueue::set_waker(std::shared_ptr<Waker> waker) {
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    waker_ = waker;
    // Frames queued before the waker was set would otherwise wait unannounced.
    ready = closed_ || !frames_.empty();
  }
  if (waker && ready) waker->wake();
}

void EsFrameQueue::close() {
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Frames already queued can still be taken.
    closed_ = true;
    waker = waker_;
  }
  if (waker) waker->wake();
}

bool EsFrameQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t EsFrameQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  // Media only; control bytes are left out.
  return media_bytes_;
}

std::size_t EsFrameQueue::control_bytes() const {
  std::lock_guard lock(mutex_);
  return control_bytes_;
}

}  // namespace lumora::session
