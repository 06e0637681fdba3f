// Contact book costs against baselines measured in the same run: importing a 100 000-row CSV
// against a raw one-transaction prepared insert of the same rows, and a searched page of
// GetContacts over 100 000 contacts against the bare SQL of that page (count and rows).
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "base/timefmt.hpp"
#include "contacts/schema.hpp"
#include "contacts/service.hpp"
#include "ratio.hpp"

namespace vyn::contacts {
namespace {

// Each check depends on this count: the service import must report exactly this many rows
// imported, and the fixture tags a tenth of these ids.
constexpr int kRows = 100000;
// With sixteen first names and ten surnames, "Ribeiro" is one surname in ten, so roughly 10 000 of
// the rows match the search. That is far more than the page at offset 100 needs.
constexpr const char* kFirst[] = {"Ana", "Bruno", "Carla", "Diego", "Elisa", "Fábio", "Gabriela", "Hugo",
                                  "Isabel", "João", "Karina", "Lucas", "Marina", "Nelson", "Olívia", "Paulo"};
constexpr const char* kLast[] = {"Silva", "Souza", "Oliveira", "Santos", "Pereira", "Lima", "Costa", "Ferreira",
                                 "Almeida", "Ribeiro"};
constexpr const char* kCities[][2] = {{"São Paulo", "SP"}, {"Recife", "PE"}, {"Curitiba", "PR"},
                                      {"Salvador", "BA"}, {"Belo Horizonte", "MG"}};

struct Row {
  std::string phone, name, email, company, city, state;
};

// A sales team's spreadsheet: unique mobile numbers, names with a surname, some e-mails and
// companies (a few with commas, so quoted), five cities.
const std::vector<Row>& Rows() {
  // The rows are built once per process, on first use. Both import benchmarks and the search
  // fixture therefore see identical rows. Seed 7 makes them the same on every run, but only while
  // the rng() calls below keep their order.
  static const std::vector<Row> rows = [] {
    std::mt19937_64 rng(7);
    std::vector<Row> out;
    out.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      Row r;
      // The phone number is unique because it comes from the index. For example, i = 42 gives
      // "5511900000042".
      r.phone = fmt::format("55119{:08d}", i);
      r.name = fmt::format("{} {}", kFirst[rng() % std::size(kFirst)], kLast[rng() % std::size(kLast)]);
      // A nonzero remainder occurs two times in three, so about two thirds of the rows get an
      // e-mail. The rest keep an empty string.
      if (rng() % 3) r.email = fmt::format("cliente{}@exemplo.com.br", i);
      // c falls in 0..9. 0 gives "Loja N, Ltda", which contains a comma. 1 to 3 give "Empresa N".
      // 4 to 9 leave the company empty, so about 40% of rows have a company.
      unsigned c = static_cast<unsigned>(rng() % 10);
      if (c < 4) r.company = c == 0 ? fmt::format("Loja {}, Ltda", i % 500) : fmt::format("Empresa {}", i % 800);
      const auto& city = kCities[rng() % std::size(kCities)];
      r.city = city[0];
      r.state = city[1];
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rows;
}

// Only values containing a comma are wrapped in double quotes. For example, "Loja 12, Ltda"
// becomes "\"Loja 12, Ltda\"".
std::string Quoted(const std::string& v) { return v.find(',') == std::string::npos ? v : "\"" + v + "\""; }

// The CSV is built once from Rows(). Empty e-mails and companies become empty fields between
// commas.
const std::string& CsvText() {
  static const std::string text = [] {
    std::string t = "telefone,nome,email,empresa,cidade,estado\n";
    for (const auto& r : Rows())
      t += fmt::format("{},{},{},{},{},{}\n", r.phone, r.name, r.email, Quoted(r.company), r.city, r.state);
    return t;
  }();
  return text;
}

// mkdtemp rewrites the XXXXXX in place. An unusable temp folder aborts the whole run.
std::string TempDir(const char* tag) {
  std::string tmpl = fmt::format("/tmp/vyn-contacts-bench-{}-XXXXXX", tag);
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// sqlite3_step reports success as SQLITE_DONE or SQLITE_ROW, so all three codes pass. Anything
// else prints the connection's message and aborts.
void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

// A fresh contacts.db with the program's schema, opened as the instance opens it.
std::unique_ptr<base::sqlite::Db> FreshBook(const std::string& dir) {
  auto db = base::sqlite::Db::Open(dir + "/contacts.db");
  // Db::Open's result is tested before it is dereferenced. A failed schema setup aborts, just like
  // a failed open.
  if (!db || !InitSchema(**db)) std::abort();
  return std::move(*db);
}

// --- 1. import -------------------------------------------------------------------------------

void BM_ImportService(benchmark::State& st) {
  const std::string& text = CsvText();
  for (auto _ : st) {
    // Only ImportCSV is timed. The folder, the schema and the service setup happen with the clock
    // paused.
    st.PauseTiming();
    std::string dir = TempDir("import");
    auto db = FreshBook(dir);
    auto svc = Service::New();
    svc->Init(db.get());
    st.ResumeTiming();
    auto r = svc->ImportCSV(text, {});
    st.PauseTiming();
    // A partial import could look fast, so anything short of every row aborts the run.
    if (!r || r->Imported != kRows) {
      std::fprintf(stderr, "import: %s\n", r ? "not every row imported" : r.error().Message().c_str());
      std::abort();
    }
    // The service was handed only a raw pointer to the Db. It is detached before the Db is
    // destroyed and the folder removed.
    svc->Detach();
    db.reset();
    (void)base::RemoveAll(dir);
    st.ResumeTiming();
  }
}

void BM_ImportRaw(benchmark::State& st) {
  const auto& rows = Rows();
  std::vector<std::string> jids;
  // The JIDs are built outside the timed loop, so the raw side pays no string concatenation per
  // row.
  for (const auto& r : rows) jids.push_back(r.phone + "@s.whatsapp.net");
  for (auto _ : st) {
    st.PauseTiming();
    std::string dir = TempDir("raw");
    // The schema comes from the program's own InitSchema. That connection is closed, and the raw
    // side then reopens the same file.
    FreshBook(dir).reset();
    sqlite3* db = nullptr;
    Check(sqlite3_open_v2((dir + "/contacts.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
    Check(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr), db,
          "pragmas");
    // One timestamp serves as both created_at and updated_at for every row. It is taken before
    // timing resumes.
    std::string now = base::FormatRFC3339(base::Now());
    st.ResumeTiming();
    // All 100 000 inserts run inside one write transaction, committed once at the end.
    Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db,
                             "INSERT INTO contacts (phone, jid, name, email, company, city, state, country, source, "
                             "is_valid_phone, opt_in_whatsapp, created_at, updated_at) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, 'BR', 'csv', 1, 1, ?, ?)",
                             -1, &s, nullptr),
          db, "prepare");
    // SQLITE_STATIC means SQLite does not copy the text. rows, jids and now all outlive each step.
    auto text = [&](int i, const std::string& v) {
      sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    };
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      text(1, r.phone);
      text(2, jids[i]);
      text(3, r.name);
      // An empty e-mail or company is bound as empty text, not as NULL.
      text(4, r.email);
      text(5, r.company);
      text(6, r.city);
      text(7, r.state);
      text(8, now);
      text(9, now);
      Check(sqlite3_step(s), db, "insert");
      // The reset keeps the compiled statement for the next row. All nine bindings are overwritten
      // before each step.
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    // Closing the connection and removing the folder are left out of the timing.
    st.PauseTiming();
    sqlite3_close_v2(db);
    (void)base::RemoveAll(dir);
    st.ResumeTiming();
  }
}

// --- 2. search -------------------------------------------------------------------------------

// 100 000 imported contacts, a tenth of them tagged.
struct SearchFixture {
  std::string dir;
  std::unique_ptr<base::sqlite::Db> db;
  // The service is created by the member initializer, so it already exists when the constructor
  // body calls Init.
  std::shared_ptr<Service> svc = Service::New();
  SearchFixture() {
    dir = TempDir("search");
    db = FreshBook(dir);
    svc->Init(db.get());
    auto r = svc->ImportCSV(CsvText(), {});
    auto vip = svc->CreateTag("vip", "");
    if (!r || !vip) std::abort();
    // The tag goes to every contact whose id is a multiple of 10. With 100 000 contacts, that is
    // about 10 000 tagged rows.
    if (!db->Exec("INSERT INTO contact_tags (contact_id, tag_id) SELECT id, ? FROM contacts WHERE id % 10 = 0",
                  {vip->ID}))
      std::abort();
  }
  ~SearchFixture() {
    svc->Detach();
    db.reset();
    (void)base::RemoveAll(dir);
  }
};

SearchFixture& Search() {
  // The fixture is a function-local static. It is built on the first search benchmark and shared
  // by both, and the import and tagging happen outside any timing.
  static SearchFixture f;
  return f;
}

constexpr const char* kSearch = "Ribeiro";

void BM_SearchService(benchmark::State& st) {
  auto& f = Search();
  for (auto _ : st) {
    // The raw side reads the same page as LIMIT 50 OFFSET 100, where 100 = (3 − 1) × 50.
    auto page = f.svc->GetContacts(kSearch, {}, "", "", "", "", 3, 50);
    if (!page || page->Contacts.size() != 50) std::abort();
    benchmark::DoNotOptimize(page->Contacts.data());
  }
}

// The same count and page through bare prepared statements, reading the same columns.
void BM_SearchRaw(benchmark::State& st) {
  auto& f = Search();
  sqlite3* db = nullptr;
  // This is a second, read-only connection to the fixture's file, so the raw queries cannot change
  // the data the service reads.
  Check(sqlite3_open_v2((f.dir + "/contacts.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  // All four LIKE placeholders receive the same "%Ribeiro%" pattern. Together they match on phone,
  // name, e-mail or company.
  const char* where = "WHERE 1=1 AND (c.phone LIKE ? OR c.name LIKE ? OR c.email LIKE ? OR c.company LIKE ?)";
  sqlite3_stmt *count = nullptr, *rows = nullptr;
  Check(sqlite3_prepare_v2(db, fmt::format("SELECT COUNT(DISTINCT c.id) FROM contacts c  {}", where).c_str(), -1,
                           &count, nullptr),
        db, "prepare count");
  Check(sqlite3_prepare_v2(db,
                           fmt::format("SELECT c.id, c.phone, c.jid, c.name, c.email, c.company, c.city, c.state, "
                                       "c.country, c.source, c.is_valid_phone, c.opt_in_whatsapp, c.rfm_segment, "
                                       "c.created_at, c.updated_at FROM contacts c  {} ORDER BY c.updated_at DESC, "
                                       "c.id DESC LIMIT ? OFFSET ?",
                                       where)
                               .c_str(),
                           -1, &rows, nullptr),
        db, "prepare rows");
  std::string pattern = fmt::format("%{}%", kSearch);
  for (auto _ : st) {
    // The pattern is rebound to both statements on every iteration, so that cost is timed just as
    // on the service side.
    for (sqlite3_stmt* s : {count, rows})
      for (int i = 1; i <= 4; ++i) sqlite3_bind_text(s, i, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    Check(sqlite3_step(count), db, "count");
    int64_t total = sqlite3_column_int64(count, 0);
    // The count statement is reset so it can step again on the next iteration.
    sqlite3_reset(count);
    sqlite3_bind_int(rows, 5, 50);
    sqlite3_bind_int(rows, 6, 100);
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(rows) == SQLITE_ROW) {
      std::vector<std::string> r;
      // The select list has 15 columns. A NULL column, such as an absent rfm_segment, becomes an
      // empty string.
      for (int c = 0; c < 15; ++c) {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(rows, c));
        r.emplace_back(p ? p : "");
      }
      out.push_back(std::move(r));
    }
    sqlite3_reset(rows);
    // A short page or a zero count aborts the run, so a broken query cannot pass as a fast one.
    if (out.size() != 50 || total == 0) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  // Both statements are finalized before the connection is closed.
  sqlite3_finalize(count);
  sqlite3_finalize(rows);
  sqlite3_close_v2(db);
}

}  // namespace
}  // namespace vyn::contacts

int main(int argc, char** argv) {
  using namespace vyn::contacts;
  benchmark::Initialize(&argc, argv);
  // Flags that Google Benchmark does not recognize end the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Each import iteration loads 100 000 rows, so the import pair runs a fixed three iterations.
  // The search pair uses the library's default count.
  benchmark::RegisterBenchmark("import/service", BM_ImportService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  benchmark::RegisterBenchmark("import/raw", BM_ImportRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  benchmark::RegisterBenchmark("search/service", BM_SearchService)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("search/raw", BM_SearchRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

  // The reporter keeps each benchmark's measured time. The ratios below are computed from those
  // times after every benchmark has run.
  vyn::bench::TimesReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  // Each line names a pair of benchmarks that the reporter timed, together with a goal operator
  // and bound to compare them against.
  PrintRatio(rep, "csv_import_vs_raw", "import/raw", "import/service", ">=", 0.5);
  PrintRatio(rep, "contact_search_vs_raw", "search/service", "search/raw", "<=", 1.5);
  return 0;
}
