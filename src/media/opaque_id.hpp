#pragma once
// The only handle the page gets for a cached media file: "/media/" + OpaqueID.
#include <cstdint>
#include <string>
#include <string_view>

namespace vyn::media {

// SHA-256 of "vyn-media-v1|<instance id>|<chat JID>|<message ID>" as URL-safe Base64 without
// padding: 43 characters of A-Z, a-z, 0-9, "-" and "_". The same key gives the same text in every
// run and every instance store.
std::string OpaqueID(int64_t instance_id, std::string_view chat_jid, std::string_view message_id);

// The form the media route accepts: 16 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
bool ValidOpaqueID(std::string_view id);

}  // namespace vyn::media
