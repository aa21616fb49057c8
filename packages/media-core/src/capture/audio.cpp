// Audio input devices from the GStreamer device monitor, and the audio capture sources.

#include <algorithm>
#include <mutex>

#include "lumora/core/log.hpp"
#include "lumora/media/appaudio.hpp"
#include "lumora/media/capture.hpp"
#include "lumora/media/init.hpp"

namespace lumora::media::capture {
namespace {

// One device monitor for "Audio/Source" for the whole process, started on first use and never
// stopped: PipeWire's device provider (0.3.65) corrupts the heap when it is stopped, within a few
// start/stop cycles, so a monitor per call would crash the application after a few refreshes of
// the device list. A started monitor follows devices as they come and go.
Result<GstDeviceMonitor*> shared_monitor() {
  // The lock is held through creation and start, so two threads asking at once cannot start two
  // monitors.
  static std::mutex mutex;
  static GstDeviceMonitor* monitor = nullptr;  // lives as long as the process
  std::lock_guard lock(mutex);
  if (monitor) return monitor;
  auto m = Ref<GstDeviceMonitor>::adopt(gst_device_monitor_new());
  gst_device_monitor_add_filter(m.get(), "Audio/Source", nullptr);
  // Nobody reads the monitor's own bus; without this its device messages would pile up.
  auto bus = BusRef::adopt(gst_device_monitor_get_bus(m.get()));
  gst_bus_set_flushing(bus.get(), TRUE);
  // On failure `m` drops the monitor and the static pointer stays null, so the next call tries
  // again from the beginning.
  if (!gst_device_monitor_start(m.get())) return fail("DeviceMonitor: {}", "Failed to start");
  // Gives up ownership on purpose: a reference released at exit would destroy the monitor, and it
  // has to stay started.
  monitor = m.release();
  return monitor;
}

// The monitor's current devices, in its order.
Result<void> query_devices(ObjectListPtr& out) {
  // GStreamer must be initialised before a monitor can be created, hence init() comes first on
  // each query.
  if (auto ok = init(); !ok) return ok;
  auto monitor = shared_monitor();
  if (!monitor) return fail(std::move(monitor.error()));
  // The returned list carries references to its devices, so the raw GstDevice pointers in the
  // callers' loops hold only while `out` lives.
  out.reset(gst_device_monitor_get_devices(*monitor));
  return {};
}

// The GstDevice getters return newly allocated strings and a new structure; the members take them
// over, so they are freed with this object.
struct DeviceText {
  std::string name;
  std::string device_class;
  StructurePtr properties;  // may be null
  explicit DeviceText(GstDevice* d)
      : name(take_string(gst_device_get_display_name(d))),
        device_class(take_string(gst_device_get_device_class(d))),
        properties(gst_device_get_properties(d)) {}
};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// The order is a ranking: describe_device publishes the first entry as the device's id, while
// build_audio_device accepts each of them. The display name is always appended, so the list is
// never empty. With "node.name" = "mic0", display name "Mic" and none of the other keys, the
// result is "mic0", "Mic" and the published id is "mic0".
std::vector<std::string> device_ids(std::string_view display_name, const GstStructure* properties) {
  std::vector<std::string> ids;
  if (properties) {
    for (const char* key : {"device.id", "node.name", "device.strid", "api.alsa.path"}) {
      if (const char* v = gst_structure_get_string(properties, key)) ids.emplace_back(v);
    }
  }
  ids.emplace_back(display_name);
  return ids;
}

std::vector<std::string> device_ids(GstDevice* device) {
  DeviceText t(device);
  return device_ids(t.name, t.properties.get());
}

AudioDevice describe_device(std::string_view display_name, std::string_view device_class,
                            const GstStructure* properties) {
  AudioDevice d;
  d.name = std::string(display_name);
  const char* api = properties ? gst_structure_get_string(properties, "device.api") : nullptr;
  d.api = api ? api : "unknown";
  d.id = device_ids(display_name, properties).front();
  // Lower-casing lets the search for "monitor" below match a display name such as "Monitor of
  // Speakers"; the name itself keeps its case.
  const auto lower = take_string(g_utf8_strdown(d.name.data(), static_cast<gssize>(d.name.size())));
  const char* dev_class = properties ? gst_structure_get_string(properties, "device.class") : nullptr;
  const char* media_class = properties ? gst_structure_get_string(properties, "media.class") : nullptr;
  // One sign is enough, since providers mark the monitor of an output in different places.
  // "device.class" must equal "monitor" exactly, while the other three are substring searches, and
  // "Sink" and "Monitor" are matched with their capital letter.
  d.is_loopback = contains(device_class, "Sink") || contains(lower, "monitor") ||
                  (dev_class && std::string_view(dev_class) == "monitor") ||
                  (media_class && contains(media_class, "Monitor"));
  return d;
}

// Puts loopback devices first, then sorts by name, so system_source's search for the first
// loopback gets the lowest name. Of neighbours with the same id the first one stays.
std::vector<AudioDevice> sort_and_dedup(std::vector<AudioDevice> devices) {
  std::stable_sort(devices.begin(), devices.end(), [](const AudioDevice& a, const AudioDevice& b) {
    if (a.is_loopback != b.is_loopback) return a.is_loopback;
    return a.name < b.name;
  });
  std::vector<AudioDevice> kept;
  for (auto& d : devices) {
    if (!kept.empty() && kept.back().id == d.id) continue;
    kept.push_back(std::move(d));
  }
  return kept;
}

Result<std::vector<AudioDevice>> list_audio_sources() {
  ObjectListPtr list;
  if (auto ok = query_devices(list); !ok) return fail(std::move(ok.error()));
  std::vector<AudioDevice> devices;
  for (GList* l = list.get(); l; l = l->next) {
    DeviceText t(GST_DEVICE(l->data));
    devices.push_back(describe_device(t.name, t.device_class, t.properties.get()));
  }
  return sort_and_dedup(std::move(devices));
}

// Asks the monitor again instead of using an earlier listing, so a device unplugged since then
// ends in the "not found" error. When two devices share an id or display name, the first in the
// monitor's order is taken, which need not be the order list_audio_sources shows.
Result<SourceBin> build_audio_device(std::string_view id) {
  ObjectListPtr list;
  if (auto ok = query_devices(list); !ok) return fail(std::move(ok.error()));
  for (GList* l = list.get(); l; l = l->next) {
    auto* device = GST_DEVICE(l->data);
    DeviceText t(device);
    auto ids = device_ids(t.name, t.properties.get());
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    GstElement* element = gst_device_create_element(device, nullptr);
    if (!element) return fail("create_element для «{}»: {}", t.name, "Failed to create element for device");
    // gst_device_create_element returns a floating reference, not one the caller already owns,
    // hence share() and not adopt().
    auto owned = ElementRef::share(element);
    GstElementFactory* factory = gst_element_get_factory(element);
    std::string factory_name = factory ? GST_OBJECT_NAME(factory) : "";
    SourceBin bin;
    bin.description = fmt::format("{} ({})", t.name, factory_name);
    bin.elements.push_back(std::move(owned));
    return bin;
  }
  return fail("аудиоустройство «{}» не найдено; список — list_audio_sources()", id);
}

namespace {

// Prefers a loopback device from the monitor and turns to PulseAudio's "@DEFAULT_MONITOR@" only
// when the listing succeeded without one; a failed listing is returned as an error.
Result<std::optional<SourceBin>> system_source() {
  auto devices = list_audio_sources();
  if (!devices) return fail(std::move(devices.error()));
  auto loopback =
      std::find_if(devices->begin(), devices->end(), [](const AudioDevice& d) { return d.is_loopback; });
  if (loopback != devices->end()) {
    // This queries the devices a second time, so it can still fail if the loopback has gone since
    // the listing above.
    auto bin = build_audio_device(loopback->id);
    if (!bin) return fail(std::move(bin.error()));
    return std::optional<SourceBin>(std::move(*bin));
  }
  auto src = gst::make_with_properties("pulsesrc", {{"device", std::string("@DEFAULT_MONITOR@")}});
  if (!src) return fail(std::move(src.error()));
  SourceBin bin;
  bin.description = "pulsesrc @DEFAULT_MONITOR@ (монитор вывода)";
  bin.elements.push_back(std::move(*src));
  return std::optional<SourceBin>(std::move(bin));
}

// A failed PipeWire query and a process without a stream are separate errors; only the second
// tells the user to start playback.
Result<std::optional<SourceBin>> process_source(std::uint32_t pid) {
  auto stream = appaudio::pipewire_stream_for(pid);
  if (!stream) return fail(std::move(stream.error()));
  if (!*stream)
    return fail(
        "приложение с pid {} сейчас не выдаёт звук (нет узла PipeWire); начните воспроизведение или выберите "
        "системный звук",
        pid);
  auto src = gst::make("pipewiresrc");
  if (!src) return fail(std::move(src.error()));
  // Where pipewiresrc has no "target-object" property, the target goes through "path" instead.
  if (!gst::set_from_str_if_exists(src->get(), "target-object", **stream))
    gst::set_from_str_if_exists(src->get(), "path", **stream);
  SourceBin bin;
  bin.description = fmt::format("pipewiresrc target-object={} (pid {})", **stream, pid);
  bin.elements.push_back(std::move(*src));
  return std::optional<SourceBin>(std::move(bin));
}

// "is-live" makes the tone run in real time, as a capture device would: a 440 Hz tone at a tenth
// of full volume.
Result<std::optional<SourceBin>> test_tone() {
  auto src = gst::make_with_properties("audiotestsrc", {{"is-live", true}, {"freq", 440.0}, {"volume", 0.1}});
  if (!src) return fail(std::move(src.error()));
  SourceBin bin;
  bin.description = "audiotestsrc";
  bin.elements.push_back(std::move(*src));
  return std::optional<SourceBin>(std::move(bin));
}

}  // namespace

// An empty optional means that no audio was asked for, which callers must keep apart from an
// error. The last branch takes whatever alternative the others leave over, so a new kind of source
// needs its own branch or it would become the test tone.
Result<std::optional<SourceBin>> build_audio_source(const AudioSource& source) {
  return std::visit(
      [](const auto& v) -> Result<std::optional<SourceBin>> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AudioSource::None>) {
          return std::optional<SourceBin>();
        } else if constexpr (std::is_same_v<T, AudioSource::System>) {
          return system_source();
        } else if constexpr (std::is_same_v<T, AudioSource::Device>) {
          auto bin = build_audio_device(v.id);
          if (!bin) return fail(std::move(bin.error()));
          return std::optional<SourceBin>(std::move(*bin));
        } else if constexpr (std::is_same_v<T, AudioSource::Process>) {
          return process_source(v.pid);
        } else {
          return test_tone();
        }
      },
      source.value);
}

}  // namespace lumora::media::capture
