/*
 * Implements the playout-delay RTP header extension as a GStreamer element and builds configured
 * instances of it. The two delays are GObject properties, guarded by a mutex, and write() packs
 * them into three bytes for the packets the payloader sends. register_element() must have run
 * before make_extension(), which finds the element by its factory name. make_extension() checks
 * both values against the property ranges before setting them.
 */
#include "lumora/media/playout.hpp"

#include <algorithm>
#include <string>

// Named at each log call, not as GST_CAT_DEFAULT: the sources of a unity batch share their macros.
GST_DEBUG_CATEGORY_STATIC(playout_debug);

namespace {

using lumora::media::playout::kMaxDelayMs;

// GObject allocates this struct as raw memory and runs no C++ constructors, so the lock is set up
// in the init function and cleared in finalize. The parent must stay the first member for the
// casts between the types to hold.
struct LumoraRtpHdrExtPlayoutDelay {
  GstRTPHeaderExtension parent;
  // The payloader's streaming thread writes while properties may change from any thread.
  GMutex lock;
  guint min_delay_ms;
  guint max_delay_ms;
};

struct LumoraRtpHdrExtPlayoutDelayClass {
  GstRTPHeaderExtensionClass parent_class;
};

// GObject reserves property id 0, so the real ids start at 1.
enum { PROP_0, PROP_MIN_DELAY_MS, PROP_MAX_DELAY_MS };

constexpr gsize kDataSize = 3;

// Generates the get_type function and the parent class pointer used below. The debug category is
// initialised when the type is first registered, ahead of any instance that could log to it.
G_DEFINE_TYPE_WITH_CODE(LumoraRtpHdrExtPlayoutDelay, lumora_rtp_hdr_ext_playout_delay,
                        GST_TYPE_RTP_HEADER_EXTENSION,
                        GST_DEBUG_CATEGORY_INIT(playout_debug, lumora::media::playout::kFactoryName, 0,
                                                "playout-delay header extension"))

LumoraRtpHdrExtPlayoutDelay* self_of(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, lumora_rtp_hdr_ext_playout_delay_get_type(),
                                    LumoraRtpHdrExtPlayoutDelay);
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = self_of(object);
  g_mutex_lock(&self->lock);
  switch (id) {
    case PROP_MIN_DELAY_MS:
      self->min_delay_ms = g_value_get_uint(value);
      break;
    case PROP_MAX_DELAY_MS:
      self->max_delay_ms = g_value_get_uint(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  g_mutex_unlock(&self->lock);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = self_of(object);
  g_mutex_lock(&self->lock);
  switch (id) {
    case PROP_MIN_DELAY_MS:
      g_value_set_uint(value, self->min_delay_ms);
      break;
    case PROP_MAX_DELAY_MS:
      g_value_set_uint(value, self->max_delay_ms);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  g_mutex_unlock(&self->lock);
}

void finalize(GObject* object) {
  g_mutex_clear(&self_of(object)->lock);
  // The parent's finalize must run last: it releases the instance's remaining parts, after which
  // self is no longer usable.
  G_OBJECT_CLASS(lumora_rtp_hdr_ext_playout_delay_parent_class)->finalize(object);
}

// Three bytes fit both header forms, so the payloader is free to choose either.
GstRTPHeaderExtensionFlags supported_flags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

// The payloader reserves room from this figure, and write() refuses a smaller space.
gsize max_size(GstRTPHeaderExtension*, const GstBuffer*) { return kDataSize; }

// Returns the number of bytes written, or -1 on failure. The delays are copied out under the lock
// and packed after it is released, so one packet carries a matching pair and a property change
// waits only briefly.
gssize write(GstRTPHeaderExtension* ext, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
             guint8* data, gsize size) {
  auto* self = self_of(ext);
  g_mutex_lock(&self->lock);
  guint min_ms = self->min_delay_ms;
  guint max_ms = self->max_delay_ms;
  g_mutex_unlock(&self->lock);
  if (size < kDataSize) {
    GST_CAT_ERROR_OBJECT(playout_debug, ext, "мало места под playout-delay");
    return -1;
  }
  // A maximum below the minimum would tell the receiver an empty range; raise it instead.
  guint min10 = std::min(min_ms, kMaxDelayMs) / 10;
  guint max10 = std::min(std::max(max_ms, min_ms), kMaxDelayMs) / 10;
  // The minimum fills the first 12 bits and the maximum the last 12. For 500 and 3000 ms, both
  // under the cap, the values are 0x032 and 0x12C and the bytes 03 21 2C.
  data[0] = static_cast<guint8>(min10 >> 4);
  data[1] = static_cast<guint8>(((min10 & 0x0F) << 4) | (max10 >> 8));
  data[2] = static_cast<guint8>(max10 & 0xFF);
  return kDataSize;
}

// Only sent, never acted on when received.
gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) {
  return TRUE;
}

// Adds nothing of its own to the attributes and leaves them to the base class; a base class
// without this method counts as acceptance.
gboolean set_attributes(GstRTPHeaderExtension* ext, GstRTPHeaderExtensionDirection direction,
                        const gchar* attributes) {
  const auto* parent = GST_RTP_HEADER_EXTENSION_CLASS(lumora_rtp_hdr_ext_playout_delay_parent_class);
  if (!parent->set_attributes) return TRUE;
  if (parent->set_attributes(ext, direction, attributes)) return TRUE;
  GST_CAT_ERROR_OBJECT(playout_debug, ext, "Failed to set attributes");
  return FALSE;
}

// The range 0 to kMaxDelayMs given here is also what check_value() tests against. Static strings
// means the texts are not copied, so only literals may be passed.
GParamSpec* delay_property(const char* name, const char* nick, const char* blurb) {
  return g_param_spec_uint(
      name, nick, blurb, 0, kMaxDelayMs, 0,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
}

void lumora_rtp_hdr_ext_playout_delay_class_init(LumoraRtpHdrExtPlayoutDelayClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  g_object_class_install_property(
      object_class, PROP_MIN_DELAY_MS,
      delay_property("min-delay-ms", "Min delay", "Наименьшая задержка показа на приёмнике, мс"));
  g_object_class_install_property(
      object_class, PROP_MAX_DELAY_MS,
      delay_property("max-delay-ms", "Max delay", "Наибольшая задержка показа на приёмнике, мс"));

  auto* ext_class = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  ext_class->get_supported_flags = supported_flags;
  ext_class->get_max_size = max_size;
  ext_class->write = write;
  ext_class->read = read;
  ext_class->set_attributes = set_attributes;
  // The URI identifies the extension in caps and SDP; the numeric id is assigned per stream by the
  // caller.
  gst_rtp_header_extension_class_set_uri(ext_class, lumora::media::playout::kUri);

  gst_element_class_set_static_metadata(
      GST_ELEMENT_CLASS(klass), "RTP Header Extension Playout Delay", GST_RTP_HDREXT_ELEMENT_CLASS,
      "Задержка показа на приёмнике (libwebrtc playout-delay)", "Lumora Tandem");
}

void lumora_rtp_hdr_ext_playout_delay_init(LumoraRtpHdrExtPlayoutDelay* self) {
  g_mutex_init(&self->lock);
  self->min_delay_ms = 0;
  self->max_delay_ms = 0;
}

}  // namespace

// Defines the registration function that register_element() calls. The marginal rank does not
// matter to make_extension(), which asks for the factory by name.
GST_ELEMENT_REGISTER_DEFINE(rtphdrextplayoutdelay, lumora::media::playout::kFactoryName, GST_RANK_MARGINAL,
                            lumora_rtp_hdr_ext_playout_delay_get_type())

namespace lumora::media::playout {

GType playout_delay_ext_get_type() { return lumora_rtp_hdr_ext_playout_delay_get_type(); }

Result<> register_element() {
  // The null plug-in registers the element for this process only, with no plug-in file behind it.
  if (!GST_ELEMENT_REGISTER(rtphdrextplayoutdelay, nullptr))
    return fail("gst_element_register {} failed", kFactoryName);
  return {};
}

namespace {

// The object system only warns about a value outside a property's range and keeps the old one;
// a caller asking for an impossible delay gets an error instead.
Result<> check_value(GstElement* element, const char* property, std::uint32_t value) {
  GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  if (!pspec) return fail("{}: no property '{}'", GST_ELEMENT_NAME(element), property);
  Value v(G_TYPE_UINT);
  g_value_set_uint(v.get(), value);
  // Returns true when the value had to be changed to fit, so true is the failure case here. The
  // clamped result stays in the local copy and the element is not touched.
  if (g_param_value_validate(pspec, v.get()))
    return fail("value \"{}\" of type 'guint' is invalid or out of range for property '{}' of type 'guint'",
                value, property);
  return {};
}

}  // namespace

// A caller gets either an extension with both delays set or an error; on an error the
// half-configured element is released on return. The header id is still unset and must be given
// before the payloader uses the extension.
Result<Ref<GstRTPHeaderExtension>> make_extension(std::uint32_t min_delay_ms, std::uint32_t max_delay_ms) {
  auto element = ElementRef::share(gst_element_factory_make(kFactoryName, nullptr));
  if (!element) return fail("no element factory \"{}\"", kFactoryName);
  for (auto [property, value] :
       {std::pair{"min-delay-ms", min_delay_ms}, std::pair{"max-delay-ms", max_delay_ms}}) {
    if (auto ok = check_value(element.get(), property, value); !ok) return fail(ok.error());
    g_object_set(element.get(), property, guint{value}, nullptr);
  }
  // The factory lookup yields a plain element, so its type is verified before the cast.
  if (!GST_IS_RTP_HEADER_EXTENSION(element.get())) return fail("{}: не RTPHeaderExtension", kFactoryName);
  // The reference moves from the element handle to the typed one, so leaving this function does
  // not drop it.
  return Ref<GstRTPHeaderExtension>::adopt(GST_RTP_HEADER_EXTENSION(element.release()));
}

}  // namespace lumora::media::playout
