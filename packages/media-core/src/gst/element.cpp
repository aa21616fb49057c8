// Element creation with checked properties, and chains of elements added and linked in order.

#include "lumora/media/element.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "lumora/core/log.hpp"

namespace lumora::media::gst {
namespace {

// The property texts of these helpers were first written for the capture sources, whose log
// target they keep.
constexpr const char* kElementTarget = "lumora_media_core::capture";

// 128 bits hold the whole range of both gint64 and guint64, so values of either sign compare
// without wrapping.
__extension__ typedef __int128 Wide;

// The number held by an integer value, and setting one with a range check: GLib's own
// conversion between integer types wraps around (-1 becomes 4294967295).
std::optional<Wide> integer_of(const GValue* v) {
  // Going by the fundamental type also covers types derived from an integer. Booleans, enums,
  // flags and floating-point values give no number, so checked_value never converts them as
  // integers.
  switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(v))) {
    case G_TYPE_CHAR:
      return g_value_get_schar(v);
    case G_TYPE_UCHAR:
      return g_value_get_uchar(v);
    case G_TYPE_INT:
      return g_value_get_int(v);
    case G_TYPE_UINT:
      return g_value_get_uint(v);
    case G_TYPE_LONG:
      return g_value_get_long(v);
    case G_TYPE_ULONG:
      return g_value_get_ulong(v);
    case G_TYPE_INT64:
      return g_value_get_int64(v);
    case G_TYPE_UINT64:
      return g_value_get_uint64(v);
    default:
      return std::nullopt;
  }
}

template <class T>
bool fits(Wide n) {
  // Both limits are widened before comparing. For guint, -1 fails against 0 here, while an
  // unsigned comparison would see 4294967295 and accept it.
  return n >= static_cast<Wide>(std::numeric_limits<T>::min()) &&
         n <= static_cast<Wide>(std::numeric_limits<T>::max());
}

// Fails when `out` is no integer type or `n` is outside its range.
bool set_integer(GValue* out, Wide n) {
  switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(out))) {
    case G_TYPE_CHAR:
      // The comma expression runs the setter only once the range check has passed, then yields
      // true; a number that doesn't fit leaves `out` untouched.
      return fits<gint8>(n) && (g_value_set_schar(out, static_cast<gint8>(n)), true);
    case G_TYPE_UCHAR:
      return fits<guchar>(n) && (g_value_set_uchar(out, static_cast<guchar>(n)), true);
    case G_TYPE_INT:
      return fits<gint>(n) && (g_value_set_int(out, static_cast<gint>(n)), true);
    case G_TYPE_UINT:
      return fits<guint>(n) && (g_value_set_uint(out, static_cast<guint>(n)), true);
    case G_TYPE_LONG:
      return fits<glong>(n) && (g_value_set_long(out, static_cast<glong>(n)), true);
    case G_TYPE_ULONG:
      return fits<gulong>(n) && (g_value_set_ulong(out, static_cast<gulong>(n)), true);
    case G_TYPE_INT64:
      return fits<gint64>(n) && (g_value_set_int64(out, static_cast<gint64>(n)), true);
    case G_TYPE_UINT64:
      return fits<guint64>(n) && (g_value_set_uint64(out, static_cast<guint64>(n)), true);
    default:
      return false;
  }
}

// The value as given by the caller, in its natural GType.
Value natural_value(const PropertyValue& value) {
  Value v;
  // FromText has no branch and would leave `v` without a type, so checked_value must deal with
  // text before it calls this.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          g_value_init(v.get(), G_TYPE_BOOLEAN);
          g_value_set_boolean(v.get(), x);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          g_value_init(v.get(), G_TYPE_INT);
          g_value_set_int(v.get(), x);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          g_value_init(v.get(), G_TYPE_UINT);
          g_value_set_uint(v.get(), x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          g_value_init(v.get(), G_TYPE_INT64);
          g_value_set_int64(v.get(), x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          g_value_init(v.get(), G_TYPE_UINT64);
          g_value_set_uint64(v.get(), x);
        } else if constexpr (std::is_same_v<T, double>) {
          g_value_init(v.get(), G_TYPE_DOUBLE);
          g_value_set_double(v.get(), x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          g_value_init(v.get(), G_TYPE_STRING);
          g_value_set_string(v.get(), x.c_str());
        } else if constexpr (std::is_same_v<T, CapsValue>) {
          g_value_init(v.get(), GST_TYPE_CAPS);
          // The GValue takes a reference of its own, so the caps in the PropertyValue stay owned
          // by the caller's value.
          gst_value_set_caps(v.get(), x.caps.get());
        }
      },
      value);
  return v;
}

