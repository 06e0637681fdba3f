// ImportCSV and ExportCSV of the contact book.
#include <sqlite3.h>

#include <unordered_map>

#include "base/strings.hpp"
#include "contacts/csv.hpp"
#include "contacts/phone.hpp"
#include "contacts/service.hpp"
#include "contacts/service_internal.hpp"

namespace vyn::contacts {

using namespace internal;

namespace {

constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";
constexpr const char* kTooShort = "CSV deve ter pelo menos 2 linhas (cabeçalho + dados)";
constexpr const char* kNoPhoneColumn = "coluna 'phone' ou 'telefone' não encontrada no CSV";
constexpr const char* kMissingPhone = "coluna phone faltando";
constexpr const char* kBadPhone = "telefone inválido";
constexpr const char* kExportHeader = "phone,name,email,company,city,state,country\n";

using Header = std::unordered_map<std::string, size_t>;

// Where a field is read from: the header's columns of its aliases, in order of preference.
using Columns = std::vector<size_t>;

Columns ColumnsOf(const Header& header, std::initializer_list<const char*> aliases) {
  Columns cols;
  for (const char* alias : aliases)
    if (auto it = header.find(alias); it != header.end()) cols.push_back(it->second);
  return cols;
}

// The trimmed field of the first alias the header has and this row reaches; "" when none.
std::string CsvCol(const std::vector<std::string>& fields, const Columns& cols) {
  for (size_t c : cols)
    if (c < fields.size()) return base::TrimSpace(fields[c]);
  return {};
}

enum class Outcome { Imported, Duplicate, Error };

struct RowResult {
  Outcome outcome = Outcome::Error;
  ImportError detail;
};

// The text as the import reads it: without a byte-order mark (spreadsheets write one, and it
// would hide the first header) and without surrounding white space.
std::string Cleaned(std::string_view text) {
  if (text.starts_with(kUTF8BOM)) text.remove_prefix(kUTF8BOM.size());
  return base::TrimSpace(text);
}

}  // namespace

base::Result<ImportResult> Service::ImportCSV(const std::string& text, const std::vector<int64_t>& tagIDs) {
  auto s = Open();
  if (!s) return s.error();
  std::vector<CsvRecord> records = ReadCsv(Cleaned(text));
  if (records.size() < 2) return base::Error(kTooShort);

  Header header;
  for (size_t i = 0; i < records[0].Fields.size(); ++i)
    header[base::ToLowerUnicode(base::TrimSpace(records[0].Fields[i]))] = i;  // the last of a repeated name counts
  auto phoneCol = header.find("phone");
  if (phoneCol == header.end()) phoneCol = header.find("telefone");
  if (phoneCol == header.end()) return base::Error(kNoPhoneColumn);
  const size_t phoneIdx = phoneCol->second;
  const Columns nameCols = ColumnsOf(header, {"name", "nome"}), emailCols = ColumnsOf(header, {"email", "e-mail"}),
                companyCols = ColumnsOf(header, {"company", "empresa"}), cityCols = ColumnsOf(header, {"city", "cidade"}),
                stateCols = ColumnsOf(header, {"state", "estado"});

  ImportResult result;
  result.TotalRows = static_cast<int>(records.size() - 1);
  const std::string now = NowText();
  const bool reportProgress = result.TotalRows > kImportChunkRows;
  auto add = [&](const RowResult& r) {
    switch (r.outcome) {
      case Outcome::Imported: ++result.Imported; break;
      case Outcome::Duplicate: ++result.Duplicates; break;
      case Outcome::Error:
        ++result.Errors;
        result.ErrorDetails.push_back(r.detail);
        break;
    }
  };

  size_t next = 1;
  while (next < records.size()) {
    // A stopping instance waits for at most the chunk in progress.
    if (s->ctx.Done()) {
      return base::Errorf("importação interrompida: a instância está parando ({} de {} linhas processadas)",
                          next - 1, result.TotalRows);
    }
    const size_t end = std::min(records.size(), next + static_cast<size_t>(kImportChunkRows));
    std::vector<RowResult> chunk;
    chunk.reserve(end - next);
    auto tx = s->db->Begin();
    if (!tx) {
      return base::Wrap(fmt::format("importação interrompida após {} de {} linhas", next - 1, result.TotalRows),
                        std::move(tx).error());
    }
    bool txLost = false;
    std::string lostReason;
    for (size_t k = next; k < end; ++k) {
      const CsvRecord& rec = records[k];
      RowResult rr;
      rr.detail.Row = rec.Line;
      if (phoneIdx >= rec.Fields.size()) {
        rr.detail.Reason = kMissingPhone;
        chunk.push_back(std::move(rr));
        continue;
      }
      std::string phone = NormalizePhone(base::TrimSpace(rec.Fields[phoneIdx]));
      if (phone.empty()) {
        rr.detail.Reason = kBadPhone;
        chunk.push_back(std::move(rr));
        continue;
      }
      rr.detail.Phone = phone;
      // A savepoint per row: the contact and its tag links are one unit inside the chunk.
      (void)tx->Exec("SAVEPOINT csv_row");
      auto ins = tx->Exec(
          "INSERT INTO contacts (phone, jid, name, email, company, city, state, country, source, is_valid_phone, "
          "opt_in_whatsapp, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'BR', 'csv', 1, 1, ?, ?) "
          "ON CONFLICT(phone) DO NOTHING",
          {phone, JIDForPhone(phone), CsvCol(rec.Fields, nameCols), CsvCol(rec.Fields, emailCols),
           CsvCol(rec.Fields, companyCols), CsvCol(rec.Fields, cityCols), CsvCol(rec.Fields, stateCols), now, now});
      if (!ins) {
        // Some failures (disk full, I/O) end the whole transaction, not only the statement.
        if (sqlite3_get_autocommit(tx->C().Raw())) {
          txLost = true;
          lostReason = ins.error().Message();
          break;
        }
        (void)tx->Exec("ROLLBACK TO csv_row");
        (void)tx->Exec("RELEASE csv_row");
        rr.detail.Reason = ins.error().Message();
        chunk.push_back(std::move(rr));
        continue;
      }
      if (*ins == 1) {
        int64_t id = tx->C().LastInsertRowID();
        // A tag that no longer exists is skipped, as for a contact created by hand.
        for (int64_t tag : tagIDs)
          (void)tx->Exec("INSERT OR IGNORE INTO contact_tags (contact_id, tag_id) VALUES (?, ?)", {id, tag});
        rr.outcome = Outcome::Imported;
      } else {
        rr.outcome = Outcome::Duplicate;  // the existing contact stays as it is and gets no tags
      }
      (void)tx->Exec("RELEASE csv_row");
      chunk.push_back(std::move(rr));
    }
    if (!txLost) {
      if (auto st = tx->Commit(); !st) {
        txLost = true;
        lostReason = st.error().Message();
      }
    } else {
      (void)tx->Rollback();
    }
    if (txLost) {
      // Nothing of this chunk was kept: every row of it is an error, with the reason.
      chunk.resize(end - next);
      for (size_t k = next; k < end; ++k) {
        RowResult& rr = chunk[k - next];
        if (rr.outcome == Outcome::Error && !rr.detail.Reason.empty()) continue;
        rr.outcome = Outcome::Error;
        rr.detail.Row = records[k].Line;
        rr.detail.Reason = lostReason;
      }
    }
    for (const auto& rr : chunk) add(rr);
    next = end;
    if (reportProgress) Emit(kImportProgressEvent, base::Json{{"done", next - 1}, {"total", result.TotalRows}});
  }
  return result;
}

base::Result<std::string> Service::ExportCSV() {
  auto s = Open();
  if (!s) return s.error();
  std::string out = kExportHeader;
  auto st = s->db->Query(
      "SELECT phone, name, email, company, city, state, country FROM contacts ORDER BY name, id", {},
      [&](const base::sqlite::Row& r) {
        AppendCsvRecord(out, {r.TextView(0), r.TextView(1), r.TextView(2), r.TextView(3), r.TextView(4),
                              r.TextView(5), r.TextView(6)});
      });
  if (!st) return std::move(st).error();
  return out;
}

}  // namespace vyn::contacts
