// std::expected for the fuzz builds: clang 14 cannot compile libstdc++ 12's
// <expected> (it lacks constrained special members), so the desktop code
// that returns expected values gets this small stand-in there. It is
// force-included only into fuzz targets, and only when the library gave
// nothing.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

// Holds either a value or an error in one object, with a flag telling which of the two is alive. A
// failure comes in wrapped in unexpected, or behind the unexpect tag; anything else becomes the
// value. Both share storage in a union, so constructors build the right member by hand and the
// destructor or an assignment ends it. value() turns a missing value into bad_expected_access,
// while operator* and error() leave the check to the caller. The void form stores nothing but an
// error.
template <class E>
class unexpected {
 public:
  template <class G = E>
    requires(!is_same_v<remove_cvref_t<G>, unexpected> && is_constructible_v<E, G>)
  constexpr explicit unexpected(G&& error) : error_(std::forward<G>(error)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};
// E is deduced from a by-value parameter, so arrays decay: unexpected("bad") holds a const char*.
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected()
    requires is_default_constructible_v<T>
      : has_(true) {
    std::construct_at(&value_);
  }
  expected(const expected& other) : has_(other.has_) {
    if (has_) std::construct_at(&value_, other.value_);
    else std::construct_at(&error_, other.error_);
  }
  expected(expected&& other) noexcept : has_(other.has_) {
    if (has_) std::construct_at(&value_, std::move(other.value_));
    else std::construct_at(&error_, std::move(other.error_));
  }
  // Steps aside for another expected and for the unexpect tag, so that a T which accepts nearly
  // anything doesn't swallow copies or error construction as values.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, unexpect_t> &&
             is_constructible_v<T, U>)
  expected(U&& value) : has_(true) {
    std::construct_at(&value_, std::forward<U>(value));
  }
  template <class G>
  expected(const unexpected<G>& error) : has_(false) {
    std::construct_at(&error_, error.error());
  }
  template <class G>
  expected(unexpected<G>&& error) : has_(false) {
    std::construct_at(&error_, std::move(error).error());
  }
  // The arguments go straight to E's constructor: with E = std::string, (unexpect, 3, 'x') stores
  // "xxx".
  template <class... Args>
  explicit expected(unexpect_t, Args&&... args) : has_(false) {
    std::construct_at(&error_, std::forward<Args>(args)...);
  }
  ~expected() { destroy(); }

  expected& operator=(const expected& other) {
    if (this != &other) {
      // destroy() picks the member by the old has_, so it must run before the flag is overwritten.
      // The self check above keeps it from ending the source.
      destroy();
      has_ = other.has_;
      if (has_) std::construct_at(&value_, other.value_);
      else std::construct_at(&error_, other.error_);
    }
    return *this;
  }
  expected& operator=(expected&& other) noexcept {
    if (this != &other) {
      destroy();
      has_ = other.has_;
      if (has_) std::construct_at(&value_, std::move(other.value_));
      else std::construct_at(&error_, std::move(other.error_));
    }
    return *this;
  }
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && is_constructible_v<T, U>)
  expected& operator=(U&& value) {
    destroy();
    has_ = true;
    std::construct_at(&value_, std::forward<U>(value));
    return *this;
  }
  // The error arrives by value, so it survives destroy() even when it was copied from this
  // object's own error.
  template <class G>
  expected& operator=(unexpected<G> error) {
    destroy();
    has_ = false;
    std::construct_at(&error_, std::move(error).error());
    return *this;
  }

  bool has_value() const noexcept { return has_; }
  explicit operator bool() const noexcept { return has_; }
  // Nothing is checked here: has_ must be true, or this refers to a member that isn't alive.
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T&& operator*() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& value() & {
    // The exception carries its own copy of the error, so it can outlive this object.
    if (!has_) throw bad_expected_access<E>(error_);
    return value_;
  }
  const T& value() const& {
    if (!has_) throw bad_expected_access<E>(error_);
    return value_;
  }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }
  // Returns a T by value either way; the fallback is converted only when there is no value.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_ ? value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Leaves neither member alive and has_ unchanged, so an assignment has to construct a member
  // right after it.
  void destroy() {
    if (has_) std::destroy_at(&value_);
    else std::destroy_at(&error_);
  }
  union {
    T value_;
    E error_;
  };
  bool has_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() : has_(true) {}
  expected(const expected& other) : has_(other.has_) {
    if (!has_) std::construct_at(&error_, other.error_);
  }
  expected(expected&& other) noexcept : has_(other.has_) {
    if (!has_) std::construct_at(&error_, std::move(other.error_));
  }
  template <class G>
  expected(const unexpected<G>& error) : has_(false) {
    std::construct_at(&error_, error.error());
  }
  template <class G>
  expected(unexpected<G>&& error) : has_(false) {
    std::construct_at(&error_, std::move(error).error());
  }
  ~expected() {
    if (!has_) std::destroy_at(&error_);
  }
  expected& operator=(const expected& other) {
    if (this != &other) {
      // Ends the whole object and rebuilds it through the copy constructor, which covers all four
      // mixes of success and error on the two sides.
      this->~expected();
      std::construct_at(this, other);
    }
    return *this;
  }
  expected& operator=(expected&& other) noexcept {
    if (this != &other) {
      this->~expected();
      std::construct_at(this, std::move(other));
    }
    return *this;
  }

  bool has_value() const noexcept { return has_; }
  explicit operator bool() const noexcept { return has_; }
  void operator*() const noexcept {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  // error_ is alive only while has_ is false; the union keeps it from being built on success.
  union {
    E error_;
  };
  bool has_;
};

}  // namespace std

#endif
