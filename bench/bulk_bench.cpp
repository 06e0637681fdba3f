// Creating a campaign of 10 000 recipients (templates rendered, job and results stored in one
// transaction) against a raw insert of the same rows with the texts already made.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "bulk/schema.hpp"
#include "bulk/service.hpp"
#include "bulk/template.hpp"
#include "ratio.hpp"

namespace vyn::bulk {
namespace {

// Sets both the number of recipients built for each run and the total written into the raw job
// row, so the two benchmarks store the same number of results.
constexpr int kRecipients = 10000;
constexpr const char* kTemplate =
    "Olá {{nome}}, tudo bem? Aqui é da equipe de vendas. Separamos uma proposta para a {{empresa}} "
    "com condições especiais até sexta. Posso te mandar os detalhes?";

// The page's contacts: a phone and name, e-mail and company fields.
std::vector<BulkRecipient> Recipients() {
  std::vector<BulkRecipient> out;
  out.reserve(kRecipients);
  for (int i = 0; i < kRecipients; ++i) {
    // The phone is "55119" followed by i padded to eight digits, so i = 42 gives "5511900000042"
    // and all phones differ; the company repeats every 700 recipients through i % 700.
    out.push_back({fmt::format("55119{:08d}", i),
                   {{"name", fmt::format("Cliente {}", i)},
                    {"email", fmt::format("cliente{}@exemplo.com.br", i)},
                    {"company", fmt::format("Empresa {} Ltda", i % 700)}}});
  }
  return out;
}

// A fresh contacts.db with the bulk tables, in a folder removed afterwards.
struct Folder {
  Folder() {
    char tmpl[] = "/tmp/vyn-bulk-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place and returns a pointer into that array, which
    // dir copies before tmpl goes out of scope.
    dir = mkdtemp(tmpl);
  }
  ~Folder() { (void)base::RemoveAll(dir); }
  std::string dir;
};

void BM_CreateCampaign(benchmark::State& state) {
  const auto rs = Recipients();
  BulkConfig cfg;
  int n = 0;
  for (auto _ : state) {
    // Folder creation, opening and schema set-up stay off the clock, so each timed stretch covers
    // only CreateJob on an empty database.
    state.PauseTiming();
    Folder f;
    auto db = base::sqlite::Db::Open(f.dir + "/contacts.db");
    if (!db || !InitSchema(**db)) {
      state.SkipWithError("open");
      return;
    }
    // No task group: the job is stored and left queued, nothing runs.
    auto svc = Service::New(nullptr);
    (void)svc->Init(db->get());
    state.ResumeTiming();
    auto job = svc->CreateJob(kTemplate, rs, cfg, "", "", "");
    if (!job) {
      state.SkipWithError(job.error().Message().c_str());
      return;
    }
    state.PauseTiming();
    // Detach and the Service's teardown happen while paused, so they are not counted in the
    // campaign's time.
    svc->Detach();
    ++n;
    state.ResumeTiming();
  }
}

void BM_RawInsert(benchmark::State& state) {
  const auto rs = Recipients();
  // The same rows, made before the clock runs.
  std::vector<std::string> texts, fields;
  for (const auto& r : rs) {
    // Rendering and the JSON of each recipient's fields are done once, before any timing, so the
    // raw side measures only SQLite's inserts.
    texts.push_back(RenderTemplate(kTemplate, WithAliases(r.Fields)));
    fields.push_back(base::Json(r.Fields).dump());
  }
  for (auto _ : state) {
    state.PauseTiming();
    Folder f;
    {
      auto db = base::sqlite::Db::Open(f.dir + "/contacts.db");
      if (!db || !InitSchema(**db)) {
        state.SkipWithError("open");
        return;
      }
    }
    sqlite3* db = nullptr;
    sqlite3_open((f.dir + "/contacts.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    // One IMMEDIATE transaction around the job row and all result rows, matching the single
    // transaction the campaign is stored in.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* job = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO bulk_jobs (id, status, message_template, config_json, total, created_at) "
                       "VALUES ('j', 'queued', ?, '{}', ?, '2024-01-01T00:00:00Z')",
                       -1, &job, nullptr);
    sqlite3_bind_text(job, 1, kTemplate, -1, SQLITE_STATIC);
    sqlite3_bind_int(job, 2, kRecipients);
    sqlite3_step(job);
    sqlite3_finalize(job);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO bulk_results (job_id, phone, status, message, fields_json) "
                       "VALUES ('j', ?, 'pending', ?, ?)",
                       -1, &st, nullptr);
    for (size_t i = 0; i < rs.size(); ++i) {
      // SQLITE_STATIC is usable because rs, texts and fields outlive the statement, which is reset
      // and rebound for every row.
      sqlite3_bind_text(st, 1, rs[i].Phone.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, texts[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, fields[i].c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close_v2(db);
    state.ResumeTiming();
  }
}

}  // namespace
}  // namespace vyn::bulk

int main(int argc, char** argv) {
  using namespace vyn::bulk;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A fixed five iterations, since each one builds a new database of 10 000 rows.
  benchmark::RegisterBenchmark("campaign/create", BM_CreateCampaign)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("campaign/raw_insert", BM_RawInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
  vyn::bench::TimesReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  // The goal ratio is raw CPU time over create CPU time, so higher means closer to the raw floor:
  // raw 40 ms and create 60 ms give 0.667, which meets 0.5; the wall-clock ratio is printed only
  // as information.
  auto a = rep.cpu.find("campaign/raw_insert"), b = rep.cpu.find("campaign/create");
  if (a != rep.cpu.end() && b != rep.cpu.end() && b->second > 0) {
    std::printf("info campaign_create_vs_raw on wall-clock time: %.3f\n",
                rep.real.at("campaign/raw_insert") / rep.real.at("campaign/create"));
    std::printf("ratio campaign_create_vs_raw %.3f goal >= 0.5\n", a->second / b->second);
  }
  return 0;
}
