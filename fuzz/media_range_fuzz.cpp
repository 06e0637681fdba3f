// Range and conditional headers come from any page or browser: none may crash, and every answer
// must stay inside the file and agree with what the parser decided.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "media/range.hpp"

// Input layout: eight bytes of raw number, one flag byte, then newline-separated header values;
// inputs under nine bytes are skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyn::media;
  if (size < 9) return 0;
  uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  const uint8_t flags = data[8];
  // Sizes of every magnitude, small ones most often.
  const int64_t fileSize = (flags & 1) ? static_cast<int64_t>(raw >> 1) : static_cast<int64_t>(raw % 4096);
  std::string_view rest(reinterpret_cast<const char*>(data + 9), size - 9);

  std::vector<std::string> f;
  // Always yields exactly seven strings, the ones past the end of the input empty; f[6] is used
  // only in the date and ETag loop.
  while (f.size() < 7) {
    size_t nl = rest.find('\n');
    f.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(nl + 1);
    }
  }

  ContentInfo info;
  info.size = fileSize;
  // Flag bits 2 and 4 choose whether the file has a Last-Modified time and an ETag.
  if (flags & 2) info.modified = HttpSeconds(std::chrono::seconds(static_cast<int64_t>(raw % 4102444800)));
  if (flags & 4) info.etag = "\"" + std::to_string(raw) + "\"";
  ConditionalRequest req;
  req.method = (flags & 8) ? "HEAD" : "GET";
  req.range = f[0];
  req.if_range = f[1];
  req.if_match = f[2];
  req.if_none_match = f[3];
  req.if_modified_since = f[4];
  req.if_unmodified_since = f[5];

  RangeResult r = ParseRange(f[0], fileSize);
  // Written as start > fileSize - length so the bound start + length <= fileSize is checked
  // without overflow.
  if (r.ask == RangeAsk::kPart &&
      (r.range.start < 0 || r.range.length < 1 || r.range.start > fileSize - r.range.length))
    __builtin_trap();

  ServeDecision d = DecideServe(req, info);
  // 206 and 416 may only answer a GET, and must agree with what ParseRange decided on the same
  // Range value.
  switch (d.status) {
    case 200:
      if (d.window.start != 0 || d.window.length != fileSize) __builtin_trap();
      break;
    case 206:
      if (req.method != "GET" || r.ask != RangeAsk::kPart || d.window != r.range) __builtin_trap();
      break;
    case 416:
      if (req.method != "GET" || r.ask != RangeAsk::kUnsatisfiable) __builtin_trap();
      break;
    case 304:
    case 412:
      break;
    default:
      __builtin_trap();
  }

  for (const auto& s : f) {
    if (auto t = ParseHTTPDate(s)) {
      if (ParseHTTPDate(FormatHTTPDate(*t)) != t) __builtin_trap();
    }
    // Any list that matches with the flag false must also match with it true.
    if (ETagListMatches(s, info.etag, false) && !ETagListMatches(s, info.etag, true)) __builtin_trap();
  }
  return 0;
}
