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

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {{"name", "nome"}, {"company", "empresa"}};

// The other name of the same value, or empty.
std::string_view AliasOf(std::string_view name) {
  for (auto [en, pt] : kAliases) {
    if (name == en) return pt;
    if (name == pt) return en;
  }
  return {};
}

template <typename Lookup>
std::string Render(std::string_view tmpl, const Lookup& lookup) {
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
    if (const std::string* v = lookup(tmpl.substr(brace + 2, n))) {
      out += *v;
    } else {
      out.append(tmpl, brace, n + 4);
    }
    i = brace + n + 4;
  }
  if (i < tmpl.size()) out.append(tmpl, i);
  return out;
}

const std::string* Find(const Fields& fields, std::string_view name) {
  auto it = fields.find(std::string(name));
  return it == fields.end() ? nullptr : &it->second;
}

}  // namespace

std::string RenderTemplate(std::string_view tmpl, const Fields& fields) {
  return Render(tmpl, [&](std::string_view name) { return Find(fields, name); });
}

std::string RenderWithAliases(std::string_view tmpl, const Fields& fields) {
  return Render(tmpl, [&](std::string_view name) -> const std::string* {
    if (const std::string* v = Find(fields, name)) return v;
    std::string_view alias = AliasOf(name);
    return alias.empty() ? nullptr : Find(fields, alias);
  });
}

bool HasPlaceholders(std::string_view tmpl) {
  for (size_t i = tmpl.find("{{"); i != std::string_view::npos; i = tmpl.find("{{", i + 1)) {
    if (PlaceholderAt(tmpl, i) > 0) return true;
  }
  return false;
}

Fields WithAliases(Fields fields) {
  for (auto [en, pt] : kAliases) {
    auto e = fields.find(std::string(en));
    auto p = fields.find(std::string(pt));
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
