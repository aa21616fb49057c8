// Test-only LD_PRELOAD library for xdg-desktop-portal-wlr 0.7 on a compositor without a DRM render
// node (a headless wlroots on a machine without a GPU). That xdpw waits, for every screencopy
// frame, for the "linux_dmabuf" event, which wlroots sends only when it has a render node; without
// it xdpw refuses every Start ("unable to receive a valid format from wlr_screencopy"). Here the
// frame's listener is wrapped: when "buffer_done" comes and no "linux_dmabuf" came before it, the
// original "linux_dmabuf" handler is called first with the shared-memory buffer's format and size.
// With no zwp_linux_dmabuf_v1 global xdpw then offers PipeWire shared-memory buffers only.
//
// Only libwayland-client's exported, stable C interface is used, declared here by hand.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct wl_proxy;
const char* wl_proxy_get_class(struct wl_proxy* proxy);
typedef int (*add_listener_fn)(struct wl_proxy*, void (**)(void), void*);

// zwlr_screencopy_frame_v1 events, in protocol order (version 3).
enum { kBuffer, kFlags, kReady, kFailed, kDamage, kLinuxDmabuf, kBufferDone, kEvents };

typedef void (*buffer_fn)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
typedef void (*dmabuf_fn)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t);
typedef void (*plain_fn)(void*, struct wl_proxy*);
typedef void (*ready_fn)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t);
typedef void (*flags_fn)(void*, struct wl_proxy*, uint32_t);
typedef void (*damage_fn)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);

// One per frame proxy: the original listener and data, and what the frame said so far. Freed at
// the frame's "ready" or "failed", after which xdpw destroys the frame (a frame destroyed before
// either leaves these few bytes behind, which a test's xdpw can afford).
struct frame {
  void (**listener)(void);
  void* data;
  uint32_t format, width, height;
  int have_buffer, have_dmabuf;
};

static uint32_t drm_fourcc(uint32_t shm_format) {
  // wl_shm's two mandatory formats have their own codes; every other one is a DRM fourcc already.
  if (shm_format == 0) return 0x34325241;  // ARGB8888 → "AR24"
  if (shm_format == 1) return 0x34325258;  // XRGB8888 → "XR24"
  return shm_format;
}

static void on_buffer(void* d, struct wl_proxy* p, uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
  struct frame* f = d;
  f->format = format;
  f->width = w;
  f->height = h;
  f->have_buffer = 1;
  if (f->listener[kBuffer]) ((buffer_fn)f->listener[kBuffer])(f->data, p, format, w, h, stride);
}

static void on_flags(void* d, struct wl_proxy* p, uint32_t flags) {
  struct frame* f = d;
  if (f->listener[kFlags]) ((flags_fn)f->listener[kFlags])(f->data, p, flags);
}

static void on_ready(void* d, struct wl_proxy* p, uint32_t hi, uint32_t lo, uint32_t ns) {
  struct frame* f = d;
  void (**listener)(void) = f->listener;
  void* data = f->data;
  free(f);
  if (listener[kReady]) ((ready_fn)listener[kReady])(data, p, hi, lo, ns);
}

static void on_failed(void* d, struct wl_proxy* p) {
  struct frame* f = d;
  void (**listener)(void) = f->listener;
  void* data = f->data;
  free(f);
  if (listener[kFailed]) ((plain_fn)listener[kFailed])(data, p);
}

static void on_damage(void* d, struct wl_proxy* p, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  struct frame* f = d;
  if (f->listener[kDamage]) ((damage_fn)f->listener[kDamage])(f->data, p, x, y, w, h);
}

static void on_linux_dmabuf(void* d, struct wl_proxy* p, uint32_t format, uint32_t w, uint32_t h) {
  struct frame* f = d;
  f->have_dmabuf = 1;
  if (f->listener[kLinuxDmabuf]) ((dmabuf_fn)f->listener[kLinuxDmabuf])(f->data, p, format, w, h);
}

static void on_buffer_done(void* d, struct wl_proxy* p) {
  struct frame* f = d;
  if (f->have_buffer && !f->have_dmabuf && f->listener[kLinuxDmabuf])
    ((dmabuf_fn)f->listener[kLinuxDmabuf])(f->data, p, drm_fourcc(f->format), f->width, f->height);
  if (f->listener[kBufferDone]) ((plain_fn)f->listener[kBufferDone])(f->data, p);
}

static void (*wrapped[kEvents])(void) = {
    (void (*)(void))on_buffer,      (void (*)(void))on_flags,  (void (*)(void))on_ready,
    (void (*)(void))on_failed,      (void (*)(void))on_damage, (void (*)(void))on_linux_dmabuf,
    (void (*)(void))on_buffer_done,
};

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
  static add_listener_fn original;
  if (!original) original = (add_listener_fn)dlsym(RTLD_NEXT, "wl_proxy_add_listener");
  if (!original) return -1;
  if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") != 0)
    return original(proxy, implementation, data);
  struct frame* f = calloc(1, sizeof *f);
  if (!f) return -1;
  f->listener = implementation;
  f->data = data;
  return original(proxy, wrapped, f);
}