// Turns `value` into a value of the property's type, refusing what GLib would only warn about.
Result<Value> checked_value(GType owner, GParamSpec* pspec, const PropertyValue& value) {
  const GType want = G_PARAM_SPEC_VALUE_TYPE(pspec);
  const auto where = fmt::format("property '{}' of type '{}'", pspec->name, g_type_name(owner));
  if (!(pspec->flags & G_PARAM_WRITABLE)) return fail("{} is not writable", where);

  Value out(want);
  // Text is parsed straight into the property's type, which lets an enum be given by its nick
  // without the caller knowing its GType.
  if (const auto* text = std::get_if<FromText>(&value)) {
    if (!gst_value_deserialize_with_pspec(out.get(), text->text.c_str(), pspec))
      return fail("{} can't be set from the text '{}' (expected: '{}')", where, text->text,
                  g_type_name(want));
  } else {
    Value given = natural_value(value);
    const GType have = G_VALUE_TYPE(given.get());
    // Equal or derived types are copied as they are; the range of the property is checked further
    // down for every path.
    if (g_value_type_compatible(have, want)) {
      g_value_copy(given.get(), out.get());
    } else {
      // Integers of another width are accepted when the number fits.
      auto n = integer_of(given.get());
      // `out` already has the property's type, so asking it for a number tells whether the
      // property is an integer, whatever its current value.
      const bool integer_target = integer_of(out.get()).has_value();
      // An int64 of 5 for a guint property is stored as 5, while an int32 of -1 is refused here
      // instead of becoming 4294967295.
      if (n && integer_target && !set_integer(out.get(), *n))
        return fail("{} does not accept the value '{}'", where,
                    take_string(gst_value_serialize(given.get())));
      // What is left has no conversion: an integer for a double or enum property ends here, as
      // does a string for a number.
      if (!n || !integer_target)
        return fail("{} can't be set from the given value (expected: '{}', got: '{}')", where,
                    g_type_name(want), g_type_name(have));
    }
  }
  // Validation changes the value it is given to make it fit and returns true if it had to. It
  // therefore works on a copy: 200 for a property limited to 0..100 would turn into 100 in
  // `probe`, and the call fails with the 200 still in `out` for the message.
  Value probe(want);
  g_value_copy(out.get(), probe.get());
  if (g_param_value_validate(pspec, probe.get())) {
    auto shown = take_string(gst_value_serialize(out.get()));
    return fail("{} does not accept the value '{}'", where, shown);
  }
  return out;
}

std::string element_name(GstElement* e) { return take_string(gst_object_get_name(GST_OBJECT(e))); }

}  // namespace

// The holder takes over the caller's reference, so the caller must not unref the caps afterwards.
CapsValue::CapsValue(GstCaps* adopted) : caps(adopted, detail::free_caps) {}

// Creation is tried first and the registry is asked only after a failure, to tell a factory that
// isn't registered from one that is there but can't produce its element.
Result<ElementRef> make(std::string_view factory, Missing missing) {
  const std::string name(factory);
  GstElement* e = gst_element_factory_make(name.c_str(), nullptr);
  if (e) return ElementRef::share(e);
  const std::string reason =
      factory_exists(name)
          ? fmt::format("Failed to create element from factory name '{}'", name)
          : fmt::format("Failed to find element factory with name '{}' for creating element", name);
  if (missing == Missing::plain) return fail("элемент {} недоступен: {}", name, reason);
  return fail("элемент {} недоступен: {} (см. docs/BUILD.md)", name, reason);
}

// Checks the whole property list against the element class before anything is created, so a wrong
// name or value fails without leaving a half-configured element. Passing the values at
// construction also makes construct-only properties settable.
Result<ElementRef> make_with_properties(std::string_view factory, const std::vector<Property>& properties) {
  const std::string name(factory);
  auto f = Ref<GstElementFactory>::adopt(gst_element_factory_find(name.c_str()));
  if (!f) return fail("Failed to find element factory with name '{}' for creating element", name);
  // Loading returns a new reference to the loaded feature, which may be another object than `f`.
  // The element type is known only after loading, so the code below uses `loaded`.
  auto loaded = Ref<GstPluginFeature>::adopt(gst_plugin_feature_load(GST_PLUGIN_FEATURE(f.get())));
  GType type =
      loaded ? gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded.get())) : G_TYPE_INVALID;
  if (type == G_TYPE_INVALID) return fail("Failed to create element from factory name '{}'", name);

  std::vector<Value> values;
  std::vector<const char*> names;
  {
    // Holding the class keeps its param specs valid while the loop uses them; finding them needs
    // no instance.
    const TypeClassRef klass(type);
    for (const auto& p : properties) {
      GParamSpec* pspec = g_object_class_find_property(klass.get(), p.name.c_str());
      if (!pspec) return fail("property '{}' of type '{}' not found", p.name, g_type_name(type));
      auto v = checked_value(type, pspec, p.value);
      if (!v) return fail(std::move(v.error()));
      values.push_back(std::move(*v));
      // These pointers borrow from `properties`, which outlives the creation call, and stay index
      // for index with `values`.
      names.push_back(p.name.c_str());
    }
  }

  // The entries of `raw` must not be unset: they share their contents with `values`, which would
  // then release them a second time.
  std::vector<GValue> raw;
  raw.reserve(values.size());
  for (auto& v : values) raw.push_back(*v.get());  // shallow: `values` keeps ownership
  GstElement* e = gst_element_factory_create_with_properties(
      GST_ELEMENT_FACTORY(loaded.get()), static_cast<guint>(names.size()), names.data(), raw.data());
  if (!e) return fail("Failed to create element from factory name '{}'", name);
  return ElementRef::share(e);
}

