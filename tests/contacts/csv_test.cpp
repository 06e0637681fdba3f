/*
 * Checks the CSV reader and writer, phone normalisation and the JSON form of the contact records,
 * each through a table of cases. Each reader case gives the text, the fields of every record and
 * the line each record starts on, so quoting and line counting are checked together. Each writer
 * case also reads the written field back through ReadCsv, so writing and reading must agree. The
 * JSON test compares dumped text, which fixes both the key order and which empty or zero fields
 * are left out.
 */
#include "contacts/csv.hpp"

#include <gtest/gtest.h>

#include "contacts/phone.hpp"
#include "contacts/types.hpp"

namespace vyn::contacts {
namespace {

using Fields = std::vector<std::string>;

// One reader case: records and lines are compared as whole vectors, so each needs one entry for
// every record the reader yields.
struct ReadCase {
  const char* name;
  std::string text;
  std::vector<Fields> records;
  std::vector<int> lines;  // the line each record starts on
};

TEST(CsvReader, ReadsRecordsAsSpreadsheetsWriteThem) {
  const std::vector<ReadCase> cases = {
      {"plain", "a,b,c\n1,2,3", {{"a", "b", "c"}, {"1", "2", "3"}}, {1, 2}},
      {"crlf", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}, {1, 2}},
      {"quoted comma", "\"Silva, Ana\",x", {{"Silva, Ana", "x"}}, {1}},
      {"doubled quotes", "\"Ana \"\"Aninha\"\"\",\"\"\"\"", {{"Ana \"Aninha\"", "\""}}, {1}},
      {"embedded newline", "\"Rua A\nApto 2\",x\ny,z", {{"Rua A\nApto 2", "x"}, {"y", "z"}}, {1, 3}},
      {"embedded crlf", "\"a\r\nb\"\r\nc", {{"a\r\nb"}, {"c"}}, {1, 3}},
      {"empty line is one empty field", "a\n\nb", {{"a"}, {""}, {"b"}}, {1, 2, 3}},
      {"empty fields", ",,", {{"", "", ""}}, {1}},
      {"empty quoted field", "\"\",x", {{"", "x"}}, {1}},
      {"quote inside an unquoted field is data", "O\"Brien,x", {{"O\"Brien", "x"}}, {1}},
      {"text after a closing quote is kept", "\"a\"b,c", {{"ab", "c"}}, {1}},
      {"unterminated quote runs to the end", "\"a,b\nc", {{"a,b\nc"}}, {1}},
      {"lone CR is data", "a\rb,c", {{"a\rb", "c"}}, {1}},
      {"space before a quote leaves the field unquoted", " \"a,b\"", {{" \"a", "b\""}}, {1}},
      {"semicolons are not separators", "phone;name\n1;2", {{"phone;name"}, {"1;2"}}, {1, 2}},
      {"empty text is one empty record", "", {{""}}, {1}},
      {"a final line break starts no record", "a\n", {{"a"}}, {1}},
  };
  for (const auto& c : cases) {
    // All cases share one TEST, so the trace puts the case name on every failure inside the loop.
    SCOPED_TRACE(c.name);
    auto recs = ReadCsv(c.text);
    std::vector<Fields> got;
    std::vector<int> lines;
    for (auto& r : recs) {
      got.push_back(r.Fields);
      lines.push_back(r.Line);
    }
    EXPECT_EQ(got, c.records);
    EXPECT_EQ(lines, c.lines);
  }
}

// In these cases only a comma, a double quote, CR or LF makes the writer quote a field. A leading
// space and non-ASCII letters stay bare, and inner quotes are doubled.
TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ana", "Ana"},
      {"", ""},
      {"São Paulo", "São Paulo"},
      {"Silva, Ana", "\"Silva, Ana\""},
      {"Ana \"Aninha\"", "\"Ana \"\"Aninha\"\"\""},
      {"Rua A\nApto 2", "\"Rua A\nApto 2\""},
      {"a\rb", "\"a\rb\""},
      {" lead", " lead"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendCsvField(out, in);
    EXPECT_EQ(out, want) << in;
    // What the writer produced reads back as the value.
    std::string line;
    // The trailing "z" checks that a quoted value ends where the writer's separator says. It also
    // checks that an empty value still reads back as two fields rather than one.
    AppendCsvRecord(line, {in, "z"});
    auto recs = ReadCsv(line);
    // ASSERT stops before recs[0] is read when a line break inside the value was not quoted and
    // split the record.
    ASSERT_EQ(recs.size(), 1u) << in;
    EXPECT_EQ(recs[0].Fields, (Fields{in, "z"}));
  }
}

