#pragma once
// What both senders (`webrtc::Streamer`, `EsStreamer`) hand their owner when they are built: the
// sender itself and the receiving end of its event channel.
//
// The events are produced on GStreamer's threads (signal handlers, pad probes, appsink callbacks,
// bus handlers), which only post: the channel is unbounded and a send never blocks. The sender
// closes the channel when it stops, after its pipeline is in NULL and its own threads have ended,
// so `drained()` tells the owner that nothing more will come. Dropping the receiver closes it
// from the other side: the sender then discards its events (the es-stream sinks also end their
// branch with end of stream). To await the events from an Asio coroutine together with other
// sources, attach a `Notify` (lumora/core/async_channel.hpp) with `set_waker`.

#include <memory>

#include "lumora/core/channel.hpp"

namespace lumora::media {

template <class Sender, class Event>
struct Created {
  std::unique_ptr<Sender> sender;
  Receiver<Event> events;
};

}  // namespace lumora::media
