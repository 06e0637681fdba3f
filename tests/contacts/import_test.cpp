/*
 * Checks CSV import end to end against a real contacts database in a temporary directory. It
 * covers fixture texts with their exact ImportResult and stored rows, tags given to new contacts,
 * export followed by re-import, progress events per chunk, cancellation, Detach waiting for a
 * running import, and a process crash in the middle of an import. Most tests open a fresh OpenBook
 * so that ids start over and no earlier rows count as duplicates. The progress, cancel and detach
 * tests hook the service's emitter, which the import calls after each chunk, to watch or interrupt
 * it at chunk boundaries.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "book_fixture.hpp"
#include "contacts/csv.hpp"

namespace vyn::contacts {
namespace {

using testing::Book;
using testing::Err;
using testing::OpenBook;

// Each stored string joins six columns with '|', so an empty column shows as nothing between bars.
// For example "11999990003|Bia||||" is a phone and a name followed by four empty columns.
struct ImportCase {
  const char* name;
  std::string text;
  std::string error;       // the import's error, "" when it runs
  ImportResult want;       // when it runs
  std::vector<std::string> stored;  // "phone|name|email|company|city|state" of every contact, by id
};

TEST(ImportCSV, FixturesGiveTheExactResult) {
  const std::string bad = "telefone inválido";
  // Three spellings of one number normalise to the same digits, giving 1 imported and 2
  // duplicates. An empty line under a phone-first header is one empty phone field, an invalid
  // phone. Under name,phone it is a row too short to reach the phone column. With several aliases
  // the value comes from phone and email, not from the leftmost telefone or e-mail column, and a
  // repeated name header takes its last column, B.
  const std::vector<ImportCase> cases = {
      {"quoted fields",
       "phone,name,email,company\n\"(11) 99999-0001\",\"Silva, Ana\",ana@x.com,\"ACME, Ltda\"\n",
       "",
       {1, 1, 0, 0, {}},
       {"11999990001|Silva, Ana|ana@x.com|ACME, Ltda||"}},
      {"doubled quotes",
       "phone,name\n11999990002,\"Ana \"\"Aninha\"\" Souza\"",
       "",
       {1, 1, 0, 0, {}},
       {"11999990002|Ana \"Aninha\" Souza||||"}},
      {"CRLF with spaced and capitalised header",
       " Phone , NOME \r\n11999990003,Bia\r\n11999990004,Caio\r\n",
       "",
       {2, 2, 0, 0, {}},
       {"11999990003|Bia||||", "11999990004|Caio||||"}},
      {"embedded line break keeps the file's line numbers",
       "phone,name,city\n11999990005,\"Rua A\nApto 2\",Recife\n123,x,y\n11999990006,Duda,Olinda",
       "",
       {3, 2, 0, 1, {{4, "", bad}}},
       {"11999990005|Rua A\nApto 2|||Recife|", "11999990006|Duda|||Olinda|"}},
      {"byte-order mark before the header",
       "\xEF\xBB\xBFphone,name\n11999990007,Eva",
       "",
       {1, 1, 0, 0, {}},
       {"11999990007|Eva||||"}},
      {"header only", "phone,name\n", "CSV deve ter pelo menos 2 linhas (cabeçalho + dados)", {}, {}},
      {"empty text", "  \n ", "CSV deve ter pelo menos 2 linhas (cabeçalho + dados)", {}, {}},
      {"semicolon header", "phone;name\n11999990008;Fabio",
       "coluna 'phone' ou 'telefone' não encontrada no CSV", {}, {}},
      {"duplicates inside the file",
       "telefone,nome\n11999990009,Gil\n(11) 99999-0009,Outro\n11 99999 0009,Mais um",
       "",
       {3, 1, 2, 0, {}},
       {"11999990009|Gil||||"}},
      {"6- and 16-digit phones",
       "phone\n123456\n1234567890123456\n1234567\n123456789012345",
       "",
       {4, 2, 0, 2, {{2, "", bad}, {3, "", bad}}},
       {"1234567|||||", "123456789012345|||||"}},
      {"row shorter than the phone column, and an empty line",
       "name,phone,city\nAna\n\nBia,11999990010",
       "",
       {3, 1, 0, 2, {{2, "", "coluna phone faltando"}, {3, "", "coluna phone faltando"}}},
       {"11999990010|Bia||||"}},
      {"empty line with the phone first",
       "phone,name\n11999990011,Ivo\n\n11999990012,Jô",
       "",
       {3, 2, 0, 1, {{3, "", bad}}},
       {"11999990011|Ivo||||", "11999990012|Jô||||"}},
      {"aliases, first preferred, repeated header's last column",
       "e-mail,email,empresa,cidade,estado,telefone,phone,name,name\nx@y,a@b,Loja,Natal,RN,000,11999990013,A,B",
       "",
       {1, 1, 0, 0, {}},
       {"11999990013|B|a@b|Loja|Natal|RN"}},
      {"stray quote inside an unquoted field",
       "phone,name\n11999990014,O\"Brien",
       "",
       {1, 1, 0, 0, {}},
       {"11999990014|O\"Brien||||"}},
  };
  // Each case gets its own directory and book, so stored rows can be compared in id order from 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    OpenBook book(tmp.Path());
    auto r = book.svc->ImportCSV(c.text, {});
    // Cases that expect an error only check its message; nothing in the database is read.
    if (!c.error.empty()) {
      EXPECT_EQ(Err(r), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // Comparing the dumped JSON checks every counter and every error detail at once, including
    // null against an array.
    EXPECT_EQ(ToJson(*r).dump(), ToJson(c.want).dump());
    EXPECT_EQ(book.Column("SELECT phone || '|' || name || '|' || email || '|' || company || '|' || city || '|' || "
                          "state FROM contacts ORDER BY id"),
              c.stored);
    // Each imported row must have source csv, country BR and a WhatsApp jid. DISTINCT keeps the
    // loop short, and a table with no rows yields nothing and so passes.
    auto sources = book.Column("SELECT DISTINCT source || country || jid FROM contacts");
    for (const auto& s : sources) EXPECT_TRUE(s.starts_with("csvBR") && s.ends_with("@s.whatsapp.net")) << s;
  }
}

// The existing phone counts as a duplicate and is left as it was, with its name kept and no tags
// added, while only the new row gets both tags.
TEST_F(Book, TagsGoToNewContactsOnly) {
  int64_t vip = AddTag("vip"), feira = AddTag("feira");
  int64_t existing = Add("11977770001", "Antigo");
  auto r = Svc().ImportCSV("phone,name\n11977770001,Novo nome\n11977770002,Novo", {vip, feira});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Imported, 1);
  EXPECT_EQ(r->Duplicates, 1);
  auto old = Svc().GetContact(existing);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Name, "Antigo");
  EXPECT_TRUE(old->Tags.empty());
  auto tagged = Svc().GetContacts("11977770002", {}, "", "", "", "", 1, 50);
  ASSERT_TRUE(tagged);
  ASSERT_EQ(tagged->Contacts.size(), 1u);
  EXPECT_EQ(tagged->Contacts[0].Tags.size(), 2u);

  // A second run of the same file imports nothing.
  auto again = Svc().ImportCSV("phone,name\n11977770001,Novo nome\n11977770002,Novo", {vip});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Imported, 0);
  EXPECT_EQ(again->Duplicates, 2);
}

// Export used to write values unquoted, so a comma or line break inside one broke the file.
TEST(ImportCSV, ExportThenImportGivesTheSameContacts) {
  // Two separate books, so the import runs into an empty table while the first book is still
  // available for comparison.
  testutil::TempDir a, b;
  OpenBook from(a.Path());
  struct C {
    std::string phone, name, email, company, city, state;
  };
  // Values without surrounding white space: the import trims every field.
  const std::vector<C> contacts = {
      {"11900000001", "Silva, Ana", "ana@x.com", "ACME, Ltda", "São Paulo", "SP"},
      {"11900000002", "Ana \"Aninha\"", "", "\"Aspas\"", "", ""},
      {"11900000003", "Rua A\nApto 2", "x\r\ny@z", "", "Recife", "PE"},
      {"11900000004", "", "", "", "", ""},
      {"11900000005", "phone,name", "\"", ",", "a\nb", "'"},
  };
  // The fifth argument is left empty; the export header shows no column for it, so it stays out of
  // the compared columns.
  for (const auto& c : contacts)
    ASSERT_TRUE(from.svc->CreateContact(c.phone, c.name, c.email, c.company, "", c.city, c.state, "", "", true, {}));
  auto text = from.svc->ExportCSV();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_TRUE(text->starts_with("phone,name,email,company,city,state,country\n")) << *text;
  // Values with a comma are quoted, and the country column is filled with BR even though it was
  // not given.
  EXPECT_NE(text->find("11900000001,\"Silva, Ana\",ana@x.com,\"ACME, Ltda\",São Paulo,SP,BR\n"), std::string::npos)
      << *text;

  OpenBook to(b.Path());
  auto r = to.svc->ImportCSV(*text, {});
  ASSERT_TRUE(r) << r.error().Message();
  // All five rows import, including values with doubled quotes, CR LF, a bare comma and a name
  // equal to the header text.
  EXPECT_EQ(ToJson(*r).dump(), ToJson(ImportResult{5, 5, 0, 0, {}}).dump());
  const char* sql = "SELECT phone || '|' || name || '|' || email || '|' || company || '|' || city || '|' || state "
                    "FROM contacts ORDER BY phone";
  // Ordered by phone so that the two books are compared without relying on their ids.
  EXPECT_EQ(to.Column(sql), from.Column(sql));
  // Exported again, the book gives the same text.
  EXPECT_EQ(*to.svc->ExportCSV(), *text);

  testutil::TempDir e;
  OpenBook empty(e.Path());
  // A book with no contacts still exports the header line.
  EXPECT_EQ(*empty.svc->ExportCSV(), "phone,name,email,company,city,state,country\n");
}

// Builds n rows with distinct 11-digit phones: "119" followed by 10000000 + first + i. With first
// 0, row 0 gets 11910000000. A later call passes a larger first so that its phones do not repeat
// earlier ones.
std::string ManyRows(int n, int first = 0) {
  std::string text = "phone,name\n";
  for (int i = 0; i < n; ++i) text += "119" + std::to_string(10000000 + first + i) + ",Cliente " + std::to_string(i) + "\n";
  return text;
}

TEST(ImportCSV, ReportsProgressPerChunk) {
  testutil::TempDir tmp;
  OpenBook book(tmp.Path());
  std::vector<std::string> events;
  book.svc->SetEmitter([&](const std::string& name, const base::Json& p) { events.push_back(name + " " + p.dump()); });
  // One chunk: no progress.
  ASSERT_TRUE(book.svc->ImportCSV(ManyRows(kImportChunkRows), {}));
  EXPECT_TRUE(events.empty());
  // With 2 × chunk + 7 rows there are three events: after the first chunk, after the second, and
  // after the short final chunk with done equal to total.
  const int total = 2 * kImportChunkRows + 7;
  auto r = book.svc->ImportCSV(ManyRows(total, kImportChunkRows), {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Imported, total);
  EXPECT_EQ(events, (std::vector<std::string>{
                        fmt::format("contacts:import-progress {{\"done\":{},\"total\":{}}}", kImportChunkRows, total),
                        fmt::format("contacts:import-progress {{\"done\":{},\"total\":{}}}", 2 * kImportChunkRows, total),
                        fmt::format("contacts:import-progress {{\"done\":{},\"total\":{}}}", total, total)}));
}

// A stopping instance cancels its context: the import ends at the next chunk, keeping the chunks
// it committed.
TEST(ImportCSV, EndsAtTheNextChunkWhenCancelled) {
  testutil::TempDir tmp;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  OpenBook book(tmp.Path(), ctx);
  // The first progress event comes after the first chunk has committed. Cancelling there makes the
  // import stop before the next chunk.
  book.svc->SetEmitter([cancel = cancel](const std::string&, const base::Json&) { cancel(); });
  auto r = book.svc->ImportCSV(ManyRows(3 * kImportChunkRows), {});
  // The error reports one chunk processed out of three chunks' worth of rows.
  EXPECT_EQ(Err(r), fmt::format("importação interrompida: a instância está parando ({} de {} linhas processadas)",
                                kImportChunkRows, 3 * kImportChunkRows));
  // The chunk committed before the cancel stays in the table.
  EXPECT_EQ(book.Count("SELECT COUNT(*) FROM contacts"), kImportChunkRows);
}

// Detach waits for a call in flight: the import's last progress event, sent inside the call,
// always comes before Detach returns.
TEST(ImportCSV, DetachWaitsForTheImportInFlight) {
  testutil::TempDir tmp;
  OpenBook book(tmp.Path());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::vector<std::string> order;
  const int total = 2 * kImportChunkRows;
  // With total = 2 × chunk, the first event (done = chunk) blocks the import inside the service
  // call until release. The second event (done = total) only records its place in order.
  book.svc->SetEmitter([&](const std::string&, const base::Json& p) {
    std::unique_lock lk(mu);
    if (p["done"] == total) {
      order.push_back("last progress");
      return;
    }
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  // The result starts as an error, so an import thread that never assigns it fails the ASSERT
  // below.
  base::Result<ImportResult> result = base::Error("not run");
  std::thread importer([&] { result = book.svc->ImportCSV(ManyRows(total), {}); });
  {
    std::unique_lock lk(mu);
    // The wait is bounded so that an import that never sends its first event fails the test
    // instead of hanging.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return entered; }));
  }
  // Detach runs on its own thread because it is expected to block until the import call returns;
  // "detached" is recorded only after it returns.
  std::thread detacher([&] {
    book.svc->Detach();
    std::lock_guard lk(mu);
    order.push_back("detached");
  });
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  importer.join();
  detacher.join();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Imported, total);
  // The last progress event is sent inside the import call, so it must come before Detach returns.
  EXPECT_EQ(order, (std::vector<std::string>{"last progress", "detached"}));
  // After Detach every call reports the database as closed.
  EXPECT_EQ(Err(book.svc->GetTags()), "banco de contatos não está aberto");
}

// The import used to run without a transaction: a crash between a contact's insert and its tag
// links left it untagged for good (a re-import counts it as a duplicate). The process here dies in
// the middle of the second row's tag links.
TEST(ImportCSVDeathTest, ACrashLeavesNoContactWithoutItsTags) {
  // The fast style forks the child straight from this point instead of re-running the test binary.
  GTEST_FLAG_SET(death_test_style, "fast");
  testutil::TempDir tmp;
  int64_t t1 = 0, t2 = 0;
  {
    OpenBook book(tmp.Path());
    t1 = book.svc->CreateTag("a", "")->ID;
    t2 = book.svc->CreateTag("b", "")->ID;
  }
  const std::string csv = "phone,name\n11988880001,Ana\n11988880002,Bia\n11988880003,Caio";
  // The child opens a transaction only to reach the raw connection, registers crash_now on it and
  // rolls back. The temporary trigger then fires once contact_tags holds 3 links: the first row
  // adds 2, so the second row's first link makes 3 and the process exits with code 3. Codes 1 and
  // 2 mark failures in the setup.
  EXPECT_EXIT(
      {
        OpenBook book(tmp.Path());
        auto tx = book.db->Begin();
        if (!tx) _exit(1);
        sqlite3_create_function(
            tx->C().Raw(), "crash_now", 0, SQLITE_UTF8, nullptr,
            [](sqlite3_context*, int, sqlite3_value**) { _exit(3); }, nullptr, nullptr);
        (void)tx->Rollback();
        if (!book.db->ExecScript("CREATE TEMP TRIGGER crash AFTER INSERT ON contact_tags "
                                 "WHEN (SELECT COUNT(*) FROM contact_tags) = 3 BEGIN SELECT crash_now(); END"))
          _exit(2);
        (void)book.svc->ImportCSV(csv, {t1, t2});
        _exit(0);
      },
      ::testing::ExitedWithCode(3), "");
  OpenBook book(tmp.Path());
  // After the crash every stored contact has exactly its 2 tag links, so the second row was not
  // left behind untagged.
  EXPECT_EQ(book.Count("SELECT COUNT(*) FROM contacts c WHERE (SELECT COUNT(*) FROM contact_tags ct "
                       "WHERE ct.contact_id = c.id) <> 2"),
            0);
  auto r = book.svc->ImportCSV(csv, {t1, t2});
  ASSERT_TRUE(r) << r.error().Message();
  // A re-import accounts for all three rows as imported or duplicate, and 3 contacts × 2 tags
  // gives 6 links.
  EXPECT_EQ(r->Imported + r->Duplicates, 3);
  EXPECT_EQ(book.Count("SELECT COUNT(*) FROM contact_tags"), 6);
}

}  // namespace
}  // namespace vyn::contacts
