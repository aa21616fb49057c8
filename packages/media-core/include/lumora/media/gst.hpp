#pragma once
// Small RAII helpers for GLib/GStreamer handles used across the media engine.

#include <glib.h>
#include <gst/gst.h>

#include <memory>
#include <string>
#include <utility>

namespace lumora::media {

// An owned reference to a GstObject-derived instance (elements, pads, bins, buses, ...).
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  static Ref adopt(T* p) { return Ref(p); }
  // Adds a reference of its own (a "transfer none" return value). Floating references are sunk.
  static Ref share(T* p) {
    if (p) gst_object_ref_sink(GST_OBJECT(p));
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) gst_object_ref(GST_OBJECT(p_));
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (p_) gst_object_unref(GST_OBJECT(std::exchange(p_, nullptr)));
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the reference away (to a bin that takes ownership, for instance).
  T* release() { return std::exchange(p_, nullptr); }

 private:
  explicit Ref(T* p) : p_(p) {}
  T* p_ = nullptr;
};

using ElementRef = Ref<GstElement>;
using PadRef = Ref<GstPad>;
using BusRef = Ref<GstBus>;

struct CapsDeleter {
  void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

inline std::string take_string(gchar* s) {
  GCharPtr owned(s);
  return s ? std::string(s) : std::string();
}

}  // namespace lumora::media
