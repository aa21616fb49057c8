/*
 * Builds GStreamer element types from a static table and registers one per encoder factory name;
 * an instance keeps its property values in a GValue array and processes no media. Registration
 * passes each table row as class data to fake_class_init, which installs the properties. Instance
 * init then fills the array with defaults, and the accessors index it by property id. GLib holds
 * pointers to the rows, their strings and the enumeration tables, so these have static storage.
 * property_text and OnlyFactories are the test-facing side: one reads settings back, the other
 * limits which candidates can be found.
 */
#include "fake_encoders.hpp"

#include <deque>
#include <mutex>

#include "lumora/media/encoder.hpp"

namespace lumora::media::testing {
namespace {

struct FakeProperty {
  enum Kind { Bool, UInt, Int, Enum } kind;
  const char* name;
  // For UInt and Int, min is also the default value, so the nvh264enc "gop-size" reads -1 until it
  // is set. Bool and Enum ignore both bounds. 64 bits hold the guint and the gint ranges alike.
  gint64 min = 0;
  gint64 max = 0;
  // The position of a nick is its numeric enumeration value, and the first one is the default.
  // Tests should therefore compare nicks, not numbers.
  std::vector<const char*> nicks = {};
};

struct FakeSpec {
  const char* factory;
  std::vector<FakeProperty> properties;
};

// Property names, types and ranges of the real elements as GStreamer 1.22 declares them; the
// Quick Sync fake lacks "low-latency", as some versions of that element do.
const std::vector<FakeSpec>& fake_specs() {
  // Must outlive registration: class init runs when a class is first used, not when its type is
  // registered, and reads its row then.
  static const std::vector<FakeSpec> specs = {
      {"nvh264enc",
       {{FakeProperty::Enum,
         "preset",
         0,
         0,
         {"default", "hp", "hq", "low-latency", "low-latency-hq", "low-latency-hp"}},
        {FakeProperty::Enum, "rc-mode", 0, 0, {"default", "constqp", "cbr", "vbr"}},
        {FakeProperty::Bool, "zerolatency"},
        {FakeProperty::UInt, "bframes", 0, 4},
        {FakeProperty::UInt, "bitrate", 0, 2048000},
        {FakeProperty::Int, "gop-size", -1, G_MAXINT}}},
      {"amfh264enc",
       {{FakeProperty::Enum, "usage", 0, 0, {"transcoding", "ultra-low-latency", "low-latency", "webcam"}},
        {FakeProperty::Enum, "rate-control", 0, 0, {"default", "cqp", "cbr", "vbr"}},
        {FakeProperty::UInt, "bitrate", 0, G_MAXINT},
        {FakeProperty::Int, "gop-size", -1, G_MAXINT}}},
      {"qsvh264enc",
       {{FakeProperty::Enum, "rate-control", 0, 0, {"cbr", "vbr", "cqp"}},
        {FakeProperty::UInt, "bitrate", 0, G_MAXUINT16},
        {FakeProperty::UInt, "gop-size", 0, G_MAXUINT16},
        {FakeProperty::UInt, "b-frames", 0, G_MAXUINT16},
        {FakeProperty::UInt, "target-usage", 1, 7}}},
      {"vtenc_h264_hw",
       {{FakeProperty::Bool, "realtime"},
        {FakeProperty::Bool, "allow-frame-reordering"},
        {FakeProperty::UInt, "bitrate", 0, G_MAXUINT / 1000},
        {FakeProperty::Int, "max-keyframe-interval", 0, G_MAXINT}}},
      {"vah264enc",
       {{FakeProperty::Enum, "rate-control", 0, 0, {"cbr", "vbr", "cqp"}},
        {FakeProperty::UInt, "bitrate", 0, 2048000},
        {FakeProperty::UInt, "key-int-max", 0, 1024},
        {FakeProperty::UInt, "b-frames", 0, 31}}},
  };
  return specs;
}

struct FakeEncoder {
  // Has to stay the first member, because the code casts between GObject*, GTypeInstance* and
  // FakeEncoder*.
  GstElement parent;
  // Owned array with one slot per property, in table order; the property with id n is in slot n -
  // 1.
  GValue* values;
};

struct FakeEncoderClass {
  GstElementClass parent;
  GParamSpec** specs;
  guint n_specs;
};

// One variable serves every fake class: all derive directly from GST_TYPE_ELEMENT, so each class
// init stores the same pointer. A fake derived from another fake would need its own.
GstElementClass* fake_parent_class = nullptr;

// GObject checks the value against the property's spec before it calls this, so a setting outside
// the table's range does not reach the array. The slot already has its type from instance init,
// which g_value_copy requires.
void fake_set_property(GObject* object, guint id, const GValue* value, GParamSpec*) {
  g_value_copy(value, &reinterpret_cast<FakeEncoder*>(object)->values[id - 1]);
}

void fake_get_property(GObject* object, guint id, GValue* value, GParamSpec*) {
  g_value_copy(&reinterpret_cast<FakeEncoder*>(object)->values[id - 1], value);
}

void fake_finalize(GObject* object) {
  auto* self = reinterpret_cast<FakeEncoder*>(object);
  auto* klass = reinterpret_cast<FakeEncoderClass*>(G_OBJECT_GET_CLASS(object));
  // Values must be unset before the array is freed, as a GValue can own memory. The count comes
  // from the object's own class, since the fakes differ in how many properties they have.
  for (guint i = 0; i < klass->n_specs; ++i) g_value_unset(&self->values[i]);
  g_free(self->values);
  G_OBJECT_CLASS(fake_parent_class)->finalize(object);
}

// The name has to be unique in the process, which is why the caller puts both factory and property
// into it: "rate-control" exists in several fakes with different orders, so "cbr" is 2 for
// amfh264enc but 0 for qsvh264enc.
GType enum_type(const std::string& name, const std::vector<const char*>& nicks) {
  // Growing a deque at its end leaves the existing elements in place, so tables registered earlier
  // stay valid. A table must not change once it is registered.
  static std::deque<std::vector<GEnumValue>> tables;  // GLib keeps pointers into them
  auto& values = tables.emplace_back();
  for (std::size_t i = 0; i < nicks.size(); ++i) values.push_back({static_cast<gint>(i), nicks[i], nicks[i]});
  // GLib finds the end of the table by this all-null entry.
  values.push_back({0, nullptr, nullptr});
  return g_enum_register_static(name.c_str(), values.data());
}

void fake_class_init(gpointer g_class, gpointer class_data) {
  const auto* spec = static_cast<const FakeSpec*>(class_data);
  auto* klass = static_cast<FakeEncoderClass*>(g_class);
  auto* object_class = G_OBJECT_CLASS(g_class);
  fake_parent_class = static_cast<GstElementClass*>(g_type_class_peek_parent(g_class));
  object_class->set_property = fake_set_property;
  object_class->get_property = fake_get_property;
  object_class->finalize = fake_finalize;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(g_class), spec->factory, "Codec/Encoder/Video",
                                        "Test stand-in for a hardware encoder", "Lumora");
  // Count and specs are kept in the class because instance init and finalize size and walk the
  // value array by them.
  klass->n_specs = static_cast<guint>(spec->properties.size());
  klass->specs = g_new0(GParamSpec*, klass->n_specs);
  // With static strings GLib keeps the name pointers instead of copying them, which holds for the
  // literals in the table.
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  for (guint i = 0; i < klass->n_specs; ++i) {
    const auto& p = spec->properties[i];
    GParamSpec* ps = nullptr;
    switch (p.kind) {
      case FakeProperty::Bool:
        ps = g_param_spec_boolean(p.name, p.name, p.name, FALSE, flags);
        break;
      case FakeProperty::UInt:
        ps = g_param_spec_uint(p.name, p.name, p.name, static_cast<guint>(p.min), static_cast<guint>(p.max),
                               static_cast<guint>(p.min), flags);
        break;
      case FakeProperty::Int:
        ps = g_param_spec_int(p.name, p.name, p.name, static_cast<gint>(p.min), static_cast<gint>(p.max),
                              static_cast<gint>(p.min), flags);
        break;
      case FakeProperty::Enum:
        ps = g_param_spec_enum(p.name, p.name, p.name,
                               enum_type(std::string("LumoraFake_") + spec->factory + "_" + p.name, p.nicks),
                               0, flags);
        break;
    }
    klass->specs[i] = ps;
    // Ids start at 1 because GObject reserves 0; the accessors subtract the 1 again.
    g_object_class_install_property(object_class, i + 1, ps);
  }
}

void fake_instance_init(GTypeInstance* instance, gpointer g_class) {
  auto* self = reinterpret_cast<FakeEncoder*>(instance);
  auto* klass = static_cast<FakeEncoderClass*>(g_class);
  // The memory has to be zeroed, as g_value_init accepts only a cleared GValue.
  self->values = g_new0(GValue, klass->n_specs);
  for (guint i = 0; i < klass->n_specs; ++i) {
    g_value_init(&self->values[i], klass->specs[i]->value_type);
    // Makes a property that was never set read back as its spec's default, as on any GObject.
    g_param_value_set_default(klass->specs[i], &self->values[i]);
  }
}

}  // namespace

