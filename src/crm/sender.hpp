#pragma once
// Sending one confirmed CRM item over WhatsApp: the rendered content the CRM produced, the
// recipient's account (with the Brazilian ninth-digit variant), media fetched from the CRM over
// the hardened client and uploaded, the item's stable message id, and every failure as a
// CRMSendError category with its retry hint (crm/sender_types.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "crm/sender_types.hpp"
#include "crm/types.hpp"
#include "platform/safe_http.hpp"
#include "wa/client.hpp"
#include "wa/jid.hpp"
#include "wa/message.hpp"

namespace vyn::crm {

// 32 MiB: the media limit when none (or a non-positive one) is given.
inline constexpr int64_t kDefaultMaxMediaBytes = int64_t(32) << 20;

// The three WhatsApp calls a send makes, over the instance's WhatsApp client. Implementations
// may be called from any thread and must return when ctx ends.
class CRMWhatsAppLink {
 public:
  virtual ~CRMWhatsAppLink() = default;
  // One answer per number asked ("+" form), in any order.
  virtual base::Result<std::vector<wa::IsOnWhatsAppResponse>> IsOnWhatsApp(const base::Context& ctx,
                                                                           const std::vector<std::string>& phones) = 0;
  virtual base::Result<wa::UploadResponse> Upload(const base::Context& ctx, std::string_view data,
                                                  std::string_view mediaType) = 0;
  virtual base::Result<wa::SendResponse> SendMessage(const base::Context& ctx, const wa::JID& to,
                                                     const wa::MessageContent& message, const wa::SendExtra& extra) = 0;
};

// The link over a wa::Client the caller keeps alive for the link's lifetime.
class ClientLink final : public CRMWhatsAppLink {
 public:
  explicit ClientLink(wa::Client& client) : client_(client) {}
  base::Result<std::vector<wa::IsOnWhatsAppResponse>> IsOnWhatsApp(const base::Context& ctx,
                                                                   const std::vector<std::string>& phones) override {
    return client_.IsOnWhatsApp(ctx, phones);
  }
  base::Result<wa::UploadResponse> Upload(const base::Context& ctx, std::string_view data,
                                          std::string_view mediaType) override {
    return client_.Upload(ctx, data, mediaType);
  }
  base::Result<wa::SendResponse> SendMessage(const base::Context& ctx, const wa::JID& to,
                                             const wa::MessageContent& message, const wa::SendExtra& extra) override {
    return client_.SendMessage(ctx, to, message, extra);
  }

 private:
  wa::Client& client_;
};

// The rendered content of an item (every key optional). PTT: absent differs from false.
struct RenderedContent {
  std::string Kind;           // "kind"
  std::string Body;           // "body"
  std::string Caption;        // "caption"
  std::string URL;            // "url"
  std::string MediaURL;       // "mediaUrl"
  std::string MediaType;      // "mediaType"
  std::string MIMEType;       // "mimeType"
  std::string MediaMIMEType;  // "mediaMimeType"
  std::string FileName;       // "fileName"
  std::string SHA256;         // "sha256"
  std::optional<bool> PTT;    // "ptt"
  bool operator==(const RenderedContent&) const = default;
};

// Decodes an item's raw content: a JSON object whose known keys, when present and not null,
// have the right type (text, or a boolean for "ptt"). Keys match exactly or else ignoring case.
base::Result<RenderedContent> DecodeRenderedContent(std::string_view raw);

// What the local chat history keeps of a sent item (beside id, chat, sender and time).
struct CRMHistoryFields {
  std::string Type;     // the kind, or "mediaType" for kind "media"
  std::string Content;  // "body" for text, else "caption"
  std::string Caption;
  std::string MediaURL;   // "url", else "mediaUrl"
  std::string MediaMIME;  // "mimeType", else "mediaMimeType"
  std::string FileName;
  bool PTT = false;  // "ptt" of an audio item; false when absent
  bool operator==(const CRMHistoryFields&) const = default;
};
CRMHistoryFields HistoryFieldsOf(const RenderedContent& content);

// The numbers to ask WhatsApp about, best first: "+" and the destination's digits (or the
// destination unchanged when it holds "@"), then for Brazilian mobiles of the listed area codes
// the same without the ninth digit. Empty when the destination has nothing to send to.
std::vector<std::string> CRMRecipientCandidates(std::string_view destination);

// Whether the two-digit Brazilian area code may lack the mobile ninth digit on WhatsApp.
bool NinthDigitAreaCode(std::string_view twoDigits);

// "audio/ogg; codecs=opus" for Ogg/Opus types, the value unchanged otherwise.
std::string WAAudioMimetype(std::string_view mime);
// Whether mime's base type suits kind (image, video, audio, document).
bool ValidMediaMIME(std::string_view kind, std::string_view mime);
// Equal, or the same part before "/".
bool MimeCompatible(std::string_view a, std::string_view b);
// The WhatsApp upload label of a media kind, empty for any other kind.
std::string_view MediaTypeLabel(std::string_view kind);

struct DownloadedMedia {
  std::string Data;
  std::string MIME;  // the final MIME type
};

struct SentCRMItem {
  std::string MessageID;  // what WhatsApp acknowledged
  wa::JID Recipient;
};

// One send. Holds no state between calls; thread-safe as long as the link and the client are.
class CRMSender {
 public:
  // http must outlive the sender; a non-positive maxMediaBytes means kDefaultMaxMediaBytes.
  CRMSender(const platform::SafeHttpClient& http, int64_t maxMediaBytes = 0);

  // Sends the item's content to its destination with stableId as the message id. link null or
  // an empty stableId: not_connected. Errors are CRMSendError values.
  base::Result<SentCRMItem> Send(const base::Context& ctx, CRMWhatsAppLink* link, const OutboundItem& item,
                                 const std::string& stableId) const;

  // The recipient's account: the first candidate (in order) that an answer shows on WhatsApp.
  base::Result<wa::JID> ResolveRecipient(const base::Context& ctx, CRMWhatsAppLink& link,
                                         std::string_view destination) const;
  // The WhatsApp message for the content (media downloaded and uploaded).
  base::Result<wa::MessageContent> BuildMessage(const base::Context& ctx, CRMWhatsAppLink& link,
                                                const RenderedContent& content) const;
  // Fetches media of kind from url. declaredMime and sha256 may be empty.
  base::Result<DownloadedMedia> DownloadMedia(const base::Context& ctx, const std::string& url, std::string_view kind,
                                              const std::string& declaredMime, const std::string& sha256) const;

  int64_t MaxMediaBytes() const { return maxMediaBytes_; }

 private:
  const platform::SafeHttpClient& http_;
  int64_t maxMediaBytes_;
};

}  // namespace vyn::crm
