#pragma once
#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace vyn::bulk {

// Creates bulk_jobs, bulk_results and idx_bulk_results_job_id when missing. Run at every
// instance start, after the contact book's tables.
base::Status InitSchema(base::sqlite::Db& db);

}  // namespace vyn::bulk
