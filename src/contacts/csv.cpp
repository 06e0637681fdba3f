#include "contacts/csv.hpp"

namespace vyn::contacts {

bool CsvReader::Next(CsvRecord& rec) {
  if (done_) return false;
  rec.Line = line_;
  rec.Fields.clear();
  std::string field;
  const size_t n = text_.size();
  while (true) {
    field.clear();
    if (pos_ < n && text_[pos_] == '"') {
      ++pos_;
      while (pos_ < n) {
        char c = text_[pos_];
        if (c == '"') {
          if (pos_ + 1 < n && text_[pos_ + 1] == '"') {
            field.push_back('"');
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        if (c == '\n') ++line_;
        field.push_back(c);
        ++pos_;
      }
    }
    // Unquoted text, or what follows a closing quote, up to the field's end.
    while (pos_ < n) {
      char c = text_[pos_];
      if (c == ',' || c == '\n') break;
      if (c == '\r' && pos_ + 1 < n && text_[pos_ + 1] == '\n') break;
      field.push_back(c);
      ++pos_;
    }
    rec.Fields.push_back(field);
    if (pos_ >= n) {
      done_ = true;
      return true;
    }
    char c = text_[pos_];
    if (c == ',') {
      ++pos_;
      continue;
    }
    pos_ += (c == '\r') ? 2 : 1;
    ++line_;
    // A final line break ends the last record; it does not start an empty one.
    if (pos_ >= n) done_ = true;
    return true;
  }
}

std::vector<CsvRecord> ReadCsv(std::string_view text) {
  std::vector<CsvRecord> out;
  CsvReader r(text);
  CsvRecord rec;
  while (r.Next(rec)) out.push_back(std::move(rec));
  return out;
}

void AppendCsvField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendCsvRecord(std::string& out, const std::vector<std::string_view>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    AppendCsvField(out, fields[i]);
  }
  out.push_back('\n');
}

}  // namespace vyn::contacts
