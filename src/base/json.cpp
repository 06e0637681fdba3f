/*
 * Wraps the JSON library's throwing parse in a Result with kind "json". Dumping replaces invalid
 * UTF-8 instead of throwing.
 */
#include "base/json.hpp"

namespace vyn::base {

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error(std::string("parse json: ") + e.what(), "json");
  }
}

std::string DumpIndented(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace vyn::base
