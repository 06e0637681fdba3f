// The transfer store's records and forward-only state machine: validation, creation, reads, due
// lists, transitions and retries. The steps on the held connection (secure deletion, column
// migrations, the secure erase) are in transfer_erase.cpp; metrics and the retry policy in
// transfer_metrics.cpp and transfer_retry.cpp.
#include "media/transfer_store.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "media/opaque_id.hpp"
#include "media/transfer_store_internal.hpp"

namespace vyn::media {
namespace internal {

using base::Error;
using base::SysTime;

// The kind is both the message and the error's kind, so callers match with Error::Is(kind).
Error Sentinel(std::string_view kind) { return Error(std::string(kind), std::string(kind)); }
// "<sentinel>: <detail>", testable by the sentinel's kind.
Error SentinelF(std::string_view kind, std::string_view detail) {
  return Error(fmt::format("{}: {}", kind, detail), std::string(kind));
}

// These four kinds are the ones the kind column's CHECK constraint accepts.
bool ValidKind(std::string_view k) { return k == kKindImage || k == kKindVideo || k == kKindAudio || k == kKindDocument; }

base::Result<SysTime> ParseTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Wrap("parse media transfer time", std::move(t).error());
  return *t;
}

}  // namespace internal

namespace {

using namespace internal;
using base::Error;
using base::Status;
using base::SysTime;
using base::sqlite::Blob;
using base::sqlite::Held;
using base::sqlite::Params;
using base::sqlite::Row;
using base::sqlite::Value;

// The accepted error categories. NormalizeErrorCategory turns any other non-empty value into
// "unknown" before it is stored.
constexpr std::array<std::string_view, 18> kCategories = {
    "unknown",         "cdn_5xx",         "cdn_timeout",      "unsafe_url",         "storage_5xx",
    "storage_timeout", "mime_mismatch",   "hash_mismatch",    "size_exceeded",      "media_expired",
    "presign_failed",  "publish_failed",  "complete_failed",  "binding_revoked",    "unsupported_kind",
    "unsupported_mime", "invalid_descriptor", "relay_disconnected"};

// The six states are the same as the state column's CHECK list, which ValidTransferState checks
// against.
constexpr std::array<std::string_view, 6> kStates = {kStatePendingDownload, kStateCached,   kStatePendingUpload,
                                                     kStateUploaded,        kStateSynchronized, kStatePermanentFailed};

// An absent time becomes std::nullopt, which is bound as SQL NULL.
std::optional<std::string> FormatTime(const std::optional<SysTime>& t) {
  if (!t) return std::nullopt;
  return base::FormatRFC3339Nano(*t);
}

// The 24 columns of a Transfer, in field order.
constexpr std::string_view kColumns =
    "instance_id, chat_jid, message_id, state, kind, mime, file_name, descriptor_json, temporary_path, cache_path, "
    "expected_size, actual_size, expected_sha256, actual_sha256, crm_url, attempts, next_attempt_at, "
    "last_error_category, created_at, updated_at, cached_at, uploaded_at, synchronized_at, failed_at";

// A NULL column yields an empty optional, while a non-NULL value that is not valid RFC 3339 is an
// error.
base::Result<std::optional<SysTime>> ParseOptionalTime(const Row& r, int i) {
  if (r.IsNull(i)) return std::optional<SysTime>();
  auto t = ParseTime(r.TextView(i));
  if (!t) return std::move(t).error();
  return std::optional<SysTime>(*t);
}

// Reads columns by position, so the indexes must follow kColumns exactly. created_at and
// updated_at are required. Any timestamp that fails to parse fails the whole row.
base::Result<Transfer> ScanTransfer(const Row& r) {
  Transfer t;
  t.Key.InstanceID = r.Int(0);
  t.Key.ChatJID = r.Text(1);
  t.Key.MessageID = r.Text(2);
  t.State = r.Text(3);
  t.Kind = r.Text(4);
  t.MIME = r.Text(5);
  t.FileName = r.Text(6);
  t.DescriptorJSON = r.Text(7);
  t.TemporaryPath = r.Text(8);
  t.CachePath = r.Text(9);
  t.ExpectedSize = r.Int(10);
  t.ActualSize = r.Int(11);
  t.ExpectedSHA256 = r.Blob(12);
  t.ActualSHA256 = r.Blob(13);
  t.CRMURL = r.Text(14);
  t.Attempts = static_cast<int>(r.Int(15));
  auto next = ParseOptionalTime(r, 16);
  if (!next) return std::move(next).error();
  t.NextAttemptAt = *next;
  t.LastErrorCategory = r.Text(17);
  auto created = ParseTime(r.TextView(18));
  if (!created) return std::move(created).error();
  t.CreatedAt = *created;
  auto updated = ParseTime(r.TextView(19));
  if (!updated) return std::move(updated).error();
  t.UpdatedAt = *updated;
  // Columns 20 to 23 fill the four optional stamps in this order.
  std::optional<SysTime>* stamps[] = {&t.CachedAt, &t.UploadedAt, &t.SynchronizedAt, &t.FailedAt};
  for (int i = 0; i < 4; ++i) {
    auto v = ParseOptionalTime(r, 20 + i);
    if (!v) return std::move(v).error();
    *stamps[i] = *v;
  }
  return t;
}

// ---- Descriptor JSON as the store reads it. ----

struct PersistedDescriptor {
  // The three hash and key fields hold the decoded raw bytes, not the base64 text.
  std::string Kind, MIME, DirectPath, MediaKey, FileSHA256, FileEncSHA256;
  uint64_t FileLength = 0;
};

std::optional<PersistedDescriptor> ParsePersistedDescriptor(std::string_view text) {
  // Parsing with exceptions off gives a discarded value on malformed input, so bad JSON yields
  // std::nullopt instead of throwing.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  PersistedDescriptor d;
  auto text_of = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    // An absent or null key leaves the field empty and counts as success; a key of any non-string
    // type rejects the whole descriptor.
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto bytes_of = [&](const char* key, std::string& out) {
    std::string b64;
    if (!text_of(key, b64)) return false;
    // An empty base64 string is treated like an absent key, and a string that fails to decode
    // rejects the descriptor.
    if (b64.empty()) return true;
    auto raw = base::Base64Decode(b64);
    if (!raw) return false;
    out = std::move(*raw);
    return true;
  };
  if (!text_of("kind", d.Kind) || !text_of("mime", d.MIME) || !text_of("direct_path", d.DirectPath) ||
      !bytes_of("media_key", d.MediaKey) || !bytes_of("file_sha256", d.FileSHA256) ||
      !bytes_of("file_enc_sha256", d.FileEncSHA256))
    return std::nullopt;
  if (auto it = j.find("file_length"); it != j.end() && !it->is_null()) {
    // file_length must be a non-negative integer; a negative number, a float or any other JSON
    // type rejects the descriptor.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) return std::nullopt;
    d.FileLength = it->get<uint64_t>();
  }
  return d;
}

// A transfer is accepted for creation only as a fresh pending_download. Its descriptor must agree
// with its columns: same kind and MIME, file_length equal to ExpectedSize and file_sha256 equal to
// ExpectedSHA256. It must also have a direct path, key and both hashes. Every later-phase field
// must be empty, zero or unset.
bool ValidTransfer(const Transfer& t) {
  if (t.Key.InstanceID <= 0 || t.Key.ChatJID.empty() || t.Key.MessageID.empty()) return false;
  if (t.State != kStatePendingDownload || !ValidKind(t.Kind) || t.MIME.empty()) return false;
  if (t.ExpectedSize <= 0 || t.ExpectedSHA256.empty()) return false;
  auto d = ParsePersistedDescriptor(t.DescriptorJSON);
  if (!d) return false;
  if (d->Kind != t.Kind || d->MIME != t.MIME) return false;
  if (d->DirectPath.empty() || d->MediaKey.empty() || d->FileSHA256.empty() || d->FileEncSHA256.empty()) return false;
  // ExpectedSize is already known to be positive here, so the cast keeps its value.
  if (d->FileLength != static_cast<uint64_t>(t.ExpectedSize) || d->FileSHA256 != t.ExpectedSHA256) return false;
  return t.CachePath.empty() && t.ActualSize == 0 && t.ActualSHA256.empty() && t.CRMURL.empty() && t.Attempts == 0 &&
         !t.NextAttemptAt && t.LastErrorCategory.empty() && !t.CachedAt && !t.UploadedAt && !t.SynchronizedAt &&
         !t.FailedAt;
}

// Only forward moves one step along pending_download → cached → pending_upload → uploaded →
// synchronized are allowed, plus a move from any of the first four states to permanent_failed.
// Synchronized and permanent_failed are terminal.
bool MoveAllowed(std::string_view from, std::string_view to) {
  if (to == kStatePermanentFailed)
    return from == kStatePendingDownload || from == kStateCached || from == kStatePendingUpload ||
           from == kStateUploaded;
  return (from == kStatePendingDownload && to == kStateCached) || (from == kStateCached && to == kStatePendingUpload) ||
         (from == kStatePendingUpload && to == kStateUploaded) || (from == kStateUploaded && to == kStateSynchronized);
}

// Entering either of these states scrubs descriptor secrets and requires a secure erase after the
// commit.
bool ErasesSecrets(std::string_view state) { return state == kStateCached || state == kStatePermanentFailed; }

}  // namespace

