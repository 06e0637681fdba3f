#pragma once
// Helpers shared by service.cpp and csv_import.cpp.
#include <cstdint>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "contacts/types.hpp"

namespace vyn::contacts::internal {

// The current time as every value this module writes: RFC 3339 seconds, UTC, "Z".
std::string NowText();
std::string JIDForPhone(const std::string& phone);
// A contact of a page: the 15 list columns in their order.
ManagedContact ReadListRow(const base::sqlite::Row& r);
// The contact's tags; none when the lookup fails.
std::vector<Tag> ContactTags(base::sqlite::Db& db, int64_t contactID);
// Fills the tags of every contact, after the page's rows have been read.
void LoadTags(base::sqlite::Db& db, std::vector<ManagedContact>& contacts);

}  // namespace vyn::contacts::internal
