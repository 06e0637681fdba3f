#pragma once
// The page's methods by name ("<package>.Service.<Method>"), each a handler from positional JSON
// arguments to a JSON result.
#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"

namespace vyn::facade {

// Kind of the errors about a call's arguments (count, types); Registry::Call prefixes them with
// the method's name. Errors of the services pass unchanged.
inline constexpr std::string_view kBadArguments = "bad arguments";

using Handler = std::function<base::Result<base::Json>(const base::Json& args)>;

struct Binding {
  std::string method;  // "SendText"
  Handler handler;
};

// Filled once before the bridge serves, then only read: Call may run on many threads at once.
class Registry {
 public:
  // Binds every method of one facade under "<facade>.<method>", e.g. "manager.Service" + "List".
  void Bind(std::string_view facade, std::initializer_list<Binding> methods);
  // Runs the method. An unknown name fails with "unknown method <name>".
  base::Result<base::Json> Call(const std::string& method, const base::Json& args) const;
  // Bound names in binding order.
  const std::vector<std::string>& Methods() const { return order_; }

 private:
  std::vector<std::string> order_;
  std::unordered_map<std::string, Handler> handlers_;
};

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<base::Result<T>> : std::true_type {};

// A record's JSON: its ToJson (found beside the record), else nlohmann's conversion.
template <typename T>
base::Json Encode(const T& v) {
  if constexpr (requires { { ToJson(v) } -> std::convertible_to<base::Json>; }) {
    return ToJson(v);
  } else if constexpr (IsVector<T>::value) {
    base::Json a = base::Json::array();
    for (const auto& e : v) a.push_back(Encode(e));
    return a;
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : base::Json(nullptr);
  } else {
    return base::Json(v);
  }
}

// Turns what a bound function returns into the call's answer: an error stays an error, no value
// (void, Status) becomes null.
template <typename R>
base::Result<base::Json> Answer(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, base::Status>) {
    if (!r) return std::forward<R>(r).error();
    return base::Json(nullptr);
  } else if constexpr (IsResult<T>::value) {
    if (!r) return std::forward<R>(r).error();
    return Encode(*r);
  } else {
    return Encode(r);
  }
}

template <typename F>
struct Signature : Signature<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> {
  using Args = std::tuple<std::decay_t<A>...>;
};

template <typename Tuple, size_t... I>
base::Status DecodeArgs(const base::Json& args, Tuple& out, size_t first, std::index_sequence<I...>) {
  base::Status st;
  [[maybe_unused]] auto one = [&](auto& slot, size_t i) {
    if (!st) return;
    try {
      args.at(first + i).get_to(slot);
    } catch (const std::exception&) {
      st = base::Error(fmt::format("argument {} has the wrong type", first + i + 1), std::string(kBadArguments));
    }
  };
  (one(std::get<I>(out), I), ...);
  return st;
}

inline base::Status CheckCount(const base::Json& args, size_t want) {
  if (!args.is_array() || args.size() != want) {
    size_t got = args.is_array() ? args.size() : 0;
    return base::Error(fmt::format("expects {} argument(s), got {}", want, got), std::string(kBadArguments));
  }
  return base::Ok();
}

}  // namespace detail

// A handler over a lambda: its parameters are decoded from the positional arguments (exactly as
// many as it takes), its result encoded (records by their ToJson or nlohmann conversion;
// base::Status and void give null; an error fails the call with its message).
template <typename F>
Handler Method(F f) {
  return [f = std::move(f)](const base::Json& args) -> base::Result<base::Json> {
    using Args = typename detail::Signature<F>::Args;
    constexpr size_t n = std::tuple_size_v<Args>;
    VYN_TRY(detail::CheckCount(args, n));
    Args decoded;
    VYN_TRY(detail::DecodeArgs(args, decoded, 0, std::make_index_sequence<n>{}));
    using R = decltype(std::apply(f, std::move(decoded)));
    if constexpr (std::is_void_v<R>) {
      std::apply(f, std::move(decoded));
      return base::Json(nullptr);
    } else {
      return detail::Answer(std::apply(f, std::move(decoded)));
    }
  };
}

}  // namespace vyn::facade
