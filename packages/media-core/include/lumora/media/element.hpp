#pragma once
// Creating elements and building chains of them, for every part of the media engine. GLib only
// prints a warning for a property an element lacks or a value it rejects and goes on with the
// element half-configured; a chain built that way would stream the wrong picture, so these
// helpers check every property first and refuse instead.

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/media/gst.hpp"

namespace lumora::media::gst {

// Shared, reference-counted caps for property values.
struct CapsValue {
  explicit CapsValue(GstCaps* adopted);  // takes over the reference
  std::shared_ptr<GstCaps> caps;
};

// A property value parsed from its text form with the property's own type (enumerations by
// nickname, for instance "smpte").
struct FromText {
  std::string text;
};

using PropertyValue = std::variant<bool, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double,
                                   std::string, FromText, CapsValue>;

struct Property {
  std::string name;
  PropertyValue value;
};

// How an element that cannot be created is reported: "элемент {factory} недоступен: {reason}",
// by most modules followed by a pointer to the build notes.
enum class Missing { with_build_notes, plain };

// Creates an element with no properties; fails with "элемент {factory} недоступен: {reason}" and,
// unless `missing` is plain, " (см. docs/BUILD.md)".
Result<ElementRef> make(std::string_view factory, Missing missing = Missing::with_build_notes);

// Creates an element with its properties set, in order, as part of creating it. A factory that
// does not exist, a property the element lacks, a value of another type or a value out of the
// property's range fails the creation with a reason text (GLib itself would only warn).
Result<ElementRef> make_with_properties(std::string_view factory, const std::vector<Property>& properties);

// A "capsfilter" fixing `caps` (adopted).
Result<ElementRef> make_caps_filter(GstCaps* caps);

// Sets one property on an existing element, with the same checks.
Result<void> set_property(GstElement* element, const Property& property);

// Sets the property from its text form only when the element has it. Returns true when it existed
// and was set; a missing property is logged at debug level, a text that is no valid value of the
// property's type at warn level, and both leave the element unchanged.
bool set_from_str_if_exists(GstElement* element, std::string_view property, std::string_view value);

// Whether the registry knows an element factory of that name (looked up, never loaded).
bool factory_exists(std::string_view factory);

// In a pad probe: puts `replacement` (adopted) in place of the probe's event, with the sequence
// number of the event it replaces, which is released.
void replace_probe_event(GstPadProbeInfo* info, GstEvent* replacement);

// Adds to `pipeline` each element of `chain` that is in no bin yet (an element already in it, such
// as a webrtcbin shared by two branches, stays) and links each element to the next.
Result<> add_and_link(GstElement* pipeline, std::span<GstElement* const> chain);
// The same for owned elements, in order.
Result<> add_and_link(GstElement* pipeline, std::span<const ElementRef> chain);

}  // namespace lumora::media::gst
