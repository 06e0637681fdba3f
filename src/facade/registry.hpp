#pragma once
// The page's methods by name ("<package>.Service.<Method>"), each a handler from positional JSON
// arguments to a JSON result.
#include <cmath>
#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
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

// Kind of the errors about a call's arguments (count, types, ranges); Registry::Call prefixes
// them with the method's name. Errors of the services pass unchanged.
inline constexpr std::string_view kBadArguments = "bad arguments";

// An argument the page got wrong (1-based index): "argument <index> <what>", of kind kBadArguments.
inline base::Error BadArgument(size_t index, std::string_view what) {
  return base::Error(fmt::format("argument {} {}", index, what), std::string(kBadArguments));
}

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
  // Marks bound methods as answering at once from memory (see BridgeOptions::needs_no_worker).
  // A name that is not bound is a programming error: throws std::logic_error.
  void MarkNoWorker(std::initializer_list<std::string_view> methods);
  bool NeedsNoWorker(std::string_view method) const;

 private:
  std::vector<std::string> order_;
  std::unordered_map<std::string, Handler> handlers_;
  std::vector<std::string> no_worker_;  // a handful of names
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

// A short JSON rendering of a refused value for error messages.
inline std::string Shown(const base::Json& j) {
  // JSON writes infinity and NaN as null; say what they are.
  if (j.is_number_float() && !std::isfinite(j.get<double>())) return fmt::format("{}", j.get<double>());
  std::string s = j.dump(-1, ' ', false, base::Json::error_handler_t::replace);
  if (s.size() > 40) s = s.substr(0, 40) + "\u2026";
  return s;
}

// What the page must pass for a T, as the errors say it.
template <typename T>
std::string Wanted() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "a text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return "an integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "a finite number";
  } else if constexpr (IsVector<T>::value) {
    return "a list";
  } else {
    return "an object";
  }
}

// Decodes j into out with no conversion the page did not ask for: an integer is a JSON integer
// within T's range (never 1.5, "3" or true), a number is finite, a boolean is a boolean, a text
// is a text. Returns why j does not fit, empty when it does.
template <typename T>
std::optional<std::string> DecodeValue(const base::Json& j, T& out) {
  auto wrong = [&] { return "must be " + Wanted<T>() + ", not " + Shown(j); };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return wrong();
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return wrong();
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) return wrong();
    bool fits = j.is_number_unsigned() ? std::in_range<T>(j.get<uint64_t>()) : std::in_range<T>(j.get<int64_t>());
    if (!fits) {
      return fmt::format("must be an integer from {} to {}, not {}", std::numeric_limits<T>::min(),
                         std::numeric_limits<T>::max(), Shown(j));
    }
    out = j.is_number_unsigned() ? static_cast<T>(j.get<uint64_t>()) : static_cast<T>(j.get<int64_t>());
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return wrong();
    double v = j.get<double>();
    if (!std::isfinite(v) || std::fabs(v) > static_cast<double>(std::numeric_limits<T>::max())) return wrong();
    out = static_cast<T>(v);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return wrong();
    out.clear();
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type e{};
      if (auto why = DecodeValue(j[i], e)) return fmt::format("(item {}) {}", i + 1, *why);
      out.push_back(std::move(e));
    }
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
    } else {
      typename T::value_type v{};
      if (auto why = DecodeValue(j, v)) return why;
      out = std::move(v);
    }
  } else {
    // Records decode through their own from_json.
    try {
      j.get_to(out);
    } catch (const std::exception&) {
      return wrong();
    }
  }
  return std::nullopt;
}

template <typename Tuple, size_t... I>
base::Status DecodeArgs(const base::Json& args, Tuple& out, size_t first, std::index_sequence<I...>) {
  base::Status st;
  [[maybe_unused]] auto one = [&](auto& slot, size_t i) {
    if (!st) return;
    const base::Json& j = args.at(first + i);
    if (auto why = DecodeValue(j, slot)) st = BadArgument(first + i + 1, *why);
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
