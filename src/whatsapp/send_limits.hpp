#pragma once
// What one send may carry. Checked before any file is read or anything reaches the network, so
// an oversized input fails at once with a clear error instead of costing memory or a time-out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "wa/jid.hpp"
#include "wa/message.hpp"

namespace vyn::whatsapp {

// WhatsApp's own cap on a message text or caption, in characters (code points).
inline constexpr size_t kMaxTextChars = 65536;

// The network refuses a frame above 1 MiB (the simulated network's frame limit). An encoded
// message plus its target must leave room for the request around them. A text at kMaxTextChars
// takes at most 6 bytes a character once JSON-escaped, so even a link (its URL twice) fits.
inline constexpr size_t kNetworkFrameBytes = size_t{1} << 20;
inline constexpr size_t kMaxEncodedSendBytes = kNetworkFrameBytes - 4096;

// WhatsApp's media limits by kind: photos, videos and voice or audio 16 MiB, documents 100 MiB.
// The simulated network takes uploads up to 128 MiB once encrypted.
inline constexpr uint64_t kMaxImageBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxVideoBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxAudioBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxDocumentBytes = uint64_t{100} << 20;
// The protocol library refuses profile pictures above 512 KiB.
inline constexpr uint64_t kMaxProfilePhotoBytes = uint64_t{512} << 10;

// Refuses a text of more than kMaxTextChars characters: "<context>: <what> of N characters exceeds
// the limit of 65536" (what: "text", "caption").
base::Status CheckTextLimit(std::string_view context, std::string_view what, std::string_view text);

// Refuses a message that, encoded for the network with its target, would not fit in a frame:
// "message of N bytes exceeds the network's limit of M bytes". The network would drop it.
base::Status CheckEncodedSize(const wa::JID& to, const wa::MessageContent& content);

}  // namespace vyn::whatsapp
