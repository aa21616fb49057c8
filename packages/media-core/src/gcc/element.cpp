// The "rtpgccbwe" element: a pacing queue in front of the RTP session plus the estimator.
//
// webrtcbin hands it to rtpbin as the auxiliary sender of the session, which places it in front
// of the session: RTP buffers enter on "sink", wait in the queue until the pacer lets them go
// and leave on "src" from the src pad's task towards the session. The session numbers the
// packets for transport-wide feedback, stamps their send time as they pass (after the pacer, so
// the pacer's own queue never looks like a queue on the path) and sends one upstream custom
// event "RTPTWCCPackets" per feedback message, which reaches "src" and feeds the estimator.

#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include "lumora/media/element.hpp"
#include "lumora/media/gcc/element.hpp"
#include "lumora/media/gcc/estimator.hpp"
#include "lumora/media/gcc/pacer.hpp"

namespace lumora::media::gcc {
namespace {

// The feedback reports payload sizes; the bottleneck also carries the RTP header with the
// sequence-number extension, the SRTP authentication tag, UDP and IPv4.
constexpr DataSize kPacketOverhead = DataSize::bytes(12 + 8 + 10 + 8 + 20);
constexpr auto kIdleWait = std::chrono::milliseconds(100);
// The pacer sends everything within a fraction of a second; only a downstream that stops
// taking buffers fills the queue this far, and then upstream waits instead of memory growing.
constexpr std::size_t kMaxQueued = 4096;

constexpr EstimatorConfig kDefaults{};

enum { PROP_0, PROP_MIN_BITRATE, PROP_MAX_BITRATE, PROP_ESTIMATED_BITRATE, N_PROPS };
GParamSpec* g_props[N_PROPS];

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-rtp"));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-rtp"));

// Named at each log call, not as GST_CAT_DEFAULT: the sources of a unity batch share their macros.
GST_DEBUG_CATEGORY_STATIC(gcc_debug);

struct Item {
  BufferPtr buffer;  // exactly one of the two is set
  EventPtr event;
  Timestamp enqueued;
};

struct State {
  std::mutex mutex;
  std::condition_variable wake;   // something was queued, or flushing began
  std::condition_variable space;  // something left the queue, or flushing began
  std::deque<Item> queue;
  DataSize queued;
  bool flushing = true;
  GstFlowReturn last_flow = GST_FLOW_OK;
  GstClockID pending_wait = nullptr;
  Estimator estimator{kDefaults};
  Pacer pacer;
  RetransmissionBudget retransmissions;
  std::uint64_t repairs_dropped = 0;
  DataRate notified = kDefaults.start;

  void clear_queue() {
    queue.clear();
    queued = DataSize::zero();
  }
};

// The instance holds the state of this file's own kind, so the type stays file-local with it.
struct LumoraGccBwe {
  GstElement parent;
  GstPad* sinkpad;
  GstPad* srcpad;
  State* state;
};

struct LumoraGccBweClass {
  GstElementClass parent_class;
};

G_DEFINE_TYPE_WITH_CODE(LumoraGccBwe, lumora_gcc_bwe, GST_TYPE_ELEMENT,
                        GST_DEBUG_CATEGORY_INIT(gcc_debug, kElementName, 0, "GCC bandwidth estimator"))

LumoraGccBwe* self_of(GstObject* parent) { return reinterpret_cast<LumoraGccBwe*>(parent); }

// The one conversion between the estimator's rates and the element's integer properties.
guint to_uint(DataRate r) {
  return static_cast<guint>(std::clamp<std::int64_t>(r.bps(), 0, std::numeric_limits<guint>::max()));
}

// The RTP session stamps send times with the system clock whatever the pipeline's clock is, so
// round-trip times and pacing are measured on that clock too.
Timestamp clock_now() {
  const auto clock = Ref<GstClock>::adopt(gst_system_clock_obtain());
  const GstClockTime t = gst_clock_get_time(clock.get());
  return Timestamp::micros(static_cast<std::int64_t>(t / 1000));
}

// Publishes a changed estimate; called without the lock, since handlers set encoder properties.
void notify_if_changed(LumoraGccBwe* self) {
  bool changed = false;
  {
    std::lock_guard lock(self->state->mutex);
    const DataRate now = self->state->estimator.estimate();
    changed = now != self->state->notified;
    self->state->notified = now;
  }
  if (changed) g_object_notify_by_pspec(G_OBJECT(self), g_props[PROP_ESTIMATED_BITRATE]);
}

