#pragma once
// Helpers shared by the transfer store's source files: transfer_store.cpp (records, state machine,
// queries), transfer_erase.cpp (the steps on the held connection: secure deletion, column
// migrations, the secure erase of download secrets), transfer_metrics.cpp and
// transfer_retry.cpp. Only those files include it.
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "base/timefmt.hpp"

namespace vyn::media::internal {

base::Error Sentinel(std::string_view kind);
// "<sentinel>: <detail>", testable by the sentinel's kind.
base::Error SentinelF(std::string_view kind, std::string_view detail);

// One of the three media kinds of a transfer.
bool ValidKind(std::string_view k);

// A stored time; the error says "parse media transfer time: <cause>".
base::Result<base::SysTime> ParseTime(std::string_view text);

// The descriptor without its download secrets: "direct_path" emptied, "media_key" and
// "file_enc_sha256" null; every other key kept; keys in sorted order.
base::Result<std::string> ScrubDownloadSecrets(std::string_view text);

// ---- Dedicated connection steps (transfer_erase.cpp). ----

base::Result<base::sqlite::Held> TakeConnection(base::sqlite::Db* db);
base::Status EnsureSecureDelete(base::sqlite::Held& c);
base::Status EnsureSecureEraseColumn(base::sqlite::Held& c);
base::Status EnsureOpaqueIDColumn(base::sqlite::Held& c);
// Tables made before documents were kept allow only image, video and audio: rebuilt once, rows
// kept, in one transaction. schema: the current definitions (CREATE … IF NOT EXISTS).
base::Status EnsureDocumentKind(base::sqlite::Held& c, std::string_view schema);
base::Status RecoverPendingSecureErases(const base::Context& ctx, base::sqlite::Held& c);
base::Status CompleteSecureErase(const base::Context& ctx, base::sqlite::Held& c);

}  // namespace vyn::media::internal
