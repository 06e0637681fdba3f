// Chat store costs against baselines measured in the same run: paging on small and huge chats,
// bulk ingest with write-through against raw inserts, and loading a million messages against a
// raw scan of the same table (plus resident memory per loaded message against its row on disk).
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/files.hpp"
#include "whatsapp/chatdb.hpp"
#include "whatsapp/chatstore.hpp"
#include "ratio.hpp"

namespace vyn::whatsapp {
namespace {

constexpr int64_t kBaseTime = 1700000000;
constexpr const char* kWords[] = {"oi",      "tudo",    "bem",     "pedido", "entrega", "amanhã", "obrigado",
                                  "valor",   "proposta", "reunião", "cliente", "boleto", "confirmo", "certo",
                                  "podemos", "conversar", "depois",  "enviei", "contrato", "prazo"};

// A deterministic mix close to a sales team's chats: mostly short texts, some photos and voice
// notes, a third sent by the account, nearly everything already read.
Message MakeMessage(std::mt19937_64& rng, const std::string& chat, bool group, int64_t ts) {
  Message m;
  m.ID = fmt::format("3EB0{:016X}{:04X}", rng(), static_cast<unsigned>(rng() & 0xFFFF));
  m.ChatJID = chat;
  m.Timestamp = ts;
  m.FromMe = rng() % 10 < 3;
  if (m.FromMe) {
    m.Sender = "5511900000000@s.whatsapp.net";
  } else if (group) {
    unsigned p = static_cast<unsigned>(rng() % 20);
    m.Sender = fmt::format("55119{:08d}@s.whatsapp.net", p);
    m.SenderName = fmt::format("Participante {}", p);
  } else {
    m.Sender = chat;
    m.SenderName = "Cliente " + chat.substr(4, 4);
  }
  unsigned kind = static_cast<unsigned>(rng() % 100);
  size_t len = 10 + rng() % 110;
  std::string text;
  while (text.size() < len) {
    if (!text.empty()) text += ' ';
    text += kWords[rng() % std::size(kWords)];
  }
  if (kind < 85) {
    m.Type = "text";
    m.Content = std::move(text);
  } else if (kind < 95) {
    m.Type = "image";
    m.Content = "📷 Foto";
    m.MediaMime = "image/jpeg";
    m.MediaSize = static_cast<int64_t>(20000 + rng() % 400000);
    if (rng() % 2) m.Caption = text;
  } else {
    m.Type = "audio";
    m.Content = "🎤 Áudio";
    m.MediaMime = "audio/ogg; codecs=opus";
    m.MediaSize = static_cast<int64_t>(5000 + rng() % 90000);
    m.PTT = true;
  }
  m.DeliveryStatus = m.FromMe ? (rng() % 2 ? "read" : "delivered") : "read";
  m.IsRead = !m.FromMe || m.DeliveryStatus == "read";
  return m;
}

// Messages spread over chats (every tenth a group), in time order, produced in chunks.
class RowSource {
 public:
  RowSource(size_t chats, uint64_t seed) : rng_(seed) {
    for (size_t c = 0; c < chats; ++c)
      jids_.push_back(c % 10 == 9 ? fmt::format("1203630{:011d}@g.us", c) : fmt::format("5511{:09d}@s.whatsapp.net", c));
  }
  std::vector<Message> Next(size_t n) {
    std::vector<Message> rows;
    rows.reserve(n);
    for (size_t i = 0; i < n; ++i, ++made_) {
      size_t c = rng_() % jids_.size();
      rows.push_back(MakeMessage(rng_, jids_[c], c % 10 == 9, kBaseTime + static_cast<int64_t>(made_)));
    }
    return rows;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> jids_;
  size_t made_ = 0;
};

std::vector<Message> MakeRows(size_t total, size_t chats, uint64_t seed) { return RowSource(chats, seed).Next(total); }

std::string TempDir(const char* tag) {
  std::string tmpl = fmt::format("/tmp/vyn-chat-bench-{}-XXXXXX", tag);
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

// The schema's search triggers ask whether the writer defers indexing to its commit; a raw writer
// answers as the program does (inside a transaction) and indexes its new rows at commit.
void DeferredInTransaction(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_int(ctx, sqlite3_get_autocommit(sqlite3_context_db_handle(ctx)) == 0);
}

sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  Check(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;", nullptr, nullptr, nullptr), db,
        "pragmas");
  Check(sqlite3_create_function_v2(db, "search_index_deferred", 0, SQLITE_UTF8, nullptr, DeferredInTransaction,
                                   nullptr, nullptr, nullptr),
        db, "function");
  return db;
}

// The rows stored past the search index's cursor indexed in one statement, then the commit.
void RawCommit(sqlite3* db) {
  Check(sqlite3_exec(db,
                     "INSERT INTO messages_fts (rowid, content, caption, media_file_name, sender_name) "
                     "SELECT rid, content, caption, media_file_name, sender_name FROM messages_search_source "
                     "WHERE rid > (SELECT built_upto FROM search_index_state WHERE id = 1 AND ready); "
                     "UPDATE search_index_state SET built_upto = (SELECT MAX(rowid) FROM messages) "
                     "WHERE id = 1 AND ready; COMMIT",
                     nullptr, nullptr, nullptr),
        db, "index and commit");
}

// One prepared INSERT of all twenty-four columns; the caller holds the transaction.
void RawInsertRows(sqlite3* db, const std::vector<Message>& rows) {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(
            db,
            "INSERT INTO messages (id, chat_jid, sender, sender_name, content, type, timestamp, from_me, is_read, "
            "delivery_status, is_starred, is_edited, reply_to, caption, media_mime, latitude, longitude, "
            "reactions_json, media_url, media_size, media_sha256, media_file_name, media_transfer_status, is_ptt) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            -1, &st, nullptr),
        db, "prepare");
  auto text = [&](int i, const std::string& s) { sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC); };
  for (const auto& m : rows) {
    text(1, m.ID);
    text(2, m.ChatJID);
    text(3, m.Sender);
    text(4, m.SenderName);
    text(5, m.Content);
    text(6, m.Type);
    sqlite3_bind_int64(st, 7, m.Timestamp);
    sqlite3_bind_int(st, 8, m.FromMe);
    sqlite3_bind_int(st, 9, m.IsRead);
    text(10, m.DeliveryStatus);
    sqlite3_bind_int(st, 11, m.IsStarred);
    sqlite3_bind_int(st, 12, m.IsEdited);
    text(13, m.ReplyTo);
    text(14, m.Caption);
    text(15, m.MediaMime);
    sqlite3_bind_double(st, 16, m.Latitude);
    sqlite3_bind_double(st, 17, m.Longitude);
    sqlite3_bind_text(st, 18, "null", 4, SQLITE_STATIC);
    text(19, m.MediaURL);
    sqlite3_bind_int64(st, 20, m.MediaSize);
    text(21, m.MediaSHA256);
    text(22, m.MediaFileName);
    text(23, m.MediaTransferStatus);
    sqlite3_bind_int(st, 24, m.PTT);
    Check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

// The baseline writer: the rows in one transaction.
void RawInsert(sqlite3* db, const std::vector<Message>& rows) {
  Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
  RawInsertRows(db, rows);
  RawCommit(db);
}

// A fresh chats.db with the program's schema.
std::string FreshChatDir(const char* tag) {
  std::string dir = TempDir(tag);
  auto db = OpenChatDB(dir);
  if (!db) std::abort();
  return dir;
}

// --- 1. paging -------------------------------------------------------------------------------

constexpr int kPageSizes[] = {100, 10000, 100000};

ChatStore& PagingStore() {
  static std::unique_ptr<ChatStore> store = [] {
    auto s = std::make_unique<ChatStore>(nullptr);
    std::mt19937_64 rng(1);
    for (int n : kPageSizes) {
      std::string jid = fmt::format("55110000{:05d}@s.whatsapp.net", n % 100000);
      for (int i = 0; i < n; ++i) (void)s->AddMessage(MakeMessage(rng, jid, false, kBaseTime + i));
    }
    return s;
  }();
  return *store;
}

void RegisterPaging() {
  for (int offset : {0, 5000}) {
    for (int n : kPageSizes) {
      benchmark::RegisterBenchmark(fmt::format("page/{}/{}", n, offset).c_str(), [n, offset](benchmark::State& st) {
        ChatStore& s = PagingStore();
        std::string jid = fmt::format("55110000{:05d}@s.whatsapp.net", n % 100000);
        for (auto _ : st) {
          auto page = s.GetMessages(jid, 50, offset);
          benchmark::DoNotOptimize(page.data());
        }
      })->UseRealTime();
    }
  }
}

// --- 2. bulk ingest --------------------------------------------------------------------------

const std::vector<Message>& IngestRows() {
  static const std::vector<Message> rows = MakeRows(100000, 200, 2);
  return rows;
}

double ThreadCpuSeconds() { return vyn::bench::CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

// One ingest of the rows into a fresh chats.db through the store: its CPU seconds (set-up and
// clean-up apart).
double IngestStoreOnce() {
  const auto& rows = IngestRows();
  std::string dir = FreshChatDir("ingest");
  std::shared_ptr<ChatDB> db = std::move(*OpenChatDB(dir));
  auto store = NewChatStore(db);
  double t0 = ThreadCpuSeconds();
  (void)store->Ingest([&](ChatStore::Batch& b) {
    for (const auto& m : rows) b.AddMessage(m);
  });
  double t1 = ThreadCpuSeconds();
  store.reset();
  db.reset();
  (void)base::RemoveAll(dir);
  return t1 - t0;
}

// The same rows written raw in one transaction.
double IngestRawOnce() {
  const auto& rows = IngestRows();
  std::string dir = FreshChatDir("raw");
  sqlite3* db = OpenRaw(dir + "/chats.db");
  double t0 = ThreadCpuSeconds();
  RawInsert(db, rows);
  double t1 = ThreadCpuSeconds();
  sqlite3_close_v2(db);
  (void)base::RemoveAll(dir);
  return t1 - t0;
}

struct IngestFigure {
  double store = 0, raw = 0, ratio = 0;  // medians: seconds per ingest, raw / store
};

// Store and raw ingests alternate and each round gives its ratio; the median of those. Run one
// side after the other, the two met different states of the disk's write-back and the ratio
// swung by a tenth between runs.
IngestFigure InterleavedIngest(int rounds) {
  std::vector<double> store, raw, ratio;
  for (int i = 0; i < rounds; ++i) {
    double s = IngestStoreOnce(), r = IngestRawOnce();
    store.push_back(s);
    raw.push_back(r);
    ratio.push_back(r / s);
  }
  using vyn::bench::Median;
  return {Median(store), Median(raw), Median(ratio)};
}

// --- 3. load ---------------------------------------------------------------------------------

struct LoadFixture {
  std::string dir;
  std::shared_ptr<ChatDB> db;
  int64_t messages = 0;
  bool keep = false;
};

LoadFixture& Fixture() {
  static LoadFixture f;
  return f;
}

void BuildLoadFixture(size_t total) {
  LoadFixture& f = Fixture();
  // CHAT_BENCH_FIXTURE names a directory to keep the file in between runs (profiling).
  if (const char* keep = std::getenv("CHAT_BENCH_FIXTURE"); keep && *keep) {
    f.dir = keep;
    f.keep = true;
    if (base::Exists(f.dir + "/chats.db")) {
      f.db = std::move(*OpenChatDB(f.dir));
      f.messages = static_cast<int64_t>(total);
      return;
    }
    (void)base::MkdirAll(f.dir);
    (void)OpenChatDB(f.dir);
  } else {
    f.dir = FreshChatDir("load");
  }
  // Written in chunks: a million records held at once would leave the heap of the process that
  // then measures loading fragmented.
  RowSource source(1000, 3);
  std::map<std::string, Message> last;
  sqlite3* raw = OpenRaw(f.dir + "/chats.db");
  Check(sqlite3_exec(raw, "PRAGMA cache_size = -65536", nullptr, nullptr, nullptr), raw, "cache");
  auto t0 = std::chrono::steady_clock::now();
  Check(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), raw, "begin");
  for (size_t done = 0; done < total; done += 10000) {
    auto rows = source.Next(std::min<size_t>(10000, total - done));
    RawInsertRows(raw, rows);
    for (auto& m : rows) last[m.ChatJID] = std::move(m);
  }
  RawCommit(raw);
  // Loading never reads the activity log; back-filling two million activities for rows written
  // behind the store's back would only make the set-up take minutes.
  Check(sqlite3_exec(raw, "DELETE FROM message_backfill", nullptr, nullptr, nullptr), raw, "queue");
  sqlite3_close_v2(raw);
  auto t1 = std::chrono::steady_clock::now();
  // Chats with their last messages, as the store writes them.
  {
    auto db = OpenChatDB(f.dir);
    for (const auto& [jid, m] : last)
      (void)(*db)->SaveChat({.JID = jid, .Name = m.SenderName, .Phone = "", .LastMessage = m, .UnreadCount = 0,
                             .IsGroup = jid.ends_with("@g.us"), .IsPinned = false, .IsArchived = false,
                             .IsMuted = false, .Avatar = "", .Timestamp = m.Timestamp});
  }
  auto t2 = std::chrono::steady_clock::now();
  f.db = std::move(*OpenChatDB(f.dir));  // a reopen: the activity back-fill finds everything in place
  auto t3 = std::chrono::steady_clock::now();
  f.messages = static_cast<int64_t>(total);
  auto s = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf("info fixture: %zu messages inserted in %.2f s; chats written in %.2f s; reopen %.2f s\n",
              total, s(t1 - t0), s(t2 - t1), s(t3 - t2));
}

void BM_LoadStore(benchmark::State& st) {
  for (auto _ : st) {
    auto store = NewChatStore(Fixture().db);
    st.PauseTiming();
    store.reset();
    st.ResumeTiming();
  }
  st.counters["messages"] = static_cast<double>(Fixture().messages);
}

void BM_LoadRawScan(benchmark::State& st) {
  sqlite3* db = OpenRaw(Fixture().dir + "/chats.db");
  for (auto _ : st) {
    sqlite3_stmt* stmt = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT * FROM messages", -1, &stmt, nullptr), db, "prepare");
    int64_t sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      int n = sqlite3_column_count(stmt);
      for (int i = 0; i < n; ++i) {
        if (sqlite3_column_type(stmt, i) == SQLITE_TEXT) {
          sum += reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))[0];
          sum += sqlite3_column_bytes(stmt, i);
        } else {
          sum += sqlite3_column_int64(stmt, i);
        }
      }
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_close_v2(db);
}

// --- memory ----------------------------------------------------------------------------------

int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

struct MemoryFigure {
  double rssPerMessage = 0, heapPerMessage = 0, tableBytesPerRow = 0, withIndexesPerRow = 0;
};

MemoryFigure MeasureMemory() {
  MemoryFigure out;
  LoadFixture& f = Fixture();
  malloc_trim(0);
  int64_t rss0 = ResidentBytes();
  size_t heap0 = mallinfo2().uordblks;
  {
    auto store = NewChatStore(f.db);
    out.rssPerMessage = static_cast<double>(ResidentBytes() - rss0) / static_cast<double>(f.messages);
    out.heapPerMessage = static_cast<double>(mallinfo2().uordblks - heap0) / static_cast<double>(f.messages);
  }
  sqlite3* db = OpenRaw(f.dir + "/chats.db");
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db,
                           "SELECT SUM(CASE WHEN name = 'messages' THEN pgsize ELSE 0 END), SUM(pgsize) FROM dbstat "
                           "WHERE name IN ('messages', 'sqlite_autoindex_messages_1', 'idx_messages_chat_ts')",
                           -1, &st, nullptr),
        db, "dbstat");
  if (sqlite3_step(st) == SQLITE_ROW) {
    out.tableBytesPerRow = static_cast<double>(sqlite3_column_int64(st, 0)) / static_cast<double>(f.messages);
    out.withIndexesPerRow = static_cast<double>(sqlite3_column_int64(st, 1)) / static_cast<double>(f.messages);
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return out;
}

}  // namespace
}  // namespace vyn::whatsapp

