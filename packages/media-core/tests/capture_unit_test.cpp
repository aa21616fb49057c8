// Capture sources built without a display or sound server: element properties, descriptions,
// error texts, the DMA-BUF caps translations and the pad probes.

#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.hpp"
#include "lumora/core/log.hpp"
#include "lumora/media/capture.hpp"
#include "lumora/media/init.hpp"

namespace lumora::media::capture {
namespace {

// Objects of this class nest: an inner one restores what the outer one had set, because C++
// destroys locals in reverse order. The environment belongs to the process, so without the restore
// one test would change the session that the next one sees.
class Env {
 public:
  // Sets (value given) or unsets (nullptr) the variable for the life of this object.
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // An empty old value is set again and an absent one is unset. The difference matters here: an
  // empty WAYLAND_DISPLAY already counts as a Wayland session.
  ~Env() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Runs init() once before the first test, including the tests that use no fixture. GoogleTest
// skips the tests if this fatal assertion fails.
class GstEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(init()); }
};
// Registration happens while static objects are initialised, ahead of the test run. GoogleTest
// takes ownership of the object and deletes it.
const auto* const kGst = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// An X11 session for the builders unless a test says otherwise.
class CaptureTest : public ::testing::Test {
 protected:
  // The four variables are unset before the test body and restored after it. An Env inside a body
  // therefore starts from "unset" and returns to it at the end of its scope.
  Env wayland_{"WAYLAND_DISPLAY", nullptr};
  Env session_{"XDG_SESSION_TYPE", nullptr};
  Env force_{"LUMORA_FORCE_X11", nullptr};
  Env shm_{"LUMORA_PIPEWIRE_SHM", nullptr};
};

// Absent caps become a text of their own, so a table can expect "no translation" in the same way
// as it expects caps.
std::string caps_text(const GstCaps* caps) { return caps ? take_string(gst_caps_to_string(caps)) : "(none)"; }
CapsPtr caps_of(const char* text) { return CapsPtr(gst_caps_from_string(text)); }

template <class T>
T prop(GstElement* e, const char* name) {
  // GLib gives the value the property's own type, and T has to match it. Reading a guint64
  // property such as `xid` as guint would fail GLib's type check and return 0.
  Value held;
  GValue& v = *held.get();
  g_object_get_property(G_OBJECT(e), name, &v);
  T out{};
  // An unlisted T still compiles and returns its zero value. The gint branch also reads enums, so
  // one call form serves both `fd` and `pattern`. Strings are copied out while `held` still owns
  // them, and a null string becomes empty.
  if constexpr (std::is_same_v<T, bool>)
    out = g_value_get_boolean(&v);
  else if constexpr (std::is_same_v<T, guint>)
    out = g_value_get_uint(&v);
  else if constexpr (std::is_same_v<T, gint>)
    out = G_VALUE_HOLDS_ENUM(&v) ? g_value_get_enum(&v) : g_value_get_int(&v);
  else if constexpr (std::is_same_v<T, guint64>)
    out = g_value_get_uint64(&v);
  else if constexpr (std::is_same_v<T, double>)
    out = g_value_get_double(&v);
  else if constexpr (std::is_same_v<T, std::string>)
    out = g_value_get_string(&v) ? g_value_get_string(&v) : "";
  return out;
}

std::string factory_of(const ElementRef& e) { return GST_OBJECT_NAME(gst_element_get_factory(e.get())); }

// The GL form moves the pixel format into drm-format and keeps the other fields. DRM names list
// the channels in the reverse of GStreamer's memory order, so RGBA becomes AB24 and BGRx becomes
// XR24. Formats beyond these four, caps in system memory and caps without one fixed format give no
// translation.
TEST(DmabufCaps, ForGl) {
  struct Case {
    const char* in;
    const char* out;  // "(none)": left as it is
  };
  for (const Case& c : {
           Case{"video/x-raw(memory:DMABuf), format=(string)RGBA, width=(int)640, height=(int)360",
                "video/x-raw(memory:DMABuf), format=(string)DMA_DRM, width=(int)640, height=(int)360, "
                "drm-format=(string)AB24"},
           Case{"video/x-raw(memory:DMABuf), format=(string)BGRx",
                "video/x-raw(memory:DMABuf), format=(string)DMA_DRM, drm-format=(string)XR24"},
           Case{"video/x-raw(memory:DMABuf), format=(string)BGRA",
                "video/x-raw(memory:DMABuf), format=(string)DMA_DRM, drm-format=(string)AR24"},
           Case{"video/x-raw(memory:DMABuf), format=(string)RGBx",
                "video/x-raw(memory:DMABuf), format=(string)DMA_DRM, drm-format=(string)XB24"},
           Case{"video/x-raw(memory:DMABuf), format=(string)NV12, width=(int)640", "(none)"},
           Case{"video/x-raw, format=(string)BGRx", "(none)"},
           Case{"video/x-raw(memory:DMABuf), width=(int)640", "(none)"},
           Case{"video/x-raw(memory:DMABuf), format=(string){ BGRx, RGBA }",
                "(none)"},  // a list, not a string
           // Only the first structure counts.
           Case{"video/x-raw, format=(string)BGRx; video/x-raw(memory:DMABuf), format=(string)BGRx",
                "(none)"},
           Case{"EMPTY", "(none)"},
       }) {
    auto in = caps_of(c.in);
    // gst_caps_from_string returns null for text it cannot parse; this catches a mistyped row
    // before it reaches the function under test.
    ASSERT_TRUE(in) << c.in;
    EXPECT_EQ(caps_text(dmabuf_caps_for_gl(in.get()).get()), c.out) << c.in;
  }
}

// The opposite direction offers the four older formats whatever drm-format was asked for: XR24
// alone brings in all four. In the second row two DMA_DRM structures are replaced by a single
// list, and I420, first in the input, comes after it in the answer. Other structures pass through
// unchanged, as do ANY and EMPTY.
TEST(DmabufCaps, ForPipewire) {
  const std::string legacy =
      "video/x-raw(memory:DMABuf), format=(string)BGRx; video/x-raw(memory:DMABuf), format=(string)BGRA; "
      "video/x-raw(memory:DMABuf), format=(string)RGBx; video/x-raw(memory:DMABuf), format=(string)RGBA";
  struct Case {
    const char* in;
    std::string out;
  };
  for (const Case& c : {
           Case{"video/x-raw(memory:DMABuf), format=(string)DMA_DRM, drm-format=(string)XR24; "
                "video/x-raw, format=(string)BGRx, width=(int)640",
                legacy + "; video/x-raw, format=(string)BGRx, width=(int)640"},
           // The legacy list is added once, at the first DMA_DRM structure's place in the order.
           Case{"video/x-raw, format=(string)I420; video/x-raw(memory:DMABuf), format=(string)DMA_DRM; "
                "video/x-raw(memory:DMABuf), format=(string)DMA_DRM, drm-format=(string)AB24",
                legacy + "; video/x-raw, format=(string)I420"},
           Case{"video/x-raw, format=(string)DMA_DRM",
                "video/x-raw, format=(string)DMA_DRM"},  // system memory
           Case{"video/x-raw(memory:DMABuf), format=(string)NV12",
                "video/x-raw(memory:DMABuf), format=(string)NV12"},
           Case{"ANY", "ANY"},
           Case{"EMPTY", "EMPTY"},
       }) {
    auto in = caps_of(c.in);
    ASSERT_TRUE(in) << c.in;
    EXPECT_EQ(caps_text(dmabuf_caps_for_pipewire(in.get()).get()), c.out) << c.in;
  }
}

TEST(DmabufCaps, OnlyFromGStreamer124On) {
  guint major, minor, micro, nano;
  gst_version(&major, &minor, &micro, &nano);
  // The minor number decides within major version 1 alone: 1.22 is too old, 1.24 is enough, and
  // 2.0 would be too.
  EXPECT_EQ(gstreamer_knows_dma_drm(), major > 1 || minor >= 24);
}

using Harness = testing::HarnessPtr;

// gst_element_get_static_pad returns a reference of its own, which the PadRef adopts. It works for
// any harness whose element has a pad called "src", the queue below included.
PadRef identity_src(GstHarness* h) { return PadRef::adopt(gst_element_get_static_pad(h->element, "src")); }

// Three kinds of buffer must be dropped: one without memory, one with zero bytes and one with 16
// bytes flagged as corrupted. The drop is silent: the push still reports GST_FLOW_OK, so the
// element upstream does not take it for an error and stop.
TEST_F(CaptureTest, EmptyBuffersNeverReachTheNextElement) {
  Harness h(gst_harness_new("identity"));
  add_empty_buffer_filter(identity_src(h.get()).get());
  // Caps have to go downstream ahead of the first buffer.
  gst_harness_set_src_caps_str(h.get(), "audio/x-raw");

  GstBuffer* corrupted = gst_buffer_new_allocate(nullptr, 16, nullptr);
  GST_BUFFER_FLAG_SET(corrupted, GST_BUFFER_FLAG_CORRUPTED);
  for (GstBuffer* dropped : {gst_buffer_new(), gst_buffer_new_allocate(nullptr, 0, nullptr), corrupted})
    EXPECT_EQ(gst_harness_push(h.get(), dropped), GST_FLOW_OK);
  GstBuffer* good = gst_buffer_new_allocate(nullptr, 16, nullptr);
  // The timestamp identifies the survivor, which has the same size as the corrupted buffer.
  GST_BUFFER_PTS(good) = 42;
  EXPECT_EQ(gst_harness_push(h.get(), good), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_buffers_received(h.get()), 1u);
  BufferPtr out(gst_harness_pull(h.get()));
  EXPECT_EQ(GST_BUFFER_PTS(out.get()), 42u);
}

// The bridge works in both directions. What downstream accepts is rewritten to the older formats
// on its way up, and the caps event that comes down is rewritten to the DMA_DRM form. The first
// half uses identity for the query, the second a queue for the event.
TEST_F(CaptureTest, BridgeProbesTranslateCapsEventsAndQueryAnswers) {
  log::set_filter(*log::Filter::parse("info"));
  log::Capture logs;
  Harness h(gst_harness_new("identity"));
  PadRef pad = identity_src(h.get());
  bridge_pipewire_dmabuf(pad.get());

  // These caps are what the harness's sink pad answers when asked from upstream.
  gst_harness_set_sink_caps_str(
      h.get(), "video/x-raw(memory:DMABuf), format=DMA_DRM, drm-format=AB24; video/x-raw, format=I420");
  // The query leaves through the probed pad, so the answer comes back already translated: AB24
  // turns into the four older formats, and I420 stays last.
  CapsPtr answer(gst_pad_peer_query_caps(pad.get(), nullptr));
  EXPECT_EQ(
      caps_text(answer.get()),
      "video/x-raw(memory:DMABuf), format=(string)BGRx; video/x-raw(memory:DMABuf), format=(string)BGRA; "
      "video/x-raw(memory:DMABuf), format=(string)RGBx; video/x-raw(memory:DMABuf), format=(string)RGBA; "
      "video/x-raw, format=(string)I420");
  // The pad belongs to the first harness's element, so its reference is dropped before that
  // harness is replaced.
  pad.reset();

  // A queue passes events on as they are (identity would send a caps event of its own), and its
  // sink accepts anything.
  h.reset(gst_harness_new("queue"));
  bridge_pipewire_dmabuf(identity_src(h.get()).get());
  gst_harness_play(h.get());
  // GStreamer expects stream-start ahead of caps on every pad.
  gst_harness_push_event(h.get(), gst_event_new_stream_start("s"));
  GstEvent* caps_event =
      gst_event_new_caps(caps_of("video/x-raw(memory:DMABuf), format=RGBA, width=320").get());
  // Read before the push, which gives the event away.
  const guint32 seqnum = gst_event_get_seqnum(caps_event);
  gst_harness_push_event(h.get(), caps_event);
  EventPtr seen;
  for (int i = 0; i < 3 && !seen; ++i) {  // stream-start comes first; pulling waits for the queue
    EventPtr e(gst_harness_pull_event(h.get()));
    if (!e) break;
    if (GST_EVENT_TYPE(e.get()) == GST_EVENT_CAPS) seen = std::move(e);
  }
  ASSERT_TRUE(seen);
  // The parsed caps are borrowed from `seen` and stay valid as long as it does.
  GstCaps* caps = nullptr;
  gst_event_parse_caps(seen.get(), &caps);
  EXPECT_EQ(caps_text(caps),
            "video/x-raw(memory:DMABuf), format=(string)DMA_DRM, width=(int)320, drm-format=(string)AB24");
  // Changing the caps means sending another event in place of the first; it has to carry the same
  // sequence number, by which GStreamer relates events to each other.
  EXPECT_EQ(gst_event_get_seqnum(seen.get()), seqnum);
  EXPECT_TRUE(logs.contains("захват: кадры через DMA-BUF"));
}

// The end is inclusive and counted from the clamped start. For x = -10 and width 1280 the start
// becomes 0 and the end 0 + 1280 - 1 = 1279, not 1269. A zero size gives an end of 0 instead of
// wrapping below it. The description keeps the region as requested, negative offsets included.
TEST_F(CaptureTest, ScreenRegions) {
  struct Case {
    Region region;
    guint startx, starty, endx, endy;
    const char* description;
  };
  for (const Case& c : {
           Case{{-10, 20, 1280, 720}, 0, 20, 1279, 739, "ximagesrc region=1280x720+-10+20"},
           Case{{0, 0, 0, 0}, 0, 0, 0, 0, "ximagesrc region=0x0+0+0"},
           Case{{100, 50, 640, 360}, 100, 50, 739, 409, "ximagesrc region=640x360+100+50"},
           Case{{5, -3, 1, 1}, 5, 0, 5, 0, "ximagesrc region=1x1+5+-3"},
       }) {
    auto bin = build_video_source(CaptureSource::Screen{0, c.region}, false);
    ASSERT_TRUE(bin) << bin.error().to_string();
    ASSERT_EQ(bin->elements.size(), 1u);
    GstElement* e = bin->elements[0].get();
    EXPECT_EQ(factory_of(bin->elements[0]), "ximagesrc");
    EXPECT_EQ((std::array{prop<guint>(e, "startx"), prop<guint>(e, "starty"), prop<guint>(e, "endx"),
                          prop<guint>(e, "endy")}),
              (std::array{c.startx, c.starty, c.endx, c.endy}))
        << c.description;
    EXPECT_EQ(bin->description, c.description);
    EXPECT_FALSE(prop<bool>(e, "use-damage"));
    EXPECT_FALSE(prop<bool>(e, "show-pointer"));
  }
  // An end past what ximagesrc can address is an error, not a wrapped-around rectangle.
  auto far = build_video_source(CaptureSource::Screen{0, Region{0, 0, 4'000'000'000u, 10}}, true);
  ASSERT_FALSE(far);
  // 0 + 4000000000 - 1 = 3999999999 still fits a guint, so it is the property's own range that
  // refuses it, and the builder passes that on as an error.
  EXPECT_EQ(far.error().to_string(),
            "property 'endx' of type 'GstXImageSrc' does not accept the value '3999999999'");
}

TEST_F(CaptureTest, WholeScreenWarnsOnlyForOtherMonitors) {
  log::Capture logs;
  for (std::uint32_t display : {0u, 1u}) {
    auto bin = build_video_source(CaptureSource::Screen{display, std::nullopt}, true);
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->description, "ximagesrc");
    EXPECT_TRUE(prop<bool>(bin->elements[0].get(), "show-pointer"));
    // With no region the end stays at 0, which ximagesrc takes as "no limit".
    EXPECT_EQ(prop<guint>(bin->elements[0].get(), "endx"), 0u);
  }
  // One record for two builds: display 0 adds none, and the text below shows that display 1 caused
  // it.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::warn);
  EXPECT_EQ(
      log::format_record(logs.records()[0]),
      " WARN lumora_media_core::capture: ximagesrc: без region захватывается весь X-экран display_index=1");
}

TEST_F(CaptureTest, WindowAndTestPicture) {
  auto window = build_video_source(CaptureSource::Window{0x1e00007}, true);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->description, "ximagesrc xid=0x1e00007");
  // The description prints the window id in hexadecimal, while the property holds it as a 64-bit
  // number.
  EXPECT_EQ(prop<guint64>(window->elements[0].get(), "xid"), 0x1e00007u);
  EXPECT_TRUE(prop<bool>(window->elements[0].get(), "show-pointer"));

  auto test = build_video_source(CaptureSource::Test{}, true);
  ASSERT_TRUE(test);
  EXPECT_EQ(test->description, "videotestsrc");
  EXPECT_EQ(factory_of(test->elements[0]), "videotestsrc");
  EXPECT_TRUE(prop<bool>(test->elements[0].get(), "is-live"));
  EXPECT_EQ(prop<gint>(test->elements[0].get(), "pattern"), 0);  // smpte
}

// Refusal depends on the kind of source: screen and window are turned away with texts of their
// own, while the test picture and a PipeWire node still build in the same session.
TEST_F(CaptureTest, WaylandRefusesScreenAndWindow) {
  const std::string screen_text =
      "Wayland: захват экрана идёт через xdg-desktop-portal — вызовите portal::negotiate() и используйте "
      "CaptureSource::PipeWire (или LUMORA_FORCE_X11=1 для XWayland)";
  const std::string window_text = "Wayland: захват окна — через portal::negotiate(window=true)";
  {
    // Presence is enough; the empty value already makes it a Wayland session.
    Env w("WAYLAND_DISPLAY", "");
    EXPECT_TRUE(is_wayland_session());
    EXPECT_EQ(build_video_source(CaptureSource::Screen{0, std::nullopt}, true).error().to_string(),
              screen_text);
    EXPECT_EQ(build_video_source(CaptureSource::Window{1}, true).error().to_string(), window_text);
    EXPECT_TRUE(build_video_source(CaptureSource::Test{}, true));
    EXPECT_TRUE(build_video_source(CaptureSource::PipeWire{57, -1}, true));
    // The override also goes by presence: even "0" lets the X11 source build.
    Env f("LUMORA_FORCE_X11", "0");
    EXPECT_TRUE(build_video_source(CaptureSource::Screen{0, std::nullopt}, true));
  }
  // The block above has ended and WAYLAND_DISPLAY is unset again, so this variable alone has to
  // bring the refusal.
  Env s("XDG_SESSION_TYPE", "wayland");
  EXPECT_EQ(build_video_source(CaptureSource::Window{1}, true).error().to_string(), window_text);
}

TEST_F(CaptureTest, PipeWireSource) {
  {
    // Set but empty already selects the shared-memory path: a lone pipewiresrc that copies each
    // buffer.
    Env shm("LUMORA_PIPEWIRE_SHM", "");
    // The descriptor is handed to the element as it is, -1 included. The elements are not started,
    // so 5 need not be an open PipeWire connection.
    for (std::int32_t fd : {-1, 5}) {
      auto bin = build_video_source(CaptureSource::PipeWire{57, fd}, false);
      ASSERT_TRUE(bin) << bin.error().to_string();
      ASSERT_EQ(bin->elements.size(), 1u);
      GstElement* src = bin->elements[0].get();
      EXPECT_EQ(bin->description, "pipewiresrc node=57");
      EXPECT_EQ(prop<std::string>(src, "path"), "57");
      EXPECT_TRUE(prop<bool>(src, "always-copy"));
      EXPECT_TRUE(prop<bool>(src, "do-timestamp"));
      EXPECT_EQ(prop<gint>(src, "fd"), fd);
    }
  }
  // With the variable unset again the builder adds the GL stages and turns copying off. Their
  // order matters: frames are uploaded, converted and pinned to NV12 while in GL memory, and
  // downloaded last.
  auto bin = build_video_source(CaptureSource::PipeWire{57, -1}, false);
  ASSERT_TRUE(bin) << bin.error().to_string();
  std::vector<std::string> factories;
  for (const auto& e : bin->elements) factories.push_back(factory_of(e));
  EXPECT_EQ(factories, (std::vector<std::string>{"pipewiresrc", "glupload", "glcolorconvert", "capsfilter",
                                                 "gldownload"}));
  EXPECT_EQ(bin->description, "pipewiresrc node=57 (DMA-BUF → GL → NV12)");
  EXPECT_FALSE(prop<bool>(bin->elements[0].get(), "always-copy"));
  CapsPtr filter;
  // g_object_get returns a new reference to the caps, which `filter` receives through out().
  g_object_get(bin->elements[3].get(), "caps", filter.out(), nullptr);
  EXPECT_EQ(caps_text(filter.get()), "video/x-raw(memory:GLMemory), format=(string)NV12");
}

// Taking one element out of the registry imitates an installation without it. The builder then
// leaves out the whole bridge, not just the missing stage, and goes back to copying buffers.
TEST_F(CaptureTest, PipeWireSourceWithoutGlDownloadRunsWithoutBridge) {
  GstRegistry* registry = gst_registry_get();
  // The lookup returns a reference, which keeps the feature alive while it is out of the registry.
  GstPluginFeature* download = gst_registry_lookup_feature(registry, "gldownload");
  ASSERT_TRUE(download);
  gst_registry_remove_feature(registry, download);
  // The registry is shared by the whole process, so the feature goes back right after this call
  // and before an assertion can leave the test early.
  auto bin = build_video_source(CaptureSource::PipeWire{57, -1}, false);
  gst_registry_add_feature(registry, download);  // takes over our reference
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->elements.size(), 1u);
  EXPECT_EQ(bin->description, "pipewiresrc node=57");
  EXPECT_TRUE(prop<bool>(bin->elements[0].get(), "always-copy"));
}

TEST_F(CaptureTest, NoSoundAndTestTone) {
  auto none = build_audio_source(AudioSource::None{});
  ASSERT_TRUE(none);
  // "No sound" is a success that holds no source, unlike an error; callers have to check both
  // levels before they use the elements.
  EXPECT_FALSE(*none);

  auto tone = build_audio_source(AudioSource::Test{});
  ASSERT_TRUE(tone);
  ASSERT_TRUE(*tone);
  GstElement* e = (*tone)->elements.at(0).get();
  EXPECT_EQ((*tone)->description, "audiotestsrc");
  EXPECT_EQ(factory_of((*tone)->elements[0]), "audiotestsrc");
  EXPECT_TRUE(prop<bool>(e, "is-live"));
  EXPECT_DOUBLE_EQ(prop<double>(e, "freq"), 440.0);
  EXPECT_DOUBLE_EQ(prop<double>(e, "volume"), 0.1);
}

// ---- Device list rules, on device property sets as the monitors report them --------------------

struct DeviceCase {
  const char* name;
  const char* device_class;
  const char* props;  // nullptr: no property set
  AudioDevice expected;
};

// The id comes from node.name, else device.strid, else the name; a property that is not a string
// counts as missing, so node.name=(int)5 gives way to usb-1. A device is loopback if it is a sink,
// its class property says so in the exact spelling, or its name contains "monitor" in any ASCII
// case. The Cyrillic name and device.class=Monitor therefore stay inputs.
TEST(AudioDevices, Describe) {
  for (const DeviceCase& c : {
           DeviceCase{"Monitor of Null Output",
                      "Audio/Source",
                      "pulse-proplist, device.description=\"Monitor of Null Output\", device.class=monitor",
                      {"Monitor of Null Output", "Monitor of Null Output", "unknown", true}},
           DeviceCase{"Null Input",
                      "Audio/Source",
                      "pulse-proplist, device.class=abstract",
                      {"Null Input", "Null Input", "unknown", false}},
           DeviceCase{"USB MONITOR speakers",
                      "Audio/Source",
                      nullptr,
                      {"USB MONITOR speakers", "USB MONITOR speakers", "unknown", true}},
           DeviceCase{
               "Мой МОНИТОР", "Audio/Source", nullptr, {"Мой МОНИТОР", "Мой МОНИТОР", "unknown", false}},
           DeviceCase{"Mic", "Audio/Source", "p, device.class=Monitor", {"Mic", "Mic", "unknown", false}},
           DeviceCase{"Mic",
                      "Audio/Source",
                      "p, media.class=Audio/Source/Monitor, device.api=alsa, node.name=mic0",
                      {"mic0", "Mic", "alsa", true}},
           DeviceCase{"Mic",
                      "Audio/Source",
                      "p, media.class=Audio/Source, device.api=(int)3",
                      {"Mic", "Mic", "unknown", false}},
           DeviceCase{
               "Speakers", "Audio/Sink", "p, device.api=pulse", {"Speakers", "Speakers", "pulse", true}},
           DeviceCase{"X",
                      "Audio/Source",
                      "p, api.alsa.path=hw:0, device.strid=usb-1, node.name=(int)5",
                      {"usb-1", "X", "unknown", false}},
       }) {
    StructurePtr props(c.props ? gst_structure_from_string(c.props, nullptr) : nullptr);
    EXPECT_EQ(describe_device(c.name, c.device_class, props.get()), c.expected)
        << c.name << " " << (c.props ? c.props : "");
  }
}

// The properties are written in another order than the ids expected, so the result shows the
// lookup order and not that of the set. The (string) prefix is needed because a bare 42 would be
// parsed as an integer. Without properties the name is the one id left.
TEST(AudioDevices, IdsInLookupOrder) {
  StructurePtr props(gst_structure_from_string(
      "p, api.alsa.path=hw:1, device.strid=usb-2, node.name=alsa_input.usb, device.id=(string)42", nullptr));
  EXPECT_EQ(device_ids("USB Mic", props.get()),
            (std::vector<std::string>{"42", "alsa_input.usb", "usb-2", "hw:1", "USB Mic"}));
  EXPECT_EQ(device_ids("USB Mic", nullptr), (std::vector<std::string>{"USB Mic"}));
}

// Loopback devices come first, then names in byte order, where capitals precede small letters:
// "Zed" sorts before "a". After sorting, the three "m" entries stand together and shrink to the
// first, so eight devices become six. Both "z" entries survive because "a" stands between them.
TEST(AudioDevices, SortedLoopbackFirstAndNeighbouringIdsOnce) {
  auto dev = [](const char* id, const char* name, bool loop) { return AudioDevice{id, name, "x", loop}; };
  auto sorted = sort_and_dedup({dev("m", "mic", false), dev("b", "B", true), dev("z", "Zed", false),
                                dev("a", "A", true), dev("m", "mic", false), dev("z", "a-z", false),
                                dev("a2", "a", false), dev("m", "mic2", false)});
  std::vector<std::string> names;
  for (const auto& d : sorted) names.push_back(d.name);
  // "mic2" follows the kept "mic" with the same id; the "z" devices are not neighbours.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "Zed", "a", "a-z", "mic"}));
}

// Pins the key names, their order and the escaping of quotes, since the whole text is compared.
TEST(AudioDevices, JsonForm) {
  EXPECT_EQ(json::to_json(std::vector<AudioDevice>{{"mic0", "Mic \"USB\"", "alsa", false}}),
            R"([{"id":"mic0","name":"Mic \"USB\"","api":"alsa","is_loopback":false}])");
}

}  // namespace
}  // namespace lumora::media::capture
