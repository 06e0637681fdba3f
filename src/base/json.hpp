#pragma once
// JSON with keys kept in insertion order (records write their keys in a fixed order), and the
// "left out when empty" helpers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vyn::base {

using Json = nlohmann::ordered_json;

inline void PutIfNotEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutIfNotZero(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
inline void PutIfTrue(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
template <typename T>
void PutIfNotEmpty(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}

// Reads key into out when present and not null; a value of the wrong type is an error.
template <typename T>
void GetIfPresent(const Json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

// Parses text; errors carry a short reason instead of throwing.
Result<Json> ParseJson(std::string_view text);

// Two-space indentation, no trailing newline.
std::string DumpIndented(const Json& j);

}  // namespace vyn::base