// The value is fully checked before the element is touched, so a failure leaves the property as it
// was.
Result<void> set_property(GstElement* element, const Property& property) {
  GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property.name.c_str());
  if (!pspec) return fail("property '{}' of type '{}' not found", property.name, G_OBJECT_TYPE_NAME(element));
  auto v = checked_value(G_OBJECT_TYPE(element), pspec, property.value);
  if (!v) return fail(std::move(v.error()));
  g_object_set_property(G_OBJECT(element), property.name.c_str(), v->get());
  return {};
}

// For optional settings: a property the element lacks is logged at debug level, a value it refuses
// as a warning. Both return false and leave the element unchanged, so the caller can carry on.
bool set_from_str_if_exists(GstElement* element, std::string_view property, std::string_view value) {
  const std::string prop(property);
  GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), prop.c_str());
  if (!pspec) {
    LUMORA_DEBUG(kElementTarget, "свойство отсутствует, пропуск", {"element", element_name(element)},
                 {"property", prop});
    return false;
  }
  auto v = checked_value(G_OBJECT_TYPE(element), pspec, FromText{std::string(value)});
  if (!v) {
    LUMORA_WARN(kElementTarget, "значение свойства не принято", {"element", element_name(element)},
                {"property", prop}, {"error", v.error().to_string()});
    return false;
  }
  g_object_set_property(G_OBJECT(element), prop.c_str(), v->get());
  return true;
}

// Takes over the caller's reference to `caps`, also when creating the filter fails.
Result<ElementRef> make_caps_filter(GstCaps* caps) {
  return make_with_properties("capsfilter", {{"caps", CapsValue(caps)}});
}

// Looks only in the registry and doesn't load the plug-in, so true is no promise that make()
// succeeds. The reference found is dropped at once.
bool factory_exists(std::string_view factory) {
  return static_cast<bool>(
      Ref<GstElementFactory>::adopt(gst_element_factory_find(std::string(factory).c_str())));
}

// Ownership crosses over here: the probe's old event is released when the function returns, and
// `replacement` then belongs to the probe info. `replacement` must be writable, since it gets the
// old event's sequence number, by which related events and messages are matched.
void replace_probe_event(GstPadProbeInfo* info, GstEvent* replacement) {
  const EventPtr replaced(GST_PAD_PROBE_INFO_EVENT(info));
  gst_event_set_seqnum(replacement, gst_event_get_seqnum(replaced.get()));
  GST_PAD_PROBE_INFO_DATA(info) = replacement;
}

// All elements are added before the first link, because linking needs them in a common bin. An
// element that already has a parent is skipped, so a chain may start from one added earlier. After
// a failure, the elements and links made so far remain in place.
Result<> add_and_link(GstElement* pipeline, std::span<GstElement* const> chain) {
  for (GstElement* e : chain) {
    if (GST_OBJECT_PARENT(e)) continue;
    if (!gst_bin_add(GST_BIN(pipeline), e))
      return fail("Failed to add element '{}' to the pipeline", element_name(e));
  }
  // Each element is linked to the one before it: a, b, c gives a-b and b-c. An empty chain or a
  // single element links nothing.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (!gst_element_link(chain[i - 1], chain[i]))
      return fail("Failed to link elements '{}' and '{}'", element_name(chain[i - 1]),
                  element_name(chain[i]));
  }
  return {};
}

// The raw pointers are only borrowed; `chain` holds its references throughout the call.
Result<> add_and_link(GstElement* pipeline, std::span<const ElementRef> chain) {
  std::vector<GstElement*> raw;
  raw.reserve(chain.size());
  for (const auto& e : chain) raw.push_back(e.get());
  return add_and_link(pipeline, raw);
}

}  // namespace lumora::media::gst
