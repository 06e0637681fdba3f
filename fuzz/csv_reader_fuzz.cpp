// CSV text comes from users' spreadsheets: reading never crashes, and what the writer makes of
// the records reads back as the same records.
#include <cstddef>
#include <cstdint>
#include <string>

#include "contacts/csv.hpp"
#include "contacts/phone.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyn::contacts;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto records = ReadCsv(text);
  if (records.empty()) __builtin_trap();
  std::string written;
  int line = 0;
  for (const auto& r : records) {
    // Every record has a field and starts on a line after the one before.
    if (r.Fields.empty() || r.Line <= line) __builtin_trap();
    line = r.Line;
    std::vector<std::string_view> fields(r.Fields.begin(), r.Fields.end());
    AppendCsvRecord(written, fields);
    for (const auto& f : r.Fields) {
      std::string p = NormalizePhone(f);
      if (!p.empty() && (p.size() < 7 || p.size() > 15 || p.find_first_not_of("0123456789") != std::string::npos))
        __builtin_trap();
    }
  }
  auto again = ReadCsv(written);
  if (again.size() != records.size()) __builtin_trap();
  for (size_t i = 0; i < records.size(); ++i)
    if (again[i].Fields != records[i].Fields) __builtin_trap();
  return 0;
}
