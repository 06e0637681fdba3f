#pragma once
// CSV text (RFC 4180) without any database: a reader that never fails and a writer that quotes
// only where a field needs it.
#include <string>
#include <string_view>
#include <vector>

namespace vyn::contacts {

// One record and the line of the text it starts on (1-based).
struct CsvRecord {
  int Line = 0;
  std::vector<std::string> Fields;
};

// Reads records separated by LF or CRLF and fields separated by commas. A field that starts with
// a double quote runs to the matching closing quote: it may hold commas, CR and LF, and "" stands
// for one quote. The reader is lenient where spreadsheets are sloppy: text after a closing quote is
// kept, a quote inside an unquoted field is a plain character, and an unterminated quoted field
// ends with the text. An empty line is a record of one empty field. A lone CR is data.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}
  // Fills rec with the next record; false at the end of the text.
  bool Next(CsvRecord& rec);

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  bool done_ = false;
};

// Every record of text.
std::vector<CsvRecord> ReadCsv(std::string_view text);

// Appends field, quoted (quotes doubled) when it holds a comma, a quote, CR or LF.
void AppendCsvField(std::string& out, std::string_view field);
// Appends the fields separated by commas, then LF.
void AppendCsvRecord(std::string& out, const std::vector<std::string_view>& fields);

}  // namespace vyn::contacts
