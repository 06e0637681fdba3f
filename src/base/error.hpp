#pragma once
// Error values with a cause chain, and Result<T>: a small expected-like type.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace vyn::base {

// An error: a message (already including the causes' messages when wrapped), an optional
// machine kind compared by Is, an optional retry category and flag, and the wrapped cause.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string kind = {});

  // The whole text, "context: cause" for wrapped errors.
  const std::string& Message() const { return message_; }
  const std::string& Kind() const { return kind_; }
  const std::string& Category() const { return category_; }
  bool Retryable() const { return retryable_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has the kind.
  bool Is(std::string_view kind) const;
  // The first error in the chain (this one included) that carries a category, or null.
  const Error* FindCategory() const;

  Error& WithKind(std::string kind) { kind_ = std::move(kind); return *this; }
  Error& WithCategory(std::string category, bool retryable) {
    category_ = std::move(category);
    retryable_ = retryable;
    return *this;
  }

  friend Error Wrap(std::string_view context, Error cause);

 private:
  std::string message_;
  std::string kind_;
  std::string category_;
  bool retryable_ = false;
  std::shared_ptr<const Error> cause_;
};

// "context: <cause message>"; the wrapper takes the cause's kind so both match Is.
Error Wrap(std::string_view context, Error cause);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps with a formatted context: WrapF(err, "open %s", name) style via fmt.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

struct Unexpected {
  Error error;
  explicit Unexpected(Error e) : error(std::move(e)) {}
};

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Unexpected>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  template <typename U>
  T value_or(U&& d) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(d)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}
  Result(Unexpected u) : err_(std::move(u.error)) {}
  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace vyn::base

// Propagates an error of a Result expression out of the enclosing function.
#define VYN_TRY(expr)                                          \
  do {                                                         \
    if (auto vyn_try_r_ = (expr); !vyn_try_r_.has_value())     \
      return ::vyn::base::Unexpected(std::move(vyn_try_r_).error()); \
  } while (0)