// An empty category stays empty, which clears the stored category; a known one is kept and
// anything else becomes "unknown".
std::string NormalizeErrorCategory(std::string_view category) {
  if (category.empty()) return {};
  if (std::find(kCategories.begin(), kCategories.end(), category) != kCategories.end()) return std::string(category);
  return "unknown";
}

bool ValidTransferState(std::string_view state) {
  return std::find(kStates.begin(), kStates.end(), state) != kStates.end();
}

// Order matters here. Secure delete is enabled on the held connection first, then the schema is
// created and the columns are added. Last, any secure erase left pending by an interrupted
// transition is finished. The CREATE statements use IF NOT EXISTS, so running Init again on an
// existing database leaves its rows alone.
Status TransferStore::Init(const base::Context& ctx) {
  if (db_ == nullptr) return SentinelF(kErrInvalidTransfer, "database is required");
  auto c = TakeConnection(db_);
  if (!c) return std::move(c).error();
  VYN_TRY(EnsureSecureDelete(*c));
  static constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS media_transfers (
  instance_id INTEGER NOT NULL,
  chat_jid TEXT NOT NULL,
  message_id TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending_download', 'cached', 'pending_upload', 'uploaded', 'synchronized', 'permanent_failed')),
  kind TEXT NOT NULL CHECK (kind IN ('image', 'video', 'audio', 'document')),
  mime TEXT NOT NULL,
  file_name TEXT NOT NULL DEFAULT '',
  descriptor_json TEXT NOT NULL,
  temporary_path TEXT NOT NULL DEFAULT '',
  cache_path TEXT NOT NULL DEFAULT '',
  expected_size INTEGER NOT NULL,
  actual_size INTEGER NOT NULL DEFAULT 0,
  expected_sha256 BLOB NOT NULL,
  actual_sha256 BLOB NOT NULL DEFAULT X'',
  crm_url TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT,
  last_error_category TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  cached_at TEXT,
  uploaded_at TEXT,
  synchronized_at TEXT,
  failed_at TEXT,
  secure_erase_pending INTEGER NOT NULL DEFAULT 0 CHECK (secure_erase_pending IN (0, 1)),
  opaque_id TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (instance_id, chat_jid, message_id)
);
CREATE INDEX IF NOT EXISTS idx_media_transfers_due ON media_transfers(state, next_attempt_at, created_at);
CREATE TABLE IF NOT EXISTS media_transfer_attempt_metrics (
  phase TEXT NOT NULL,
  kind TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (phase, kind)
);
CREATE TABLE IF NOT EXISTS media_transfer_outcome_metrics (
  phase TEXT NOT NULL,
  kind TEXT NOT NULL,
  outcome TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (phase, kind, outcome)
);
)sql";
  if (auto r = c->ExecScript(kSchema); !r) return base::Wrap("initialize media transfers", std::move(r).error());
  VYN_TRY(EnsureSecureEraseColumn(*c));
  VYN_TRY(EnsureOpaqueIDColumn(*c));
  VYN_TRY(EnsureDocumentKind(*c, kSchema));
  if (auto r = RecoverPendingSecureErases(ctx, *c); !r)
    return base::Wrap("recover pending media secure erase", std::move(r).error());
  return base::Ok();
}

