#pragma once
// A record's JSON keys listed once. A record R declares, in its own namespace,
//   constexpr auto JsonFields(base::RecordOf<R>) { return base::Fields("R", base::Field(...), ...); }
// and its to_json/from_json call WriteFields/ReadFields; the page's TypeScript interface is printed
// from the same table (TypeScriptInterface), so a key cannot differ between the two sides.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace vyn::base {

// When a field's key is written. A std::optional member is written when it holds a value,
// whatever its Emit.
enum class Emit {
  Always,
  OmitEmpty,  // left out when "", 0, false, or an empty list or map
  NullEmpty,  // null when empty
};
inline constexpr Emit kOmitEmpty = Emit::OmitEmpty;
inline constexpr Emit kNullEmpty = Emit::NullEmpty;

// How the page's interface marks a key that is always written: as required, or optional where the
// page also builds the record itself without it (its own drafts and test records).
enum class PageKey { AsWritten, Optional };
inline constexpr PageKey kPageOptional = PageKey::Optional;

template <typename R, typename M>
struct Field {
  // doc: a note printed above the key in the page's interface.
  constexpr Field(const char* key, M R::*member, Emit emit = Emit::Always, const char* doc = nullptr)
      : key(key), member(member), emit(emit), doc(doc) {}
  constexpr Field(const char* key, M R::*member, PageKey page, const char* doc = nullptr)
      : key(key), member(member), page(page), doc(doc) {}
  const char* key;
  M R::*member;
  Emit emit = Emit::Always;
  PageKey page = PageKey::AsWritten;
  const char* doc;
};

template <typename R, typename... Ms>
struct FieldTable {
  const char* tsName;  // the interface's name on the page
  std::tuple<Field<R, Ms>...> fields;
};

template <typename R, typename... Ms>
constexpr FieldTable<R, Ms...> Fields(const char* tsName, Field<R, Ms>... fields) {
  return {tsName, {fields...}};
}

// The argument that finds a record's JsonFields by argument-dependent lookup.
template <typename R>
struct RecordOf {};

template <typename T>
concept FieldRecord = requires { JsonFields(RecordOf<T>{}); };

namespace fields_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename M>
concept Emptiable = requires(const M& v) { v.empty(); } || std::is_arithmetic_v<M>;

template <typename M>
bool IsEmpty(const M& v) {
  if constexpr (requires { v.empty(); }) return v.empty();
  else return v == M{};
}

template <Emit E, typename R, typename M>
void Write(Json& j, const R& r, const Field<R, M>& f) {
  static_assert(E == Emit::Always || IsOptional<M>::value || Emptiable<M>,
                "left out or null when empty needs a text, number, bool or container");
  const M& v = r.*f.member;
  if constexpr (IsOptional<M>::value) {
    if (v) j[f.key] = *v;
  } else if constexpr (E == Emit::Always) {
    j[f.key] = v;
  } else if constexpr (E == Emit::OmitEmpty) {
    if (!IsEmpty(v)) j[f.key] = v;
  } else {
    if (IsEmpty(v)) j[f.key] = nullptr;
    else j[f.key] = v;
  }
}

// A missing key or null keeps the default; a value of the wrong type throws.
template <typename R, typename M>
void Read(const Json& j, R& r, const Field<R, M>& f) {
  auto it = j.find(f.key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (IsOptional<M>::value) {
    (r.*f.member).emplace(it->template get<typename M::value_type>());
  } else {
    it->get_to(r.*f.member);
  }
}

template <typename R>
inline constexpr auto kTable = JsonFields(RecordOf<R>{});

template <typename R, std::size_t... I>
void WriteAll(Json& j, const R& r, std::index_sequence<I...>) {
  (Write<std::get<I>(kTable<R>.fields).emit>(j, r, std::get<I>(kTable<R>.fields)), ...);
}

}  // namespace fields_detail

// j becomes the record's object: keys in table order, each by its Emit rule.
template <FieldRecord R>
void WriteFields(Json& j, const R& r) {
  j = Json::object();
  constexpr auto n = std::tuple_size_v<decltype(fields_detail::kTable<R>.fields)>;
  fields_detail::WriteAll(j, r, std::make_index_sequence<n>{});
}

// r becomes the default record with every key present in j read into it (j need not be an object:
// a non-object has no keys).
template <FieldRecord R>
void ReadFields(const Json& j, R& r) {
  r = R{};
  std::apply([&](const auto&... f) { (fields_detail::Read(j, r, f), ...); }, fields_detail::kTable<R>.fields);
}

// The TypeScript type of a member: texts, numbers, booleans, lists, text-keyed maps, optionals
// (their value's type) and records with a table (the table's name).
template <typename M>
std::string TypeScriptType() {
  if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<M>) {
    return "number";
  } else if constexpr (std::is_same_v<M, Json>) {
    return "unknown";
  } else if constexpr (fields_detail::IsOptional<M>::value) {
    return TypeScriptType<typename M::value_type>();
  } else if constexpr (FieldRecord<M>) {
    return JsonFields(RecordOf<M>{}).tsName;
  } else if constexpr (std::is_same_v<M, std::vector<typename M::value_type>>) {
    return TypeScriptType<typename M::value_type>() + "[]";
  } else {
    static_assert(std::is_same_v<M, std::map<std::string, typename M::mapped_type>>, "no TypeScript type for this member");
    return "Record<string, " + TypeScriptType<typename M::mapped_type>() + ">";
  }
}

// "export interface Name {…}" with one line per key: optional ("key?") when the key can be left out
// (or the table says the page may lack it).
template <FieldRecord R>
std::string TypeScriptInterface() {
  const auto table = JsonFields(RecordOf<R>{});
  std::string out = std::string("export interface ") + table.tsName + " {\n";
  auto line = [&]<typename M>(const Field<R, M>& f) {
    if (f.doc) out += std::string("  /** ") + f.doc + " */\n";
    const bool optional =
        fields_detail::IsOptional<M>::value || f.emit == Emit::OmitEmpty || f.page == PageKey::Optional;
    out += std::string("  ") + f.key + (optional ? "?: " : ": ") + TypeScriptType<M>() +
           (f.emit == Emit::NullEmpty ? " | null" : "") + ";\n";
  };
  std::apply([&](const auto&... f) { (line(f), ...); }, table.fields);
  return out + "}\n";
}

}  // namespace vyn::base