void register_fake_encoders() {
  // GLib refuses a second type of the same name, so repeated calls from several tests must not
  // register again.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& spec : fake_specs()) {
      GTypeInfo info{};
      info.class_size = sizeof(FakeEncoderClass);
      info.class_init = fake_class_init;
      // GLib copies the info struct but keeps this pointer as it is, so it must point at the
      // static row; the loop variable has to remain a reference.
      info.class_data = &spec;
      info.instance_size = sizeof(FakeEncoder);
      info.instance_init = fake_instance_init;
      GType type = g_type_register_static(
          GST_TYPE_ELEMENT, (std::string("LumoraFake_") + spec.factory).c_str(), &info, GTypeFlags{});
      // Rank NONE keeps the fakes out of automatic element selection, while a lookup by factory
      // name still finds them.
      gst_element_register(nullptr, spec.factory, GST_RANK_NONE, type);
    }
  });
}

std::string property_text(GstElement* element, const char* property) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  if (!spec) return "<missing>";
  // Initialised with the property's own type, so the read needs no conversion and the type checks
  // below see what the element declares.
  Value held(spec->value_type);
  GValue& v = *held.get();
  g_object_get_property(G_OBJECT(element), property, &v);
  std::string text;
  if (G_VALUE_HOLDS_ENUM(&v)) {
    // Peeking does not create the class, but the property's spec holds a reference to it, so it
    // exists here. A number without an entry gives "?".
    GEnumValue* e =
        g_enum_get_value(static_cast<GEnumClass*>(g_type_class_peek(spec->value_type)), g_value_get_enum(&v));
    text = e ? e->value_nick : "?";
  } else if (G_VALUE_HOLDS_FLAGS(&v)) {
    auto* klass = static_cast<GFlagsClass*>(g_type_class_peek(spec->value_type));
    guint bits = g_value_get_flags(&v);
    for (guint i = 0; i < klass->n_values; ++i) {
      // A value of several bits counts when all its bits are set, so it is listed beside its
      // parts: bits 5 with values 1, 4 and 5 gives three nicks joined by "+". A zero value would
      // match everything and is skipped; no bits set gives empty text.
      if (klass->values[i].value != 0 && (bits & klass->values[i].value) == klass->values[i].value) {
        if (!text.empty()) text += "+";
        text += klass->values[i].value_nick;
      }
    }
  } else if (G_VALUE_HOLDS_STRING(&v)) {
    text = g_value_get_string(&v) ? g_value_get_string(&v) : "";
  } else {
    text = take_string(g_strdup_value_contents(&v));
    // GLib spells booleans in capitals, so its text is replaced with the lower-case form.
    if (G_VALUE_HOLDS_BOOLEAN(&v)) text = g_value_get_boolean(&v) ? "true" : "false";
  }
  return text;
}

namespace {

// Inverts the list, since the names to hide are needed. An empty list returns every candidate; a
// name that is not a candidate has no effect.
std::vector<std::string> absent_candidates(std::initializer_list<std::string_view> present) {
  std::vector<std::string> absent;
  for (const auto& candidate : encoder::kCandidates) {
    bool keep = false;
    for (auto name : present) keep = keep || name == candidate.name;
    if (!keep) absent.emplace_back(candidate.name);
  }
  return absent;
}

}  // namespace

OnlyFactories::OnlyFactories(std::initializer_list<std::string_view> present)
    : hidden_(absent_candidates(present)) {}

}  // namespace lumora::media::testing
