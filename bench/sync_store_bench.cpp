// The message-sync outbox with a history of 10 000 messages: the first backfill against a raw
// insert of the same rows in one transaction, and the backfill after every WhatsApp connection
// (all already acknowledged, nothing written) against a raw lookup of every key.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "crm/sync_store.hpp"
#include "ratio.hpp"

namespace vyn::crm {
namespace {

// Size of the history each benchmark enqueues; every message gets a distinct ID because i * 7919
// differs for each i.
constexpr int kMessages = 10000;
// Instance passed to the store; the raw SQL in BM_RawInsert and BM_RawLookup writes the same 7
// literally, so both must change together.
constexpr int64_t kInstance = 7;

// Builds the same messages on every call: i = 1 gives ID "3EB0" plus 7919 as 16 hex digits
// (0000000000001EEF), and the chat cycles through 300 JIDs, so each chat holds about 33 messages
// with timestamps one second apart.
std::vector<SyncMessage> History() {
  std::vector<SyncMessage> out;
  out.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    SyncMessage m;
    m.ID = fmt::format("3EB0{:016X}", i * 7919);
    m.ChatJID = fmt::format("55119{:08d}@s.whatsapp.net", i % 300);
    m.SenderName = fmt::format("Cliente {}", i % 300);
    m.Content = "Olá, tudo bem? Pode me mandar a proposta com as condições de pagamento?";
    m.Type = "text";
    m.Timestamp = 1'700'000'000 + i;
    m.DeliveryStatus = "read";
    m.SyncKind = "historical";
    out.push_back(std::move(m));
  }
  return out;
}

// A fresh temporary directory per instance, removed with its contents on destruction; mkdtemp
// rewrites tmpl in place and dir copies the result before the array goes away.
struct Folder {
  Folder() {
    char tmpl[] = "/tmp/vyn-sync-bench-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Folder() { (void)base::RemoveAll(dir); }
  std::string dir;
};

// Measures only EnqueueBackfill: opening the database and Init run while timing is paused, so each
// iteration starts from an empty, initialized outbox.
void BM_BackfillNew(benchmark::State& state) {
  const auto history = History();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    Folder f;
    auto db = base::sqlite::Db::Open(f.dir + "/contacts.db");
    if (!db) {
      state.SkipWithError("open");
      return;
    }
    SQLiteMessageSyncStore store(db->get());
    (void)store.Init(ctx);
    state.ResumeTiming();
    // A failed backfill stops the benchmark with the store's own message instead of reporting a
    // time.
    if (auto st = store.EnqueueBackfill(ctx, kInstance, history); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
}

// Baseline for BM_BackfillNew: the same rows written with one prepared INSERT in one transaction,
// with the JSON payloads serialized once before any timing.
void BM_RawInsert(benchmark::State& state) {
  const auto history = History();
  std::vector<std::string> payloads;
  for (const auto& m : history) payloads.push_back(base::Json(m).dump());
  for (auto _ : state) {
    state.PauseTiming();
    Folder f;
    {
      auto db = base::sqlite::Db::Open(f.dir + "/contacts.db");
      if (!db || !SQLiteMessageSyncStore(db->get()).Init(base::Context::Background())) {
        state.SkipWithError("open");
        return;
      }
    }
    sqlite3* db = nullptr;
    sqlite3_open((f.dir + "/contacts.db").c_str(), &db);
    // Journal mode is set while timing is paused.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    // BEGIN IMMEDIATE takes the write lock up front, so all 10 000 inserts commit together at
    // COMMIT.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO crm_message_sync_outbox (instance_id, chat_jid, message_id, message_timestamp, sync_kind, "
                       "payload_json, created_at, updated_at) VALUES (7, ?, ?, ?, 'historical', ?, 'now', 'now')",
                       -1, &st, nullptr);
    for (size_t i = 0; i < history.size(); ++i) {
      // SQLITE_STATIC is sound here because history and payloads own the buffers and outlive every
      // step and reset.
      sqlite3_bind_text(st, 1, history[i].ChatJID.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, history[i].ID.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, history[i].Timestamp);
      sqlite3_bind_text(st, 4, payloads[i].c_str(), -1, SQLITE_STATIC);
      // A failed insert marks the run as errored but the loop still resets and continues.
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Closing the connection is kept out of the measured time.
    state.PauseTiming();
    sqlite3_close_v2(db);
    state.ResumeTiming();
  }
}

// An outbox holding the whole history, acknowledged by the CRM.
struct Acknowledged {
  // Declared first so it is destroyed last: store and db are torn down before the directory
  // holding the database is removed.
  Folder f;
  std::unique_ptr<base::sqlite::Db> db;
  std::unique_ptr<SQLiteMessageSyncStore> store;
  // Set only after Init, the backfill and the whole drain have each succeeded.
  bool ok = false;

  explicit Acknowledged(const std::vector<SyncMessage>& history) {
    const auto ctx = base::Context::Background();
    auto d = base::sqlite::Db::Open(f.dir + "/contacts.db");
    if (!d) return;
    db = std::move(*d);
    store = std::make_unique<SQLiteMessageSyncStore>(db.get());
    if (!store->Init(ctx) || !store->EnqueueBackfill(ctx, kInstance, history)) return;
    // Drains the outbox in batches of at most 100, acknowledging every ID in each batch, until
    // PendingBatch returns an empty optional; any error returns with ok still false.
    for (;;) {
      auto b = store->PendingBatch(ctx, kInstance, 100);
      if (!b) return;
      if (!*b) break;
      std::vector<std::string> ids;
      for (const auto& m : (*b)->Messages) ids.push_back(m.ID);
      if (!store->Acknowledge(ctx, kInstance, **b, ids)) return;
    }
    ok = true;
  }
};

// Measures a repeated backfill of a history whose rows are all acknowledged; afterwards Counts
// must report zero pending rows, otherwise the run is marked as an error.
void BM_BackfillAgain(benchmark::State& state) {
  const auto history = History();
  Acknowledged a(history);
  if (!a.ok) {
    state.SkipWithError("setup");
    return;
  }
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    if (auto st = a.store->EnqueueBackfill(ctx, kInstance, history); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  auto c = a.store->Counts(ctx, kInstance);
  if (!c || c->Pending != 0) state.SkipWithError("a backfill of acknowledged messages opened rows again");
}

// Baseline for BM_BackfillAgain: one SELECT per key inside a single read transaction; the store
// and its handle are released first so only the raw connection is open.
void BM_RawLookup(benchmark::State& state) {
  const auto history = History();
  Acknowledged a(history);
  if (!a.ok) {
    state.SkipWithError("setup");
    return;
  }
  a.store.reset();
  a.db.reset();
  sqlite3* db = nullptr;
  sqlite3_open((a.f.dir + "/contacts.db").c_str(), &db);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT state, sync_kind, payload_sha256, media_json FROM crm_message_sync_outbox "
                       "WHERE instance_id = 7 AND chat_jid = ? AND message_id = ?",
                       -1, &st, nullptr);
    for (const auto& m : history) {
      sqlite3_bind_text(st, 1, m.ChatJID.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, m.ID.c_str(), -1, SQLITE_STATIC);
      // Every key must have a row; column 2 (payload_sha256) goes to DoNotOptimize so the read is
      // not dropped.
      if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError("lookup");
      benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

}  // namespace
}  // namespace vyn::crm

// Registers the four benchmarks at five iterations each in milliseconds; the TimesReporter keeps
// their times so PrintRatio can compare each raw baseline with its store benchmark against the
// ">=" 0.25 bound afterwards.
int main(int argc, char** argv) {
  using namespace vyn::crm;
  benchmark::Initialize(&argc, argv);
  // Unknown flags end the run with status 1 before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("sync/backfill_new", BM_BackfillNew)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("sync/raw_insert", BM_RawInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("sync/backfill_again", BM_BackfillAgain)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("sync/raw_lookup", BM_RawLookup)->Unit(benchmark::kMillisecond)->Iterations(5);
  vyn::bench::TimesReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  vyn::bench::PrintRatio(rep, "sync_backfill_vs_raw_insert", "sync/raw_insert", "sync/backfill_new", ">=", 0.25);
  vyn::bench::PrintRatio(rep, "sync_backfill_again_vs_raw_lookup", "sync/raw_lookup", "sync/backfill_again", ">=", 0.25);
  return 0;
}
