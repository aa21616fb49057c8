// The element helpers every module builds with: checked properties, the texts of a missing
// element, and chains added and linked in order.

#include <gtest/gtest.h>

#include <vector>

#include "lumora/core/log.hpp"
#include "lumora/media/element.hpp"
#include "lumora/media/init.hpp"

namespace lumora::media::gst {
namespace {

// Checks the helpers that create elements, set their properties and link them, mostly through the
// exact error text they return. GStreamer is initialised once for the suite, because the tests
// create real elements from its registry. Creation is tried first with bad and then with good
// properties, the lenient text setter is judged by its return value, its log record and the value
// left behind, and linking is judged by pad peers, parents and reference counts. The last two
// parts depend on step order: the log filter is raised before capture starts, and references are
// counted before more are taken.
class Element : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init()); }
};

// Reads through a GValue that takes the property's own type, which is how gint can serve both enum
// and plain int properties. A T other than guint or gint ends in the 64-bit unsigned getter, so a
// new property type needs its own branch here.
template <class T>
T prop(GstElement* e, const char* name) {
  Value v;
  g_object_get_property(G_OBJECT(e), name, v.get());
  if constexpr (std::is_same_v<T, guint>)
    return g_value_get_uint(v.get());
  else if constexpr (std::is_same_v<T, gint>)
    return G_VALUE_HOLDS_ENUM(v.get()) ? g_value_get_enum(v.get()) : g_value_get_int(v.get());
  else
    return g_value_get_uint64(v.get());
}

