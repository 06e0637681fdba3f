/*
 * Hashes an instance number, chat JID and message ID with a versioned prefix into a fixed,
 * URL-safe media handle, and checks that a requested handle has an accepted length and only
 * accepted characters.
 */
#include "media/opaque_id.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"

namespace vyn::media {

std::string OpaqueID(int64_t instance_id, std::string_view chat_jid, std::string_view message_id) {
  auto digest = base::Sha256(fmt::format("vyn-media-v1|{}|{}|{}", instance_id, chat_jid, message_id));
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool ValidOpaqueID(std::string_view id) {
  if (id.size() < 16 || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vyn::media