std::vector<const GstStructure*> packet_records(const GstStructure* s) {
  std::vector<const GstStructure*> out;
  const GValue* packets = gst_structure_get_value(s, "packets");
  if (!packets) return out;
  auto take = [&out](const GValue* v) {
    if (v && GST_VALUE_HOLDS_STRUCTURE(v)) out.push_back(gst_value_get_structure(v));
  };
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_HOLDS(packets, g_value_array_get_type())) {
    if (const auto* arr = static_cast<const GValueArray*>(g_value_get_boxed(packets)))
      for (guint i = 0; i < arr->n_values; ++i) take(&arr->values[i]);
  } else if (GST_VALUE_HOLDS_ARRAY(packets)) {
    for (guint i = 0; i < gst_value_array_get_size(packets); ++i) take(gst_value_array_get_value(packets, i));
  } else if (GST_VALUE_HOLDS_LIST(packets)) {
    for (guint i = 0; i < gst_value_list_get_size(packets); ++i) take(gst_value_list_get_value(packets, i));
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return out;
}

void handle_feedback(LumoraGccBwe* self, const GstStructure* s) {
  const auto records = packet_records(s);
  if (records.empty()) return;
  const Timestamp now = clock_now();
  {
    std::lock_guard lock(self->state->mutex);
    std::vector<PacketResult> packets;
    packets.reserve(records.size());
    for (const GstStructure* r : records) {
      guint size = 0;
      guint64 local = GST_CLOCK_TIME_NONE, remote = GST_CLOCK_TIME_NONE;
      gboolean lost = FALSE;
      gst_structure_get_uint(r, "size", &size);
      gst_structure_get_uint64(r, "local-ts", &local);
      gst_structure_get_uint64(r, "remote-ts", &remote);
      gst_structure_get_boolean(r, "lost", &lost);
      PacketResult p{std::nullopt, std::nullopt, DataSize::bytes(size) + kPacketOverhead};
      if (GST_CLOCK_TIME_IS_VALID(local))
        p.send_time = Timestamp::micros(static_cast<std::int64_t>(local / 1000));
      if (!lost && GST_CLOCK_TIME_IS_VALID(remote))
        p.arrival = Timestamp::micros(static_cast<std::int64_t>(remote / 1000));
      packets.push_back(p);
    }
    auto& est = self->state->estimator;
    est.on_feedback(now, packets);
    GST_CAT_LOG_OBJECT(gcc_debug, self, "feedback of %zu packets: estimate %" G_GINT64_FORMAT " bit/s",
                       packets.size(), est.estimate().bps());
  }
  notify_if_changed(self);
}

gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = self_of(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && gst_event_has_name(event, "RTPTWCCPackets"))
    handle_feedback(self, gst_event_get_structure(event));
  return gst_pad_event_default(pad, parent, event);
}

void loop(gpointer user_data) {
  auto* self = static_cast<LumoraGccBwe*>(user_data);
  auto& st = *self->state;
  std::unique_lock lock(st.mutex);
  if (st.flushing) {
    lock.unlock();
    gst_pad_pause_task(self->srcpad);
    return;
  }
  const Timestamp now = clock_now();
  st.estimator.on_timer(now);
  if (st.queue.empty()) {
    st.wake.wait_for(lock, kIdleWait);
    lock.unlock();
    notify_if_changed(self);
    return;
  }
  if (st.queue.front().event) {
    Item head = std::move(st.queue.front());
    st.queue.pop_front();
    st.space.notify_one();
    lock.unlock();
    const bool eos = GST_EVENT_TYPE(head.event.get()) == GST_EVENT_EOS;
    gst_pad_push_event(self->srcpad, head.event.release());
    if (eos) gst_pad_pause_task(self->srcpad);
    return;
  }
  st.pacer.set_estimate(st.estimator.estimate());
  const Timestamp at = st.pacer.next_send_time(now, st.queue.front().enqueued);
  if (at > now) {
    const auto clock = Ref<GstClock>::adopt(gst_system_clock_obtain());
    const ClockIdPtr id(gst_clock_new_single_shot_id(clock.get(), static_cast<GstClockTime>(at.us()) * 1000));
    st.pending_wait = id.get();
    lock.unlock();
    gst_clock_id_wait(id.get(), nullptr);
    lock.lock();
    st.pending_wait = nullptr;
    return;
  }
  Item head = std::move(st.queue.front());
  st.queue.pop_front();
  st.space.notify_one();
  const DataSize size = DataSize::bytes(static_cast<std::int64_t>(gst_buffer_get_size(head.buffer.get())));
  st.pacer.on_sent(now, size, st.queued);
  st.queued -= size;
  st.estimator.on_packet_sent(now);
  lock.unlock();
  const GstFlowReturn ret = gst_pad_push(self->srcpad, head.buffer.release());
  notify_if_changed(self);
  lock.lock();
  st.last_flow = ret;
  if (ret != GST_FLOW_OK && ret != GST_FLOW_NOT_LINKED) {
    // Downstream went away or failed; upstream learns it from its next chain call.
    GST_CAT_DEBUG_OBJECT(gcc_debug, self, "pausing: %s", gst_flow_get_name(ret));
    lock.unlock();
    gst_pad_pause_task(self->srcpad);
  }
}

