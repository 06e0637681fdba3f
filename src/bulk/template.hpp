#pragma once
// Placeholders of a campaign template, the media kind of a MIME type and the invisible
// fingerprint: pure functions.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vyn::bulk {

using Fields = std::map<std::string, std::string>;

// Replaces every {{name}} (name: one or more ASCII letters, digits or underscores) by the field of
// exactly that name; a placeholder without such a field stays as written. Values go in literally.
std::string RenderTemplate(std::string_view tmpl, const Fields& fields);
// True when the template holds at least one placeholder.
bool HasPlaceholders(std::string_view tmpl);

// The fields with the Portuguese and English names of the same value both present: "name" also
// fills {{nome}}, "company" {{empresa}}, and the reverse. A name already present is kept.
Fields WithAliases(Fields fields);
// RenderTemplate(tmpl, WithAliases(fields)) without copying the fields.
std::string RenderWithAliases(std::string_view tmpl, const Fields& fields);

// "image", "video" or "audio" by the MIME type's prefix (any case), else "document".
std::string InferMediaType(std::string_view mime);

// The four invisible characters of a fingerprint: U+200B, U+200C, U+200D, U+FEFF.
inline constexpr std::string_view kFingerprintChars[] = {"\u200B", "\u200C", "\u200D", "\uFEFF"};

// A uniform whole number from 0 to n inclusive.
using UniformFn = std::function<int64_t(int64_t n)>;
// text followed by 3 to 6 characters, each drawn from kFingerprintChars.
std::string AddFingerprint(std::string_view text, const UniformFn& uniform);

}  // namespace vyn::bulk
