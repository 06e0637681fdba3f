#pragma once
#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace vyn::contacts {

// Creates the contact book's tables and indexes when missing (contacts, tags, contact_tags, lists,
// list_contacts, interactions, import_logs). Run at every instance start.
base::Status InitSchema(base::sqlite::Db& db);

}  // namespace vyn::contacts
