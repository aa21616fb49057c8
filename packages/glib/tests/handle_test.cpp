#include "lumora/glib/handle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace lumora::glib {
namespace {

guint refs(gpointer object) { return G_OBJECT(object)->ref_count; }

// Counts the finalizations of one object, so that a test sees an unref that was never made or made
// twice (the second shows as a GLib critical, the first as a count of zero).
struct Finalized {
  int count = 0;
  void watch(GObject* object) {
    g_object_weak_ref(
        object, [](gpointer data, GObject*) { ++static_cast<Finalized*>(data)->count; }, this);
  }
};

TEST(GlibOwned, MovesKeepOneOwnerAndFreeOnce) {
  Finalized gone;
  {
    ObjectPtr<GObject> a(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    gone.watch(a.get());
    ObjectPtr<GObject> b(std::move(a));
    EXPECT_FALSE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(refs(b.get()), 1u);

    ObjectPtr<GObject> c(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    Finalized other;
    other.watch(c.get());
    c = std::move(b);  // what c held goes now, what b held moves over
    EXPECT_EQ(other.count, 1);
    EXPECT_EQ(gone.count, 0);
    c = std::move(c);  // moving onto itself keeps the object
    ASSERT_TRUE(c);
    EXPECT_EQ(gone.count, 0);
  }
  EXPECT_EQ(gone.count, 1);
}

TEST(GlibOwned, ReleaseGivesTheObjectAwayAndResetFreesIt) {
  Finalized gone;
  ObjectPtr<GObject> owner(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
  gone.watch(owner.get());
  GObject* raw = owner.release();
  EXPECT_FALSE(owner);
  owner.reset();
  EXPECT_EQ(gone.count, 0);
  owner.reset(raw);
  owner.reset();
  EXPECT_EQ(gone.count, 1);
}

TEST(GlibOwned, OutLendsTheSlotForErrorsAndReleasesWhatWasHeld) {
  GErrorPtr error;
  GCharPtr contents;
  EXPECT_FALSE(g_file_get_contents("/nonexistent/lumora", contents.out(), nullptr, error.out()));
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) << error->message;
  // A second call through out() first frees the first error (GLib refuses to overwrite one).
  EXPECT_FALSE(g_file_get_contents("/nonexistent/lumora-too", contents.out(), nullptr, error.out()));
  ASSERT_TRUE(error);
  EXPECT_NE(std::string(error->message).find("lumora-too"), std::string::npos) << error->message;

  // A text lent out for a second time: the first one is freed, the second kept.
  ASSERT_TRUE(g_file_get_contents("/proc/self/comm", contents.out(), nullptr, error.out()));
  EXPECT_FALSE(error);
  const std::string first = contents.get();
  ASSERT_TRUE(g_file_get_contents("/proc/self/comm", contents.out(), nullptr, error.out()));
  EXPECT_EQ(contents.get(), first);
}

TEST(GlibOwned, TakeStringCopiesAndFrees) {
  EXPECT_EQ(take_string(g_strdup("abc")), "abc");
  EXPECT_EQ(take_string(nullptr), "");
}

TEST(GlibOwned, OwnersOfTheOtherKinds) {
  VariantPtr variant(g_variant_ref_sink(g_variant_new_string("v")));
  EXPECT_STREQ(g_variant_get_string(variant.get(), nullptr), "v");

  HashTablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("k"), g_strdup("v"));
  HashTablePtr shared(g_hash_table_ref(table.get()));
  table.reset();
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(shared.get(), "k")), "v");

  Finalized gone;
  GList* list = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    gone.watch(object);
    list = g_list_prepend(list, object);
  }
  ObjectListPtr owned(list);
  owned.reset();
  EXPECT_EQ(gone.count, 3);

  MainContextPtr context(g_main_context_new());
  MainLoopPtr loop(g_main_loop_new(context.get(), FALSE));
  SourcePtr source(g_idle_source_new());
  bool ran = false;
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &ran, nullptr);
  g_source_attach(source.get(), context.get());
  EXPECT_TRUE(g_main_context_iteration(context.get(), FALSE));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(g_source_is_destroyed(source.get()));  // our reference keeps it readable
}

TEST(GlibRef, CopiesAddReferencesAndEachGoesOnce) {
  Finalized gone;
  {
    auto a = ObjectRef<GObject>::adopt(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    gone.watch(a.get());
    EXPECT_EQ(refs(a.get()), 1u);
    ObjectRef<GObject> b = a;
    EXPECT_EQ(refs(a.get()), 2u);
    ObjectRef<GObject> c;
    c = b;
    EXPECT_EQ(refs(a.get()), 3u);
    c = c;  // a copy onto itself neither adds nor drops one
    EXPECT_EQ(refs(a.get()), 3u);
    ObjectRef<GObject> d = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(refs(a.get()), 3u);
    c.reset();
    EXPECT_EQ(refs(a.get()), 2u);
  }
  EXPECT_EQ(gone.count, 1);
}

TEST(GlibRef, ShareAddsItsOwnReferenceAndSinksFloatingOnes) {
  auto* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  {
    auto shared = ObjectRef<GObject>::share(object);
    EXPECT_EQ(refs(object), 2u);
  }
  EXPECT_EQ(refs(object), 1u);
  ObjectPtr<GObject> owner(object);

  // A floating object (GInitiallyUnowned) is taken over, not given a second reference.
  Finalized gone;
  {
    auto* floating = g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr);
    gone.watch(G_OBJECT(floating));
    auto sunk = ObjectRef<GObject>::share(G_OBJECT(floating));
    EXPECT_FALSE(g_object_is_floating(sunk.get()));
    EXPECT_EQ(refs(sunk.get()), 1u);
  }
  EXPECT_EQ(gone.count, 1);
  EXPECT_FALSE(ObjectRef<GObject>::share(nullptr));
}

TEST(GlibValue, UnsetsWhatItHoldsAndMovesIt) {
  Finalized gone;
  {
    Value held(G_TYPE_OBJECT);
    auto* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    gone.watch(object);
    g_value_take_object(held.get(), object);
    Value moved(std::move(held));
    EXPECT_FALSE(G_IS_VALUE(held.get()));
    EXPECT_EQ(g_value_get_object(moved.get()), object);
    EXPECT_EQ(gone.count, 0);
  }
  EXPECT_EQ(gone.count, 1);
}

TEST(GlibCallbacks, DestroyNotificationsDeleteTheirState) {
  Finalized gone;
  ObjectPtr<GObject> owner(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
  GObject* object = owner.get();
  gone.watch(object);
  g_object_set_data_full(object, "state", new ObjectRef<GObject>(ObjectRef<GObject>::share(object)),
                         destroy<ObjectRef<GObject>>);
  EXPECT_EQ(refs(object), 2u);
  g_object_set_data(object, "state", nullptr);  // the notification drops the state's reference
  EXPECT_EQ(refs(object), 1u);
  owner.reset();
  EXPECT_EQ(gone.count, 1);
}

}  // namespace
}  // namespace lumora::glib