// Validation runs before the database check, so an invalid transfer is reported as such even with
// no database.
Status TransferStore::Create(const base::Context&, Transfer t) {
  if (!ValidTransfer(t)) return Sentinel(kErrInvalidTransfer);
  if (db_ == nullptr) return SentinelF(kErrInvalidTransfer, "database is required");
  // A zero CreatedAt defaults to now, and a zero UpdatedAt copies CreatedAt so a new row starts
  // with both equal.
  if (t.CreatedAt == SysTime{}) t.CreatedAt = base::Now();
  if (t.UpdatedAt == SysTime{}) t.UpdatedAt = t.CreatedAt;
  auto c = TakeConnection(db_);
  if (!c) return std::move(c).error();
  VYN_TRY(EnsureSecureDelete(*c));
  VYN_TRY(EnsureOpaqueIDColumn(*c));
  // Parameters follow kColumns and then opaque_id, 25 in all, which matches the 25 placeholders.
  // The opaque ID is derived from the three key parts.
  Params p = {t.Key.InstanceID,
              t.Key.ChatJID,
              t.Key.MessageID,
              t.State,
              t.Kind,
              t.MIME,
              t.FileName,
              t.DescriptorJSON,
              t.TemporaryPath,
              t.CachePath,
              t.ExpectedSize,
              t.ActualSize,
              Blob{t.ExpectedSHA256},
              Blob{t.ActualSHA256},
              t.CRMURL,
              t.Attempts,
              FormatTime(t.NextAttemptAt),
              NormalizeErrorCategory(t.LastErrorCategory),
              base::FormatRFC3339Nano(t.CreatedAt),
              base::FormatRFC3339Nano(t.UpdatedAt),
              FormatTime(t.CachedAt),
              FormatTime(t.UploadedAt),
              FormatTime(t.SynchronizedAt),
              FormatTime(t.FailedAt),
              OpaqueID(t.Key.InstanceID, t.Key.ChatJID, t.Key.MessageID)};
  // DO NOTHING means a duplicate key keeps the existing row untouched and still returns Ok, so
  // repeating Create is not an error.
  auto r = c->Exec(fmt::format("INSERT INTO media_transfers ({}, opaque_id) VALUES "
                               "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                               "ON CONFLICT (instance_id, chat_jid, message_id) DO NOTHING",
                               kColumns),
                   p);
  if (!r) return base::Wrap("create media transfer", std::move(r).error());
  return base::Ok();
}

