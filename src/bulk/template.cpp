#include "bulk/template.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace vyn::bulk {
namespace {

bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The placeholder starting at i ("{{" at i), as the name's length; 0 when there is none.
size_t PlaceholderAt(std::string_view s, size_t i) {
  if (s.compare(i, 2, "{{") != 0) return 0;
  size_t j = i + 2;
  while (j < s.size() && IsWord(s[j])) ++j;
  if (j == i + 2 || s.compare(j, 2, "}}") != 0) return 0;
  return j - (i + 2);
}

}  // namespace

std::string RenderTemplate(std::string_view tmpl, const Fields& fields) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t brace = tmpl.find("{{", i);
    if (brace == std::string_view::npos) break;
    out.append(tmpl, i, brace - i);
    size_t n = PlaceholderAt(tmpl, brace);
    if (n == 0) {
      // Not a placeholder here; one may still start at the next brace ("{{{nome}}").
      out += '{';
      i = brace + 1;
      continue;
    }
    std::string name(tmpl.substr(brace + 2, n));
    if (auto it = fields.find(name); it != fields.end()) {
      out += it->second;
    } else {
      out.append(tmpl, brace, n + 4);
    }
    i = brace + n + 4;
  }
  if (i < tmpl.size()) out.append(tmpl, i);
  return out;
}

bool HasPlaceholders(std::string_view tmpl) {
  for (size_t i = tmpl.find("{{"); i != std::string_view::npos; i = tmpl.find("{{", i + 1)) {
    if (PlaceholderAt(tmpl, i) > 0) return true;
  }
  return false;
}

Fields WithAliases(Fields fields) {
  static constexpr std::pair<const char*, const char*> kPairs[] = {{"name", "nome"}, {"company", "empresa"}};
  for (auto [en, pt] : kPairs) {
    auto e = fields.find(en);
    auto p = fields.find(pt);
    if (e != fields.end() && p == fields.end()) {
      fields.emplace(pt, e->second);
    } else if (p != fields.end() && e == fields.end()) {
      fields.emplace(en, p->second);
    }
  }
  return fields;
}

std::string InferMediaType(std::string_view mime) {
  std::string m = base::ToLowerASCII(mime);
  if (m.starts_with("image/")) return "image";
  if (m.starts_with("video/")) return "video";
  if (m.starts_with("audio/")) return "audio";
  return "document";
}

std::string AddFingerprint(std::string_view text, const UniformFn& uniform) {
  std::string out(text);
  int64_t n = 3 + std::clamp<int64_t>(uniform(3), 0, 3);
  for (int64_t k = 0; k < n; ++k) out += kFingerprintChars[std::clamp<int64_t>(uniform(3), 0, 3)];
  return out;
}

}  // namespace vyn::bulk
