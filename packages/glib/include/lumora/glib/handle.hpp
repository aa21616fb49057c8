#pragma once
// RAII for the GLib/GObject handles the whole tree holds: one move-only owner (`Owned<T, Free>`)
// for handles with a free or unref function, one copyable reference (`BasicRef`) for
// reference-counted objects, and owners for the value-like C types (GValue, type classes). Code
// outside the handle headers never calls a free or unref function by hand.

#include <glib-object.h>

#include <cstddef>
#include <string>
#include <utility>

namespace lumora::glib {

// ---- Move-only owners ---------------------------------------------------------------------------

// Owns one `T*` and releases it with `Free` (never called with null). `Free` takes a `T*` or a
// `gpointer`, so GLib's unref functions of either kind are used as they are.
template <class T, auto Free>
class Owned {
 public:
  Owned() = default;
  Owned(std::nullptr_t) {}
  // Takes over a pointer the caller owns ("transfer full").
  explicit Owned(T* p) : p_(p) {}
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  void reset(T* p = nullptr) {
    if (T* old = std::exchange(p_, p)) Free(old);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the pointer away ("transfer full" to a callee).
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  // For C out parameters (`GError**`, `gchar**`): releases what is held and lends the slot.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

namespace detail {
template <class T>
void free_g(T* p) {
  g_free(p);
}
inline void free_strv(gchar** p) { g_strfreev(p); }
inline void free_gobject_list(GList* p) { g_list_free_full(p, g_object_unref); }
}  // namespace detail

// Memory from g_malloc (texts, arrays).
template <class T>
using GMallocPtr = Owned<T, detail::free_g<T>>;
using GCharPtr = GMallocPtr<gchar>;
using StrvPtr = Owned<gchar*, detail::free_strv>;
// The one reference to a GObject that nobody else shares (D-Bus connections, fd lists, ...).
template <class T>
using ObjectPtr = Owned<T, g_object_unref>;
using GErrorPtr = Owned<GError, g_error_free>;
using VariantPtr = Owned<GVariant, g_variant_unref>;
using VariantIterPtr = Owned<GVariantIter, g_variant_iter_free>;
using BytesPtr = Owned<GBytes, g_bytes_unref>;
using HashTablePtr = Owned<GHashTable, g_hash_table_unref>;
// A list of GObjects ("transfer full" of list and elements).
using ObjectListPtr = Owned<GList, detail::free_gobject_list>;
using SourcePtr = Owned<GSource, g_source_unref>;
using MainContextPtr = Owned<GMainContext, g_main_context_unref>;
using MainLoopPtr = Owned<GMainLoop, g_main_loop_unref>;

// A text GLib hands over ("transfer full"): copied into a std::string and freed. Null gives "".
inline std::string take_string(gchar* s) {
  GCharPtr owned(s);
  return s ? std::string(s) : std::string();
}

// ---- Reference-counted objects ------------------------------------------------------------------

struct GObjectRefs {
  static void ref(gpointer p) { g_object_ref(p); }
  static void ref_sink(gpointer p) { g_object_ref_sink(p); }
  static void unref(gpointer p) { g_object_unref(p); }
};

// One counted reference to an object: an `Owned` whose copies add references. `Refs` names the
// family's ref, ref_sink and unref (GObject's, or a library's own over it).
template <class T, class Refs>
class BasicRef : public Owned<T, Refs::unref> {
  using Base = Owned<T, Refs::unref>;

 public:
  BasicRef() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  static BasicRef adopt(T* p) { return BasicRef(p); }
  // Adds a reference of its own (a "transfer none" return value). Floating references are sunk.
  static BasicRef share(T* p) {
    if (p) Refs::ref_sink(p);
    return BasicRef(p);
  }
  BasicRef(const BasicRef& o) : Base(o.get()) {
    if (o.get()) Refs::ref(o.get());
  }
  BasicRef(BasicRef&&) noexcept = default;
  BasicRef& operator=(BasicRef o) noexcept {
    Base::operator=(std::move(o));
    return *this;
  }

 private:
  explicit BasicRef(T* p) : Base(p) {}
};

// Plain GObjects: D-Bus connections and proxies, cancellables, web views, ...
template <class T>
using ObjectRef = BasicRef<T, GObjectRefs>;

// ---- Value-like C types -------------------------------------------------------------------------

// A GValue that is unset when it goes.
class Value {
 public:
  Value() = default;
  explicit Value(GType type) { g_value_init(&v_, type); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  Value(Value&& o) noexcept : v_(o.v_) { o.v_ = G_VALUE_INIT; }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      reset();
      v_ = o.v_;
      o.v_ = G_VALUE_INIT;
    }
    return *this;
  }
  ~Value() { reset(); }

  void reset() {
    if (G_IS_VALUE(&v_)) g_value_unset(&v_);
  }
  GValue* get() { return &v_; }
  const GValue* get() const { return &v_; }

 private:
  GValue v_ = G_VALUE_INIT;
};

// A reference to a type's class structure, so that its properties can be looked at before any
// instance exists.
template <class Class = GObjectClass>
class TypeClassRef {
 public:
  explicit TypeClassRef(GType type) : klass_(static_cast<Class*>(g_type_class_ref(type))) {}
  TypeClassRef(const TypeClassRef&) = delete;
  TypeClassRef& operator=(const TypeClassRef&) = delete;
  ~TypeClassRef() {
    if (klass_) g_type_class_unref(klass_);
  }
  Class* get() const { return klass_; }

 private:
  Class* klass_;
};

// ---- State handed to C callbacks ----------------------------------------------------------------

// The destroy notifications of callback state created with `new T`: for sources, probes, promises
// and bus handlers (GDestroyNotify), and for signal handlers (GClosureNotify).
template <class T>
void destroy(gpointer data) {
  delete static_cast<T*>(data);
}
template <class T>
void destroy_closure_data(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

}  // namespace lumora::glib