// A missing row gives an empty optional rather than an error. Only the first row is scanned; the
// primary key allows at most one.
base::Result<std::optional<Transfer>> TransferStore::Get(const base::Context&, const TransferKey& key) {
  if (db_ == nullptr) return SentinelF(kErrInvalidTransfer, "database is required");
  std::optional<base::Result<Transfer>> got;
  auto st = db_->Query(
      fmt::format("SELECT {} FROM media_transfers WHERE instance_id = ? AND chat_jid = ? AND message_id = ?", kColumns),
      {key.InstanceID, key.ChatJID, key.MessageID}, [&](const Row& r) {
        if (!got) got = ScanTransfer(r);
      });
  if (!st) return base::Wrap("get media transfer", std::move(st).error());
  if (!got) return std::optional<Transfer>();
  if (!*got) return base::Wrap("get media transfer", std::move(*got).error());
  return std::optional<Transfer>(std::move(**got));
}

base::Result<std::optional<Transfer>> TransferStore::GetByOpaqueID(const base::Context&, const std::string& id) {
  // An empty id returns nothing without a query, so rows that still have the column's empty
  // default are never matched.
  if (id.empty()) return std::optional<Transfer>();
  if (db_ == nullptr) return SentinelF(kErrInvalidTransfer, "database is required");
  // The second term lets SQLite use the partial index on opaque_id.
  std::optional<base::Result<Transfer>> got;
  auto st = db_->Query(fmt::format("SELECT {} FROM media_transfers WHERE opaque_id = ? AND opaque_id <> ''", kColumns), {id},
                       [&](const Row& r) {
                         if (!got) got = ScanTransfer(r);
                       });
  if (!st) return base::Wrap("get media transfer by route", std::move(st).error());
  if (!got) return std::optional<Transfer>();
  if (!*got) return base::Wrap("get media transfer by route", std::move(*got).error());
  return std::optional<Transfer>(std::move(**got));
}

