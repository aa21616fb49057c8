#pragma once
// RAII for the GStreamer handles the media engine holds, over the GLib owners of
// lumora/glib/handle.hpp (re-exported here under the engine's names): owners for GStreamer's
// mini-objects and structures, the reference for GstObjects, and a mapped buffer. Code outside the
// handle headers never calls a free or unref function by hand.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <cstddef>

#include "lumora/glib/handle.hpp"

namespace lumora::media {

using glib::BasicRef;
using glib::BytesPtr;
using glib::destroy;
using glib::destroy_closure_data;
using glib::GCharPtr;
using glib::GErrorPtr;
using glib::GMallocPtr;
using glib::GObjectRefs;
using glib::HashTablePtr;
using glib::MainContextPtr;
using glib::MainLoopPtr;
using glib::ObjectPtr;
using glib::ObjectRef;
using glib::Owned;
using glib::SourcePtr;
using glib::StrvPtr;
using glib::take_string;
using glib::TypeClassRef;
using glib::Value;
using glib::VariantIterPtr;
using glib::VariantPtr;

// ---- Move-only owners ---------------------------------------------------------------------------

namespace detail {
// GStreamer's mini-object unrefs are inline functions of its headers; these give them one address.
inline void free_caps(GstCaps* p) { gst_caps_unref(p); }
inline void free_message(GstMessage* p) { gst_message_unref(p); }
inline void free_event(GstEvent* p) { gst_event_unref(p); }
inline void free_sample(GstSample* p) { gst_sample_unref(p); }
inline void free_buffer(GstBuffer* p) { gst_buffer_unref(p); }
inline void free_buffer_list(GstBufferList* p) { gst_buffer_list_unref(p); }
inline void free_clock_id(void* p) { gst_clock_id_unref(p); }
inline void free_promise(GstPromise* p) { gst_promise_unref(p); }
inline void free_query(GstQuery* p) { gst_query_unref(p); }
inline void free_sdp_message(GstSDPMessage* p) { gst_sdp_message_free(p); }
inline void free_object_list(GList* p) { g_list_free_full(p, gst_object_unref); }
}  // namespace detail

using StructurePtr = Owned<GstStructure, gst_structure_free>;
using CapsPtr = Owned<GstCaps, detail::free_caps>;
using MessagePtr = Owned<GstMessage, detail::free_message>;
using EventPtr = Owned<GstEvent, detail::free_event>;
using SamplePtr = Owned<GstSample, detail::free_sample>;
using BufferPtr = Owned<GstBuffer, detail::free_buffer>;
using BufferListPtr = Owned<GstBufferList, detail::free_buffer_list>;
using ClockIdPtr = Owned<void, detail::free_clock_id>;  // a GstClockID
using PromisePtr = Owned<GstPromise, detail::free_promise>;
using QueryPtr = Owned<GstQuery, detail::free_query>;
using IteratorPtr = Owned<GstIterator, gst_iterator_free>;
using SdpMessagePtr = Owned<GstSDPMessage, detail::free_sdp_message>;
// A list of GstObjects ("transfer full" of list and elements), such as the device monitor's.
using ObjectListPtr = Owned<GList, detail::free_object_list>;

// ---- Reference-counted objects ------------------------------------------------------------------

struct GstObjectRefs {
  static void ref(gpointer p) { gst_object_ref(p); }
  static void ref_sink(gpointer p) { gst_object_ref_sink(p); }
  static void unref(gpointer p) { gst_object_unref(p); }
};

// GstObject-derived instances: elements, pads, bins, buses, factories, transceivers, ...
template <class T>
using Ref = BasicRef<T, GstObjectRefs>;

using ElementRef = Ref<GstElement>;
using PadRef = Ref<GstPad>;
using BusRef = Ref<GstBus>;

// ---- Mapped memory ------------------------------------------------------------------------------

// A buffer mapped for reading for as long as this lives.
class BufferMap {
 public:
  explicit BufferMap(GstBuffer* buffer) : buffer_(buffer) {
    mapped_ = buffer_ && gst_buffer_map(buffer_, &info_, GST_MAP_READ);
  }
  BufferMap(const BufferMap&) = delete;
  BufferMap& operator=(const BufferMap&) = delete;
  ~BufferMap() {
    if (mapped_) gst_buffer_unmap(buffer_, &info_);
  }
  explicit operator bool() const { return mapped_; }
  const guint8* data() const { return info_.data; }
  std::size_t size() const { return info_.size; }

 private:
  GstBuffer* buffer_;
  GstMapInfo info_{};
  bool mapped_ = false;
};

}  // namespace lumora::media
