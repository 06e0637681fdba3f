#pragma once
// The two narrow links between the WhatsApp service and the media pipeline, so that neither sees
// the other whole.
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "wa/client.hpp"
#include "whatsapp/media_descriptor.hpp"
#include "whatsapp/types.hpp"

namespace vyn::whatsapp {

// What the service asks of the media pipeline: whether a message's media is to be transferred,
// its registration, an early poll, and the cached file of a message. Called from any thread,
// never under the service's or the chat store's lock.
class MediaPipelineLink {
 public:
  virtual ~MediaPipelineLink() = default;
  virtual bool Eligible(const Message& message, const Descriptor& descriptor) = 0;
  virtual base::Status Register(const Message& message, const Descriptor& descriptor, std::string_view source) = 0;
  virtual void Wake() = 0;
  virtual std::optional<std::string> CachedPath(std::string_view chatJID, std::string_view messageID) = 0;
};

// What the media pipeline asks of the service: its stored messages, their media fields and the
// media download over the current client. Thread-safe; called from the pipeline's worker, never
// under the pipeline's lock. Each call takes the chat store's lock or holds the client for its
// own duration only.
class MediaServiceLink {
 public:
  virtual ~MediaServiceLink() = default;
  // A copy of the stored message; none when unknown.
  virtual std::optional<Message> StoredMessage(std::string_view chatJID, std::string_view messageID) = 0;
  // The stored message as the CRM sync sends it (ChatStore::PrepareCRMSyncMessage).
  virtual std::optional<Message> CRMSyncMessage(const Message& message) = 0;
  // Writes the media fields of a stored message and, when it changed, announces it
  // ("wa:message", then "wa:chat-list-update"). Unknown messages are left alone.
  virtual void ApplyMediaUpdate(std::string_view chatJID, std::string_view messageID, const MediaUpdate& update) = 0;
  // Downloads, verifies and decrypts a message's media into file. Errors: "whatsapp session
  // unavailable" without a client, "unsupported media kind", the client's.
  virtual base::Status DownloadToFile(const base::Context& ctx, wa::DownloadFile& file,
                                      const Descriptor& descriptor) = 0;
};

}  // namespace vyn::whatsapp