base::Result<std::vector<Transfer>> TransferStore::Due(const base::Context& ctx, SysTime now, int limit) {
  // Covers every non-terminal state. The last argument applies the CRM filter to transfers past
  // the download step.
  return DueIn(ctx, now, limit, "'pending_download', 'cached', 'pending_upload', 'uploaded'", true);
}

base::Result<std::vector<Transfer>> TransferStore::DueDownloads(const base::Context& ctx, SysTime now, int limit) {
  // Only downloads, with no CRM filter, so every kind and chat is included.
  return DueIn(ctx, now, limit, "'pending_download'", false);
}

// Only one-to-one chats, recognized by their JID suffix, qualify, and only for image, video and
// audio; documents and group chats do not.
bool CRMEligible(std::string_view chatJID, std::string_view kind) {
  const bool oneToOne = chatJID.ends_with("@s.whatsapp.net") || chatJID.ends_with("@lid");
  return oneToOne && (kind == kKindImage || kind == kKindVideo || kind == kKindAudio);
}

// states is pasted into the SQL text, so callers must pass a fixed list of quoted state literals.
// A limit of zero or below becomes 50. A row is due when it has no retry time or one not after
// now, compared as text in the same format. Results come oldest first, with message_id breaking
// ties.
base::Result<std::vector<Transfer>> TransferStore::DueIn(const base::Context&, SysTime now, int limit,
                                                         std::string_view states, bool crmOnlyBeyondDownload) {
  if (db_ == nullptr) return SentinelF(kErrInvalidTransfer, "database is required");
  if (limit <= 0) limit = 50;
  std::vector<Transfer> out;
  std::optional<Error> rowErr;
  auto st = db_->Query(
      fmt::format("SELECT {} FROM media_transfers "
                  "WHERE state IN ({}) "
                  "AND (next_attempt_at IS NULL OR next_attempt_at <= ?) {}"
                  "ORDER BY created_at ASC, message_id ASC LIMIT ?",
                  kColumns, states,
                  // Mirrors CRMEligible: a local-only transfer is never due once downloaded, so
                  // it cannot crowd the batch.
                  crmOnlyBeyondDownload ? "AND (state = 'pending_download' OR ((chat_jid GLOB '*@s.whatsapp.net' "
                                          "OR chat_jid GLOB '*@lid') AND kind IN ('image', 'video', 'audio'))) "
                                        : ""),
      {base::FormatRFC3339Nano(now), limit}, [&](const Row& r) {
        // After the first row that fails to scan, the remaining rows are skipped and the error is
        // returned instead of a partial list.
        if (rowErr) return;
        auto t = ScanTransfer(r);
        if (!t) {
          rowErr = base::Wrap("scan due media transfer", std::move(t).error());
          return;
        }
        out.push_back(std::move(*t));
      });
  if (!st) return base::Wrap("load due media transfers", std::move(st).error());
  if (rowErr) return *rowErr;
  return out;
}

