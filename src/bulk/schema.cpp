/*
 * Defines the tables behind bulk campaigns: one row per job, holding its status, template, JSON
 * config, optional media and counters, and one row per recipient result, holding the rendered
 * message and its delivery state. Each statement is IF NOT EXISTS, so running the script on an
 * existing database keeps its data.
 */
#include "bulk/schema.hpp"

namespace vyn::bulk {
namespace {

// The job_id index serves the per-job result scans that the counter sync and the pending-result
// reads run.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS bulk_jobs (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL DEFAULT 'queued',
  message_template TEXT NOT NULL,
  config_json TEXT NOT NULL,
  media_path TEXT,
  media_mime TEXT,
  media_field TEXT,
  current_index INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  sent_count INTEGER NOT NULL DEFAULT 0,
  failed_count INTEGER NOT NULL DEFAULT 0,
  skipped_count INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  started_at TEXT,
  completed_at TEXT
);
CREATE TABLE IF NOT EXISTS bulk_results (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL REFERENCES bulk_jobs(id) ON DELETE CASCADE,
  phone TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  message TEXT NOT NULL,
  error TEXT,
  sent_at TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  fields_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_bulk_results_job_id ON bulk_results(job_id);
)sql";

}  // namespace

base::Status InitSchema(base::sqlite::Db& db) { return db.ExecScript(kSchema); }

}  // namespace vyn::bulk