int main(int argc, char** argv) {
  using namespace vyn::whatsapp;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  BuildLoadFixture(1000000);
  MemoryFigure mem = MeasureMemory();

  RegisterPaging();
  benchmark::RegisterBenchmark("load/store", BM_LoadStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  benchmark::RegisterBenchmark("load/raw_scan", BM_LoadRawScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

  vyn::bench::TimesReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  IngestFigure ingest = InterleavedIngest(5);

  std::printf("info memory: %.0f resident bytes (%.0f heap bytes) per loaded message; messages table %.0f bytes "
              "per row on disk (%.0f with its two indexes)\n",
              mem.rssPerMessage, mem.heapPerMessage, mem.tableBytesPerRow, mem.withIndexesPerRow);
  PrintRatio(rep, "page_100k_vs_100", "page/100000/0", "page/100/0", "<=", 2);
  PrintRatio(rep, "page_offset5000_100k_vs_10k", "page/100000/5000", "page/10000/5000", "<=", 2);
  std::printf("info ingest of %zu messages: store %.0f ms cpu, raw %.0f ms (medians of 5 alternating rounds)\n",
              IngestRows().size(), ingest.store * 1e3, ingest.raw * 1e3);
  std::printf("ratio ingest_raw_vs_store %.3f goal >= 0.8\n", ingest.ratio);
  PrintRatio(rep, "load_raw_scan_vs_store", "load/raw_scan", "load/store", ">=", 0.8);
  if (mem.tableBytesPerRow > 0)
    std::printf("ratio memory_per_message_vs_row %.3f goal <= 2\n", mem.rssPerMessage / mem.tableBytesPerRow);
  Fixture().db.reset();
  if (!Fixture().keep) (void)vyn::base::RemoveAll(Fixture().dir);
  return 0;
}