// Runs in a fixed order. Pending secure erases are finished first, and a failure there blocks the
// transition. Then one transaction reads the current state, checks the move, and updates the row
// only if its state has not changed. Any secure erase runs after the commit.
Status TransferStore::Transition(const base::Context& ctx, const TransferKey& key, std::string_view target,
                                 const TransitionUpdate& update) {
  if (!ValidTransferState(target)) return Sentinel(kErrInvalidTransition);
  if (db_ == nullptr) return SentinelF(kErrInvalidTransfer, "database is required");
  auto c = TakeConnection(db_);
  if (!c) return std::move(c).error();
  VYN_TRY(EnsureSecureDelete(*c));
  if (auto r = RecoverPendingSecureErases(ctx, *c); !r)
    return base::Wrap("media transition blocked by pending secure erase", std::move(r).error());

  auto tx = c->Begin();
  if (!tx) return std::move(tx).error();
  std::string current, descriptor;
  auto read = tx->QueryRow(
      "SELECT state, descriptor_json FROM media_transfers WHERE instance_id = ? AND chat_jid = ? AND message_id = ?",
      {key.InstanceID, key.ChatJID, key.MessageID}, [&](const Row& r) {
        current = r.Text(0);
        descriptor = r.Text(1);
      });
  if (!read) {
    if (read.error().Is(base::sqlite::kNoRows)) return Sentinel(kErrTransferNotFound);
    return std::move(read).error();
  }

  // Asking for the current state is idempotent: the read-only transaction commits and, for the
  // cached and permanent_failed states, the secure erase is run again.
  if (current == target) {
    VYN_TRY(tx->Commit());
    if (ErasesSecrets(target)) return CompleteSecureErase(ctx, *c);
    return base::Ok();
  }
  if (!MoveAllowed(current, target)) return SentinelF(kErrInvalidTransition, fmt::format("{} -> {}", current, target));

  SysTime now = base::Now();
  std::optional<std::string> cachedAt, uploadedAt, synchronizedAt, failedAt;
  const std::string nowText = base::FormatRFC3339Nano(now);
  if (target == kStateCached) {
    // Entering cached needs a cache path, a positive size and a hash. Entering cached or
    // permanent_failed also scrubs the download secrets from the stored descriptor.
    if (update.CachePath.empty() || update.ActualSize <= 0 || update.ActualSHA256.empty())
      return Sentinel(kErrInvalidTransfer);
    auto scrubbed = ScrubDownloadSecrets(descriptor);
    if (!scrubbed) return std::move(scrubbed).error();
    descriptor = std::move(*scrubbed);
    cachedAt = nowText;
  } else if (target == kStateUploaded) {
    // An upload cannot be recorded without the CRM URL it produced.
    if (update.CRMURL.empty()) return Sentinel(kErrInvalidTransfer);
    uploadedAt = nowText;
  } else if (target == kStateSynchronized) {
    synchronizedAt = nowText;
  } else if (target == kStatePermanentFailed) {
    auto scrubbed = ScrubDownloadSecrets(descriptor);
    if (!scrubbed) return std::move(scrubbed).error();
    descriptor = std::move(*scrubbed);
    failedAt = nowText;
  }
  const bool erase = ErasesSecrets(target);
  // The error category is kept only when failing permanently; every other transition clears it.
  const std::string category =
      target == kStatePermanentFailed ? NormalizeErrorCategory(update.LastErrorCategory) : std::string();
  // Empty or zero update fields keep the existing column values. Entering cached clears
  // temporary_path (?3 is 1), and every transition clears next_attempt_at. COALESCE keeps any
  // stamp whose parameter is NULL. secure_erase_pending is only ever set to 1 here, never cleared.
  // The state = ?19 guard makes a concurrent change match no rows.
  auto changed = tx->Exec(
      "UPDATE media_transfers SET state = ?1, descriptor_json = ?2, "
      "temporary_path = CASE WHEN ?3 = 1 THEN '' WHEN ?4 <> '' THEN ?4 ELSE temporary_path END, "
      "cache_path = CASE WHEN ?5 <> '' THEN ?5 ELSE cache_path END, "
      "crm_url = CASE WHEN ?6 <> '' THEN ?6 ELSE crm_url END, "
      "actual_size = CASE WHEN ?7 > 0 THEN ?7 ELSE actual_size END, "
      "actual_sha256 = CASE WHEN length(?8) > 0 THEN ?8 ELSE actual_sha256 END, "
      "next_attempt_at = NULL, last_error_category = ?9, updated_at = ?10, "
      "cached_at = COALESCE(?11, cached_at), uploaded_at = COALESCE(?12, uploaded_at), "
      "synchronized_at = COALESCE(?13, synchronized_at), failed_at = COALESCE(?14, failed_at), "
      "secure_erase_pending = CASE WHEN ?15 = 1 THEN 1 ELSE secure_erase_pending END "
      "WHERE instance_id = ?16 AND chat_jid = ?17 AND message_id = ?18 AND state = ?19",
      {std::string(target), descriptor, target == kStateCached, update.TemporaryPath, update.CachePath, update.CRMURL,
       update.ActualSize, Blob{update.ActualSHA256}, category, nowText, cachedAt, uploadedAt, synchronizedAt, failedAt,
       erase, key.InstanceID, key.ChatJID, key.MessageID, current});
  if (!changed) return base::Wrap("transition media transfer", std::move(changed).error());
  // Zero rows means the row left the state read above, so the move is reported as an invalid
  // transition.
  if (*changed != 1) return Sentinel(kErrInvalidTransition);
  VYN_TRY(tx->Commit());
  if (erase) return CompleteSecureErase(ctx, *c);
  return base::Ok();
}