void enqueue(LumoraGccBwe* self, Item item) {
  auto& st = *self->state;
  item.enqueued = clock_now();
  if (item.buffer)
    st.queued += DataSize::bytes(static_cast<std::int64_t>(gst_buffer_get_size(item.buffer.get())));
  st.queue.push_back(std::move(item));
  st.wake.notify_all();
}

GstFlowReturn sink_chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  BufferPtr owned(buffer);
  auto* self = self_of(parent);
  std::unique_lock lock(self->state->mutex);
  while (!self->state->flushing && self->state->queue.size() >= kMaxQueued)
    self->state->space.wait_for(lock, kIdleWait);
  if (self->state->flushing) return GST_FLOW_FLUSHING;
  const GstFlowReturn last = self->state->last_flow;
  if (last != GST_FLOW_OK && last != GST_FLOW_NOT_LINKED) return last;
  // The retransmission sender marks its repairs.
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_RTP_BUFFER_FLAG_RETRANSMISSION)) {
    auto& st = *self->state;
    const auto size = DataSize::bytes(static_cast<std::int64_t>(gst_buffer_get_size(buffer)));
    if (!st.retransmissions.allow(clock_now(), size, st.estimator.estimate())) {
      if (++st.repairs_dropped % 100 == 1)
        GST_CAT_DEBUG_OBJECT(gcc_debug, self,
                             "retransmissions over their share: %" G_GUINT64_FORMAT " not sent so far",
                             st.repairs_dropped);
      return GST_FLOW_OK;
    }
  }
  enqueue(self, Item{std::move(owned), {}, {}});
  return GST_FLOW_OK;
}

GstFlowReturn sink_chain_list(GstPad* pad, GstObject* parent, GstBufferList* list) {
  const BufferListPtr owned(list);
  GstFlowReturn ret = GST_FLOW_OK;
  const guint n = gst_buffer_list_length(list);
  for (guint i = 0; i < n && ret == GST_FLOW_OK; ++i)
    ret = sink_chain(pad, parent, gst_buffer_ref(gst_buffer_list_get(list, i)));
  return ret;
}

void start_task(LumoraGccBwe* self) {
  {
    std::lock_guard lock(self->state->mutex);
    self->state->flushing = false;
    self->state->last_flow = GST_FLOW_OK;
  }
  gst_pad_start_task(self->srcpad, loop, self, nullptr);
}

void stop_flowing(LumoraGccBwe* self) {
  std::lock_guard lock(self->state->mutex);
  self->state->flushing = true;
  self->state->clear_queue();
  if (self->state->pending_wait) gst_clock_id_unschedule(self->state->pending_wait);
  self->state->wake.notify_all();
  self->state->space.notify_all();
}

gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = self_of(parent);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START: {
      stop_flowing(self);
      const gboolean ok = gst_pad_push_event(self->srcpad, event);
      gst_pad_pause_task(self->srcpad);
      return ok;
    }
    case GST_EVENT_FLUSH_STOP: {
      const gboolean ok = gst_pad_push_event(self->srcpad, event);
      if (gst_pad_is_active(self->srcpad)) start_task(self);
      return ok;
    }
    default:
      break;
  }
  if (!GST_EVENT_IS_SERIALIZED(event)) return gst_pad_event_default(pad, parent, event);
  EventPtr owned(event);
  std::lock_guard lock(self->state->mutex);
  if (self->state->flushing) return FALSE;
  enqueue(self, Item{{}, std::move(owned), {}});
  return TRUE;
}

gboolean src_activate_mode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
  auto* self = self_of(parent);
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  if (active) {
    start_task(self);
    return TRUE;
  }
  stop_flowing(self);
  return gst_pad_stop_task(pad);
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<LumoraGccBwe*>(object);
  {
    std::lock_guard lock(self->state->mutex);
    auto& est = self->state->estimator;
    const DataRate v = DataRate::bps(g_value_get_uint(value));
    switch (id) {
      case PROP_MIN_BITRATE:
        est.set_bounds(v, est.max());
        break;
      case PROP_MAX_BITRATE:
        est.set_bounds(est.min(), v);
        break;
      case PROP_ESTIMATED_BITRATE:
        est.set_estimate(v);
        break;
      default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
  }
  notify_if_changed(self);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<LumoraGccBwe*>(object);
  std::lock_guard lock(self->state->mutex);
  const auto& est = self->state->estimator;
  switch (id) {
    case PROP_MIN_BITRATE:
      g_value_set_uint(value, to_uint(est.min()));
      break;
    case PROP_MAX_BITRATE:
      g_value_set_uint(value, to_uint(est.max()));
      break;
    case PROP_ESTIMATED_BITRATE:
      g_value_set_uint(value, to_uint(est.estimate()));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void finalize(GObject* object) {
  auto* self = reinterpret_cast<LumoraGccBwe*>(object);
  self->state->clear_queue();
  delete self->state;
  G_OBJECT_CLASS(lumora_gcc_bwe_parent_class)->finalize(object);
}

void lumora_gcc_bwe_class_init(LumoraGccBweClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  constexpr auto flags =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY);
  g_props[PROP_MIN_BITRATE] = g_param_spec_uint("min-bitrate", "Minimum bitrate", "Lowest estimate (bit/s)",
                                                0, G_MAXUINT, to_uint(kDefaults.min), flags);
  g_props[PROP_MAX_BITRATE] = g_param_spec_uint("max-bitrate", "Maximum bitrate", "Highest estimate (bit/s)",
                                                0, G_MAXUINT, to_uint(kDefaults.max), flags);
  g_props[PROP_ESTIMATED_BITRATE] =
      g_param_spec_uint("estimated-bitrate", "Estimated bitrate",
                        "Current bandwidth estimate (bit/s); set it before start for the starting estimate",
                        0, G_MAXUINT, to_uint(kDefaults.start), flags);
  g_object_class_install_properties(object_class, N_PROPS, g_props);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Google congestion control bandwidth estimator",
                                        "Filter/Network/RTP",
                                        "Paces RTP and estimates the bandwidth from "
                                        "transport-wide congestion-control feedback",
                                        "Lumora Tandem");
}

void lumora_gcc_bwe_init(LumoraGccBwe* self) {
  self->state = new State();
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, sink_chain);
  gst_pad_set_chain_list_function(self->sinkpad, sink_chain_list);
  gst_pad_set_event_function(self->sinkpad, sink_event);
  GST_PAD_SET_PROXY_CAPS(self->sinkpad);
  GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_event_function(self->srcpad, src_event);
  gst_pad_set_activatemode_function(self->srcpad, src_activate_mode);
  GST_PAD_SET_PROXY_CAPS(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

}  // namespace
}  // namespace lumora::media::gcc

GST_ELEMENT_REGISTER_DEFINE(rtpgccbwe, lumora::media::gcc::kElementName, GST_RANK_NONE,
                            lumora::media::gcc::lumora_gcc_bwe_get_type())

namespace lumora::media::gcc {

bool register_element(GstPlugin* plugin) {
  // A static element outlives any plug-in; registering it twice would only log a warning.
  if (!plugin && gst::factory_exists(kElementName)) return true;
  return GST_ELEMENT_REGISTER(rtpgccbwe, plugin);
}

}  // namespace lumora::media::gcc