TEST_F(Element, CreatingWithPropertiesRefusesWhatGLibWouldOnlyWarnAbout) {
  struct Case {
    const char* factory;
    std::vector<Property> props;
    const char* error;
  };
  // The 3000000000 case fits in 32 unsigned bits but exceeds the property's maximum, and -1 has no
  // unsigned counterpart, so both must be refused rather than wrapped. In the last case a valid
  // freq comes before the bad volume, which shows that checking goes on past the first property.
  const std::vector<Case> cases = {
      {"lumora-nope", {}, "Failed to find element factory with name 'lumora-nope' for creating element"},
      {"videotestsrc", {{"no-such", true}}, "property 'no-such' of type 'GstVideoTestSrc' not found"},
      {"videotestsrc",
       {{"is-live", std::string("yes")}},
       "property 'is-live' of type 'GstVideoTestSrc' can't be set from the given value (expected: "
       "'gboolean', got: "
       "'gchararray')"},
      {"videotestsrc",
       {{"pattern", FromText{"no-such-pattern"}}},
       "property 'pattern' of type 'GstVideoTestSrc' can't be set from the text 'no-such-pattern' (expected: "
       "'GstVideoTestSrcPattern')"},
      {"ximagesrc",
       {{"endx", std::uint32_t{3'000'000'000}}},
       "property 'endx' of type 'GstXImageSrc' does not accept the value '3000000000'"},
      {"ximagesrc",
       {{"startx", std::int32_t{-1}}},
       "property 'startx' of type 'GstXImageSrc' does not accept the value '-1'"},
      {"audiotestsrc",
       {{"freq", 440.0}, {"volume", 2.5}},
       "property 'volume' of type 'GstAudioTestSrc' does not accept the value '2.5'"},
  };
  for (const auto& c : cases) {
    auto e = make_with_properties(c.factory, c.props);
    ASSERT_FALSE(e) << c.factory;
    EXPECT_EQ(e.error().to_string(), c.error);
  }
  // A number of another integer width is taken when it fits.
  auto ok = make_with_properties("ximagesrc", {{"startx", std::int32_t{7}}, {"xid", std::uint32_t{9}}});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(prop<guint>(ok->get(), "startx"), 7u);
  EXPECT_EQ(prop<guint64>(ok->get(), "xid"), 9u);

  // The two ways a missing element is reported.
  EXPECT_EQ(
      make("lumora-nope").error().to_string(),
      "элемент lumora-nope недоступен: Failed to find element factory with name 'lumora-nope' for creating "
      "element (см. docs/BUILD.md)");
  // The plain form drops the closing hint about the build document and keeps the rest of the text.
  EXPECT_EQ(
      make("lumora-nope", Missing::plain).error().to_string(),
      "элемент lumora-nope недоступен: Failed to find element factory with name 'lumora-nope' for creating "
      "element");
  // Setting a property on an existing element gives the same wording as creation does. A
  // std::string is a typed value here and is not parsed; parsing takes FromText, whose error
  // speaks of "the text" instead.
  auto set = set_property(ok->get(), {"endy", std::string("x")});
  ASSERT_FALSE(set);
  EXPECT_EQ(
      set.error().to_string(),
      "property 'endy' of type 'GstXImageSrc' can't be set from the given value (expected: 'guint', got: "
      "'gchararray')");
}

TEST_F(Element, SetFromStrIfExists) {
  log::set_filter(*log::Filter::parse("debug"));
  log::Capture logs;
  auto e = make("videotestsrc");
  ASSERT_TRUE(e);
  // A fixed name keeps the expected log line stable, since generated element names carry a running
  // number.
  g_object_set(e->get(), "name", "pic", nullptr);
  // The default pattern is read at run time so that the refused text below can be shown to leave
  // it unchanged.
  const gint smpte = prop<gint>(e->get(), "pattern");

  EXPECT_FALSE(set_from_str_if_exists(e->get(), "target-object", "57"));
  // The count must be exactly one, so the skipped property is logged once and creating the element
  // adds no record of its own.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(
      log::format_record(logs.records()[0]),
      "DEBUG lumora_media_core::capture: свойство отсутствует, пропуск element=pic property=target-object");

  EXPECT_FALSE(set_from_str_if_exists(e->get(), "pattern", "no-such-pattern"));
  EXPECT_EQ(prop<gint>(e->get(), "pattern"), smpte);

  // Text is converted to the property's type: an enum nick becomes its number, and "12" below
  // becomes an integer.
  EXPECT_TRUE(set_from_str_if_exists(e->get(), "pattern", "ball"));
  EXPECT_EQ(prop<gint>(e->get(), "pattern"), 18);  // GST_VIDEO_TEST_SRC_BALL
  EXPECT_TRUE(set_from_str_if_exists(e->get(), "num-buffers", "12"));
  EXPECT_EQ(prop<gint>(e->get(), "num-buffers"), 12);
  // The filter is shared by the process, so it is put back for the tests that follow.
  log::set_filter(log::Filter::default_filter());
}

// An element already in the pipeline (webrtcbin, shared by both branches) is linked, not added
// again; the pipeline then holds the only reference to each element it took.
TEST_F(Element, AddAndLinkTakesWhatIsInNoBinAndLinksInOrder) {
  auto pipeline = ElementRef::share(gst_pipeline_new("p"));
  auto shared = make("fakesink");
  ASSERT_TRUE(shared);
  // The sink gets a parent before the call under test. A second gst_bin_add would fail on it, so
  // add_and_link has to notice the parent.
  ASSERT_TRUE(gst_bin_add(GST_BIN(pipeline.get()), shared->get()));
  std::vector<ElementRef> branch;
  for (const char* f : {"fakesrc", "identity"}) branch.push_back(*make(f));
  // Moving instead of copying keeps the count below at two, as a copy left in shared would be a
  // third reference.
  branch.push_back(std::move(*shared));
  ASSERT_TRUE(add_and_link(pipeline.get(), branch));
  // Stops one short of the end because the last element is a sink with no src pad. The pairs
  // checked are fakesrc to identity and identity to fakesink.
  for (std::size_t i = 0; i + 1 < branch.size(); ++i) {
    auto src = PadRef::adopt(gst_element_get_static_pad(branch[i].get(), "src"));
    auto peer = PadRef::adopt(gst_pad_get_peer(src.get()));
    ASSERT_TRUE(peer) << i;
    EXPECT_EQ(GST_OBJECT_PARENT(peer.get()), GST_OBJECT(branch[i + 1].get()));
  }
  for (const auto& e : branch) {
    EXPECT_EQ(GST_OBJECT_PARENT(e.get()), GST_OBJECT(pipeline.get()));
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(e.get()), 2) << "ours and the pipeline's";
  }

  // A second source cannot feed a sink that is already linked.
  std::vector<ElementRef> other{*make("fakesrc"), branch.back()};
  auto linked = add_and_link(pipeline.get(), other);
  ASSERT_FALSE(linked);
  // Just the start is compared, because the generated name continues with a number.
  EXPECT_TRUE(linked.error().to_string().starts_with("Failed to link elements 'fakesrc")) << linked.error();
}

}  // namespace
}  // namespace lumora::media::gst