// The cases pin the length bounds: 6 digits are refused, 7 and 15 are kept and 16 are refused.
// Separators and a leading plus are dropped before counting, so "+55 11 98888-7777" keeps its 13
// digits.
TEST(NormalizePhone, KeepsSevenToFifteenDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(11) 98888-7777", "11988887777"},
      {"+55 11 98888-7777", "5511988887777"},
      {"1234567", "1234567"},
      {"123456", ""},
      {"123456789012345", "123456789012345"},
      {"1234567890123456", ""},
      {"12345678901234567890", ""},
      {"", ""},
      {"sem número", ""},
      {"１２３４５６７", ""},  // only ASCII digits count
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizePhone(in), want) << in;
}

TEST(Records, JsonLeavesOutWhatIsEmpty) {
  ManagedContact c;
  c.ID = 7;
  c.Phone = "5511988887777";
  c.Name = "";
  c.Country = "BR";
  c.Source = "csv";
  c.IsValidPhone = true;
  c.OptInWhatsApp = true;
  c.CreatedAt = c.UpdatedAt = "2024-05-01T12:00:00Z";
  // Name is empty but still written, as are all three opt-in flags and both stamps. jid,
  // is_valid_email and the rfm keys do not appear while they are unset.
  EXPECT_EQ(ToJson(c).dump(),
            R"({"id":7,"phone":"5511988887777","name":"","country":"BR","source":"csv","is_valid_phone":true,)"
            R"("opt_in_whatsapp":true,"opt_in_email":false,"opt_in_sms":false,"created_at":"2024-05-01T12:00:00Z",)"
            R"("updated_at":"2024-05-01T12:00:00Z"})");
  c.JID = "5511988887777@s.whatsapp.net";
  c.IsValidEmail = true;
  c.RFMEngagement = 3;
  // The expected tag JSON has only id, name and color, so the zero and empty trailing fields of
  // Tag are left out.
  c.Tags = {Tag{1, "vip", "#fff", 0, ""}};
  auto j = ToJson(c);
  EXPECT_EQ(j["jid"], c.JID);
  EXPECT_EQ(j["is_valid_email"], true);
  EXPECT_EQ(j["rfm_engagement"], 3);
  // Only engagement was set, so each rfm key is written on its own and not as a group.
  EXPECT_FALSE(j.contains("rfm_recency"));
  EXPECT_EQ(j["tags"].dump(), R"([{"id":1,"name":"vip","color":"#fff"}])");

  // An empty error list is written as null. A non-empty one becomes an array of row, phone and
  // reason objects.
  EXPECT_EQ(ToJson(ImportResult{3, 3, 0, 0, {}}).dump(),
            R"({"total_rows":3,"imported":3,"duplicates":0,"errors":0,"error_details":null})");
  EXPECT_EQ(ToJson(ImportResult{1, 0, 0, 1, {{2, "", "telefone inválido"}}}).dump(),
            R"({"total_rows":1,"imported":0,"duplicates":0,"errors":1,)"
            R"("error_details":[{"row":2,"phone":"","reason":"telefone inválido"}]})");
  // The empty description and filters and the zero count are left out of the list's JSON.
  EXPECT_EQ(ToJson(ContactList{4, "Clientes", "", "static", "", 0, "a", "b"}).dump(),
            R"({"id":4,"name":"Clientes","type":"static","created_at":"a","updated_at":"b"})");
  EXPECT_EQ(ToJson(Interaction{1, 2, "whatsapp", "outbound", "message", "", "", "t"}).dump(),
            R"({"id":1,"contact_id":2,"channel":"whatsapp","direction":"outbound","type":"message","created_at":"t"})");
  EXPECT_EQ(ToJson(PaginatedContacts{{}, 0, 1, 50, false}).dump(),
            R"({"contacts":[],"total":0,"page":1,"limit":50,"has_more":false})");
}

}  // namespace
}  // namespace vyn::contacts
