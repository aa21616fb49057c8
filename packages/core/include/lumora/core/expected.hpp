/*
 * Gives callers one object that holds either a value or an error, under the same name whichever
 * implementation supplies it. The fallback keeps both in a variant where index 0 is the value and
 * index 1 the error: constructors pick the index, has_value reads it, and the accessors and
 * chaining functions depend on it. value() throws bad_expected_access on an error, while and_then
 * and transform skip their callback and carry the error into the new result. A void value is
 * stored as an empty struct, so the same variant serves it.
 */
#pragma once
// `lumora::expected` is `std::expected` wherever the standard library provides it with its monadic
// operations (and_then, transform, ...). GCC 12's <expected> has none of those, and the clang used
// for the fuzz build cannot instantiate it at all, so there it is a small stand-in with the same
// interface (the subset this code base uses).

#if __has_include(<expected>)
#include <expected>
#endif

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202211L

namespace lumora {
using std::bad_expected_access;
using std::expected;
using std::unexpect;
using std::unexpect_t;
using std::unexpected;
}  // namespace lumora

#else

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumora {

// The explicit constructor keeps a bare {} from turning into this tag, so building an error has to
// be asked for by name.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Marks its content as an error on the way into expected, which keeps the two sides apart even
// when T and E are the same type.
template <class E>
class unexpected {
 public:
  // The constraint leaves copies and moves to the implicit constructors; without it this template
  // would be the better match for a non-const unexpected and try to build E from the wrapper.
  template <class Err = E>
    requires(!std::is_same_v<std::remove_cvref_t<Err>, unexpected>)
  constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};
// E cannot be deduced from the constructor's Err parameter, so unexpected(e) needs this guide.
template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access : public std::exception {
 public:
  // Owns its error, so a handler can still read it after the expected that threw is gone.
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  const char* what() const noexcept override { return "bad access to expected without value"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

template <class T, class E>
class expected;

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<expected<T, E>> : std::true_type {};
struct void_value {};
}  // namespace detail

template <class T, class E>
class expected {
  using stored = std::conditional_t<std::is_void_v<T>, detail::void_value, T>;

 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  // For void this is the success state; for other types it holds a default-constructed T, never an
  // error.
  constexpr expected()
    requires(std::is_void_v<T> || std::is_default_constructible_v<T>)
      : v_(std::in_place_index<0>) {}
  // Other expecteds are kept out so that they reach the converting constructor below. Otherwise an
  // expected<int, E> holding an error could become an expected<bool, E> holding false, through its
  // explicit operator bool.
  template <class U = stored>
    requires(!std::is_void_v<T> && !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             !detail::is_expected<std::remove_cvref_t<U>>::value &&
             std::is_constructible_v<stored, U>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  template <class... A>
  constexpr explicit expected(std::in_place_t, A&&... a)
      : v_(std::in_place_index<0>, std::forward<A>(a)...) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a)
      : v_(std::in_place_index<1>, std::forward<A>(a)...) {}
  // The conditional evaluates one branch but compiles both, so E must be constructible from G even
  // when the source holds a value.
  template <class U, class G>
    requires(!std::is_same_v<expected<U, G>, expected> &&
             (std::is_void_v<T> ? std::is_void_v<U> : std::is_constructible_v<stored, const U&>))
  constexpr expected(const expected<U, G>& o)
      : v_(o.has_value() ? variant_type(std::in_place_index<0>, value_of(o))
                         : variant_type(std::in_place_index<1>, o.error())) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // The result refers into this object, so it must not outlive it; for void the call only checks.
  constexpr decltype(auto) value() & {
    check();
    if constexpr (!std::is_void_v<T>) return std::get<0>(v_);
  }
  constexpr decltype(auto) value() const& {
    check();
    if constexpr (!std::is_void_v<T>) return std::get<0>(v_);
  }
  constexpr decltype(auto) value() && {
    check();
    if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(v_));
  }
  // While a value is held, std::get throws std::bad_variant_access here, so test has_value first.
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr E&& error() && { return std::move(std::get<1>(v_)); }

  // U stands in for T so that the constraint can remove the operator for void, where a plain T&
  // would not compile. Unlike value(), a wrong state shows up as std::bad_variant_access.
  template <class U = T>
    requires(!std::is_void_v<U>)
  constexpr U& operator*() & { return std::get<0>(v_); }
  template <class U = T>
    requires(!std::is_void_v<U>)
  constexpr const U& operator*() const& { return std::get<0>(v_); }
  template <class U = T>
    requires(!std::is_void_v<U>)
  constexpr U&& operator*() && { return std::move(std::get<0>(v_)); }
  template <class U = T>
    requires(!std::is_void_v<U>)
  constexpr U* operator->() { return &std::get<0>(v_); }
  template <class U = T>
    requires(!std::is_void_v<U>)
  constexpr const U* operator->() const { return &std::get<0>(v_); }

  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  constexpr T value_or(U&& d) && {
    return has_value() ? std::move(std::get<0>(v_)) : static_cast<T>(std::forward<U>(d));
  }

  template <class F>
  constexpr auto and_then(F&& f) & { return and_then_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto and_then(F&& f) const& { return and_then_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto and_then(F&& f) && { return and_then_impl(std::move(*this), std::forward<F>(f)); }
  template <class F>
  constexpr auto transform(F&& f) & { return transform_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto transform(F&& f) const& { return transform_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto transform(F&& f) && { return transform_impl(std::move(*this), std::forward<F>(f)); }
  // Works on a const object, so a held value is copied into the result and f sees the error as
  // const.
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
    if (has_value()) {
      if constexpr (std::is_void_v<T>) return expected<T, G>();
      else return expected<T, G>(std::get<0>(v_));
    }
    return expected<T, G>(unexpect, std::invoke(std::forward<F>(f), error()));
  }
  template <class F>
  constexpr auto or_else(F&& f) const& {
    // The result type comes from f, so a held value is copied or converted into whatever expected
    // f returns.
    if (has_value()) return std::remove_cvref_t<std::invoke_result_t<F, const E&>>(*this);
    return std::invoke(std::forward<F>(f), error());
  }

  template <class... A>
  constexpr auto& emplace(A&&... a) {
    // Replaces whichever side is held, so an error is destroyed and has_value becomes true.
    return v_.template emplace<0>(std::forward<A>(a)...);
  }

  // The variant compares the index first, so a value never equals an error, even with equal
  // contents of one type.
  friend constexpr bool operator==(const expected& a, const expected& b) { return a.v_ == b.v_; }

 private:
  using variant_type = std::variant<stored, E>;
  template <class U, class G>
  static decltype(auto) value_of(const expected<U, G>& o) {
    if constexpr (std::is_void_v<U>) return detail::void_value{};
    else return *o;
  }
  constexpr void check() const {
    if (!has_value()) throw bad_expected_access<E>(std::get<1>(v_));
  }
  // f must return an expected itself, which is handed back unwrapped. Forwarding self lets a
  // temporary give up its value or error by move, while an lvalue is left intact.
  template <class Self, class F>
  static constexpr auto and_then_impl(Self&& self, F&& f) {
    if constexpr (std::is_void_v<T>) {
      using R = std::remove_cvref_t<std::invoke_result_t<F>>;
      if (self.has_value()) return std::invoke(std::forward<F>(f));
      return R(unexpect, std::forward<Self>(self).error());
    } else {
      using R = std::remove_cvref_t<std::invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
      if (self.has_value()) return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
      return R(unexpect, std::forward<Self>(self).error());
    }
  }
  // Wraps what f returns, unlike and_then_impl: with f doubling its argument, a held 4 gives an
  // expected holding 8.
  template <class Self, class F>
  static constexpr auto transform_impl(Self&& self, F&& f) {
    if constexpr (std::is_void_v<T>) {
      using U = std::remove_cvref_t<std::invoke_result_t<F>>;
      if (!self.has_value()) return expected<U, E>(unexpect, std::forward<Self>(self).error());
      // A void result cannot be passed to a constructor, so f runs first and an empty success is
      // returned.
      if constexpr (std::is_void_v<U>) {
        std::invoke(std::forward<F>(f));
        return expected<U, E>();
      } else {
        return expected<U, E>(std::invoke(std::forward<F>(f)));
      }
    } else {
      using U = std::remove_cvref_t<std::invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
      if (!self.has_value()) return expected<U, E>(unexpect, std::forward<Self>(self).error());
      if constexpr (std::is_void_v<U>) {
        std::invoke(std::forward<F>(f), *std::forward<Self>(self));
        return expected<U, E>();
      } else {
        return expected<U, E>(std::invoke(std::forward<F>(f), *std::forward<Self>(self)));
      }
    }
  }

  variant_type v_;
};

}  // namespace lumora

#endif
