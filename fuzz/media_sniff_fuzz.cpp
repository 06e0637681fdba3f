// Downloaded media headers come from other people's phones: sniffing them must not crash, must
// look at no more than the first 512 bytes, and must give a type the checks understand.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/download.hpp"
#include "media/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyn::media;
  std::string s(reinterpret_cast<const char*>(data), size);
  std::string type = SniffContentType(s);
  if (type.empty() || type.find('/') == std::string::npos || type.find(';') != std::string::npos) __builtin_trap();
  if (SniffContentType(s.substr(0, kSniffLen)) != type) __builtin_trap();
  if (size >= kSniffLen && SniffContentType(s + "\x00 trailing <html>") != type) __builtin_trap();

  // The header against each kind and a declared type taken from the input's first line.
  std::string declared = s.substr(0, s.find('\n'));
  for (const char* kind : {"image", "video", "audio"}) {
    for (const std::string& mime : {declared, type}) {
      auto r = ValidateDownloadedMIME(kind, mime, s);
      if (r && CategorizeByMime(*r, "") != kind) __builtin_trap();
      if (!r && !r.error().Is(kErrMIMEMismatch) && !r.error().Is(kErrExceedsAllowedSize)) __builtin_trap();
    }
  }
  return 0;
}
