/*
 * Holds the contact book's schema as one SQL script and runs it through InitSchema. Every
 * statement uses IF NOT EXISTS, so running the script on a database that already has these tables
 * and indexes changes nothing. By the same rule it never alters an existing table, so a column
 * added here reaches only databases created afterwards. The junction tables contact_tags and
 * list_contacts are keyed on their pair of ids, so a repeated link is a conflict that the
 * service's INSERT OR IGNORE statements absorb.
 */
#include "contacts/schema.hpp"

namespace vyn::contacts {
namespace {

// The defaults here back the service's own fallbacks: country 'BR', source 'manual', list type
// 'static' and tag color '#128C7E' match the values service.cpp substitutes for empty input. The
// UNIQUE phone column is what CreateContact's duplicate check relies on, and the UNIQUE tag name
// makes CreateTag fail on a repeated name.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS contacts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  phone TEXT NOT NULL UNIQUE,
  jid TEXT,
  name TEXT NOT NULL DEFAULT '',
  email TEXT,
  company TEXT,
  notes TEXT,
  city TEXT,
  state TEXT,
  country TEXT NOT NULL DEFAULT 'BR',
  source TEXT NOT NULL DEFAULT 'manual',
  is_valid_phone INTEGER NOT NULL DEFAULT 1,
  is_valid_email INTEGER NOT NULL DEFAULT 0,
  opt_in_whatsapp INTEGER NOT NULL DEFAULT 1,
  opt_in_email INTEGER NOT NULL DEFAULT 0,
  opt_in_sms INTEGER NOT NULL DEFAULT 0,
  opt_in_date TEXT,
  opt_out_date TEXT,
  rfm_recency INTEGER DEFAULT 0,
  rfm_frequency INTEGER DEFAULT 0,
  rfm_engagement INTEGER DEFAULT 0,
  rfm_segment TEXT,
  last_interaction_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  color TEXT NOT NULL DEFAULT '#128C7E',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS contact_tags (
  contact_id INTEGER NOT NULL REFERENCES contacts(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (contact_id, tag_id)
);
CREATE TABLE IF NOT EXISTS lists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  description TEXT,
  type TEXT NOT NULL DEFAULT 'static',
  filters_json TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS list_contacts (
  list_id INTEGER NOT NULL REFERENCES lists(id) ON DELETE CASCADE,
  contact_id INTEGER NOT NULL REFERENCES contacts(id) ON DELETE CASCADE,
  PRIMARY KEY (list_id, contact_id)
);
CREATE TABLE IF NOT EXISTS interactions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  contact_id INTEGER NOT NULL REFERENCES contacts(id) ON DELETE CASCADE,
  channel TEXT NOT NULL DEFAULT 'whatsapp',
  direction TEXT NOT NULL DEFAULT 'outbound',
  type TEXT NOT NULL,
  content_preview TEXT,
  metadata_json TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS import_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  filename TEXT,
  total_rows INTEGER,
  imported INTEGER,
  duplicates INTEGER,
  errors INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_contacts_phone ON contacts(phone);
CREATE INDEX IF NOT EXISTS idx_contacts_rfm_segment ON contacts(rfm_segment);
CREATE INDEX IF NOT EXISTS idx_interactions_contact_id ON interactions(contact_id);
)sql";

}  // namespace

// The whole script goes to the connection in one call, and its status is returned unchanged.
base::Status InitSchema(base::sqlite::Db& db) { return db.ExecScript(kSchema); }

}  // namespace vyn::contacts
