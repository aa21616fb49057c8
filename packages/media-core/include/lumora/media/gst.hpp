#pragma once
// RAII for every GLib/GObject/GStreamer handle the media engine holds: one move-only owner
// (`Owned<T, Free>`) for handles with a free or unref function, one copyable reference
// (`BasicRef`) for reference-counted objects, and owners for the two value-like C types (GValue,
// type classes). Code outside this header never calls a free or unref function by hand.

#include <glib-object.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace lumora::media {

// ---- Move-only owners ---------------------------------------------------------------------------

// Owns one `T*` and releases it with `Free` (never called with null).
template <class T, void (*Free)(T*)>
class Owned {
 public:
  Owned() = default;
  Owned(std::nullptr_t) {}
  // Takes over a pointer the caller owns ("transfer full").
  explicit Owned(T* p) : p_(p) {}
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  void reset(T* p = nullptr) {
    if (T* old = std::exchange(p_, p)) Free(old);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the pointer away ("transfer full" to a callee).
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  // For C out parameters (`GError**`, `gchar**`): releases what is held and lends the slot.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

namespace detail {
template <class T>
void free_g(T* p) {
  g_free(p);
}
template <class T>
void free_gobject(T* p) {
  g_object_unref(p);
}
// GStreamer's mini-object unrefs are inline functions of its headers; these give them one address.
inline void free_strv(gchar** p) { g_strfreev(p); }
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

// Memory from g_malloc (texts, arrays).
template <class T>
using GMallocPtr = Owned<T, detail::free_g<T>>;
using GCharPtr = GMallocPtr<gchar>;
// The one reference to a GObject that nobody else shares (D-Bus connections, fd lists, ...).
template <class T>
using ObjectPtr = Owned<T, detail::free_gobject<T>>;
using SourcePtr = Owned<GSource, g_source_unref>;
using StrvPtr = Owned<gchar*, detail::free_strv>;
using GErrorPtr = Owned<GError, g_error_free>;
using VariantPtr = Owned<GVariant, g_variant_unref>;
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

// A text GLib hands over ("transfer full"): copied into a std::string and freed. Null gives "".
inline std::string take_string(gchar* s) {
  GCharPtr owned(s);
  return s ? std::string(s) : std::string();
}

// ---- Reference-counted objects ------------------------------------------------------------------

struct GstObjectRefs {
  static void ref(gpointer p) { gst_object_ref(p); }
  static void ref_sink(gpointer p) { gst_object_ref_sink(p); }
  static void unref(gpointer p) { gst_object_unref(p); }
};
struct GObjectRefs {
  static void ref(gpointer p) { g_object_ref(p); }
  static void ref_sink(gpointer p) { g_object_ref_sink(p); }
  static void unref(gpointer p) { g_object_unref(p); }
};

namespace detail {
template <class T, class Refs>
void unref_as(T* p) {
  Refs::unref(p);
}
}  // namespace detail

// One counted reference to an object: an `Owned` whose copies add references.
template <class T, class Refs>
class BasicRef : public Owned<T, detail::unref_as<T, Refs>> {
  using Base = Owned<T, detail::unref_as<T, Refs>>;

 public:
  BasicRef() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  static BasicRef adopt(T* p) { return BasicRef(p); }
  // Adds a reference of its own (a "transfer none" return value). Floating references are sunk.
  static BasicRef share(T* p) {
    if (p) Refs::ref_sink(p);
    return BasicRef(p);
  }
  BasicRef(const BasicRef& o) : Base(o.get()) {
    if (o.get()) Refs::ref(o.get());
  }
  BasicRef(BasicRef&&) noexcept = default;
  BasicRef& operator=(BasicRef o) noexcept {
    Base::operator=(std::move(o));
    return *this;
  }

 private:
  explicit BasicRef(T* p) : Base(p) {}
};

// GstObject-derived instances: elements, pads, bins, buses, factories, transceivers, ...
template <class T>
using Ref = BasicRef<T, GstObjectRefs>;
// Plain GObjects: D-Bus connections and proxies, cancellables, ...
template <class T>
using ObjectRef = BasicRef<T, GObjectRefs>;

using ElementRef = Ref<GstElement>;
using PadRef = Ref<GstPad>;
using BusRef = Ref<GstBus>;

// ---- Value-like C types -------------------------------------------------------------------------

// A GValue that is unset when it goes.
class Value {
 public:
  Value() = default;
  explicit Value(GType type) { g_value_init(&v_, type); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  Value(Value&& o) noexcept : v_(o.v_) { o.v_ = G_VALUE_INIT; }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      reset();
      v_ = o.v_;
      o.v_ = G_VALUE_INIT;
    }
    return *this;
  }
  ~Value() { reset(); }

  void reset() {
    if (G_IS_VALUE(&v_)) g_value_unset(&v_);
  }
  GValue* get() { return &v_; }
  const GValue* get() const { return &v_; }

 private:
  GValue v_ = G_VALUE_INIT;
};

// A reference to a type's class structure, so that its properties can be looked at before any
// instance exists.
template <class Class = GObjectClass>
class TypeClassRef {
 public:
  explicit TypeClassRef(GType type) : klass_(static_cast<Class*>(g_type_class_ref(type))) {}
  TypeClassRef(const TypeClassRef&) = delete;
  TypeClassRef& operator=(const TypeClassRef&) = delete;
  ~TypeClassRef() {
    if (klass_) g_type_class_unref(klass_);
  }
  Class* get() const { return klass_; }

 private:
  Class* klass_;
};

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

// ---- State handed to C callbacks ----------------------------------------------------------------

// The destroy notifications of callback state created with `new T`: for pad probes, promises,
// appsink callbacks and bus handlers (GDestroyNotify), and for signal handlers (GClosureNotify).
template <class T>
void destroy(gpointer data) {
  delete static_cast<T*>(data);
}
template <class T>
void destroy_closure_data(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

}  // namespace lumora::media
