/*
 * Provides the JSON conversions for the CRM records, each delegating to the field table declared
 * with its type, plus the tagging and lookup of media upload errors and the check of CRM media
 * proxy paths. Media upload errors carry a kind and a category so that IsRetryableMediaUpload can
 * find the deciding one anywhere in a chain of wrapped errors.
 */
#include "crm/types.hpp"

namespace vyn::crm {

// Each pair reads and writes through the record's JsonFields table, so keys and omit-empty rules
// are set in one place.
void to_json(base::Json& j, const QueueCounts& c) { base::WriteFields(j, c); }
void from_json(const base::Json& j, QueueCounts& c) { base::ReadFields(j, c); }
void to_json(base::Json& j, const SyncMessage& m) { base::WriteFields(j, m); }
void from_json(const base::Json& j, SyncMessage& m) { base::ReadFields(j, m); }
void to_json(base::Json& j, const MessageSyncBatch& b) { base::WriteFields(j, b); }
void from_json(const base::Json& j, MessageSyncBatch& b) { base::ReadFields(j, b); }
void to_json(base::Json& j, const MediaUploadRequest& r) { base::WriteFields(j, r); }
void from_json(const base::Json& j, MediaUploadRequest& r) { base::ReadFields(j, r); }
void to_json(base::Json& j, const MediaUploadCompleteRequest& r) { base::WriteFields(j, r); }
void from_json(const base::Json& j, MediaUploadCompleteRequest& r) { base::ReadFields(j, r); }

base::Error MediaUploadError(std::string_view code, bool retryable, std::optional<base::Error> cause) {
  std::string msg = "media upload failed: " + std::string(code);
  base::Error e = cause ? base::Wrap(msg, std::move(*cause)) : base::Error(msg);
  // The wrapper's text is the code alone, like the error it stands for; the cause stays reachable.
  e.WithKind(std::string(kMediaUploadKind)).WithCategory(std::string(code), retryable);
  return e;
}

bool IsRetryableMediaUpload(const base::Error& err) {
  // The first error in the cause chain with the media upload kind and a category decides, so an
  // outer tag overrides an inner one; a chain without such an error is not retryable.
  for (const base::Error* e = &err; e; e = e->Cause())
    if (e->Kind() == kMediaUploadKind && !e->Category().empty()) return e->Retryable();
  return false;
}

namespace {
// ASCII letters, digits, underscore and hyphen only, independent of locale.
bool SegmentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
}  // namespace

bool ValidMediaProxyURL(std::string_view s) {
  constexpr std::string_view kPrefix = "/api/wa-media/vyn-desktop/downloads/";
  if (!s.starts_with(kPrefix)) return false;  // also rules out a scheme and a host ("//")
  std::string_view rest = s.substr(kPrefix.size());
  // Dot-separated non-empty segments; "?", "#", "/", "%" and everything else are refused.
  if (rest.empty()) return false;
  // Starts true so a leading dot is refused, and the final check refuses a trailing dot: "a.b"
  // passes, while ".a", "a..b" and "a." fail at the first, second and last dot.
  bool segmentEmpty = true;
  for (char c : rest) {
    if (c == '.') {
      if (segmentEmpty) return false;
      segmentEmpty = true;
    } else if (SegmentChar(c)) {
      segmentEmpty = false;
    } else {
      return false;
    }
  }
  return !segmentEmpty;
}

}  // namespace vyn::crm