Status TransferStore::ScheduleRetry(const base::Context& ctx, const TransferKey& key, SysTime next,
                                    std::string_view category) {
  // A zero next time is refused, so a scheduled retry always has a real due time.
  if (next == SysTime{}) return Sentinel(kErrInvalidTransfer);
  if (db_ == nullptr) return SentinelF(kErrInvalidTransfer, "database is required");
  auto c = TakeConnection(db_);
  if (!c) return std::move(c).error();
  VYN_TRY(EnsureSecureDelete(*c));
  if (auto r = RecoverPendingSecureErases(ctx, *c); !r)
    return base::Wrap("media retry blocked by pending secure erase", std::move(r).error());
  // Adds one attempt and sets the next due time and the normalized category, but only for a
  // non-terminal row.
  auto changed = c->Exec(
      "UPDATE media_transfers SET attempts = attempts + 1, next_attempt_at = ?, last_error_category = ?, "
      "updated_at = ? WHERE instance_id = ? AND chat_jid = ? AND message_id = ? "
      "AND state NOT IN ('synchronized', 'permanent_failed')",
      {base::FormatRFC3339Nano(next), NormalizeErrorCategory(category), base::FormatRFC3339Nano(base::Now()),
       key.InstanceID, key.ChatJID, key.MessageID});
  if (!changed) return base::Wrap("schedule media transfer retry", std::move(changed).error());
  if (*changed == 1) return base::Ok();
  // The held connection is released before Get, which queries through db_.
  c->Release();
  auto got = Get(ctx, key);
  if (!got) return std::move(got).error();
  // When no row was updated, a row that still exists must be terminal, which makes this an invalid
  // transition; no row at all means not found.
  if (*got) return Sentinel(kErrInvalidTransition);
  return Sentinel(kErrTransferNotFound);
}

Status TransferStore::MarkSynchronizedByMessage(const base::Context& ctx, int64_t instanceID,
                                                const std::string& messageID) {
  // A non-positive instance ID or an empty message ID is a no-op that returns Ok.
  if (instanceID <= 0 || messageID.empty()) return base::Ok();
  if (db_ == nullptr) return SentinelF(kErrInvalidTransfer, "database is required");
  std::vector<std::string> chats;
  // The message ID can appear in several chats, so every uploaded transfer with it is collected
  // before any transition runs.
  auto st = db_->Query(
      "SELECT chat_jid FROM media_transfers WHERE instance_id = ? AND message_id = ? AND state = 'uploaded'",
      {instanceID, messageID}, [&](const Row& r) { chats.push_back(r.Text(0)); });
  if (!st) return base::Wrap("resolve synchronized media transfer", std::move(st).error());
  for (const auto& chat : chats) {
    auto r = Transition(ctx, {instanceID, chat, messageID}, kStateSynchronized, {});
    // Invalid-transition and not-found errors mean the row changed or vanished after the lookup,
    // so they are skipped; any other error stops the loop and is returned.
    if (!r && !r.error().Is(kErrInvalidTransition) && !r.error().Is(kErrTransferNotFound)) return r;
  }
  return base::Ok();
}

}  // namespace vyn::media
