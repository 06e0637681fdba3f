#pragma once
// The content of a WhatsApp message: one record with an optional part per message kind, shaped
// after the library's message record. Byte fields (keys, digests) hold raw bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vyn::wa {

// A value held through a pointer so records can nest themselves; copies are deep and equality
// compares the values.
template <typename T>
class Box {
 public:
  Box() = default;
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT(google-explicit-constructor)
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return p_ != nullptr; }
  T* get() const { return p_.get(); }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

struct MessageContent;

// Upload labels: they are also the HKDF info of the media encryption.
inline constexpr std::string_view kMediaImage = "WhatsApp Image Keys";
inline constexpr std::string_view kMediaVideo = "WhatsApp Video Keys";
inline constexpr std::string_view kMediaAudio = "WhatsApp Audio Keys";
inline constexpr std::string_view kMediaDocument = "WhatsApp Document Keys";
inline constexpr std::string_view kMediaSticker = "WhatsApp Image Keys";

// Names a message: the chat it belongs to, whether the account sent it, its id and, in groups,
// its author.
struct MessageKey {
  std::string RemoteJID;
  bool FromMe = false;
  std::string ID;
  std::string Participant;
  bool operator==(const MessageKey&) const = default;
};

// Reply context of an extended text.
struct ContextInfo {
  std::string StanzaID;     // the quoted message id
  std::string Participant;  // author of the quoted message, may be empty
  bool operator==(const ContextInfo&) const = default;
};

struct ExtendedTextMessage {
  std::string Text;
  std::string MatchedText;  // the link the text carries
  uint32_t BackgroundArgb = 0;
  std::optional<ContextInfo> Context;
  bool operator==(const ExtendedTextMessage&) const = default;
};

// Image, video, audio, document and sticker parts share these fields; PTT is read for audio,
// Title and FileName for documents.
struct MediaMessage {
  std::string Mimetype;
  std::string Caption;
  std::string URL;
  std::string DirectPath;
  std::string MediaKey;
  std::string FileSHA256;
  std::string FileEncSHA256;
  uint64_t FileLength = 0;
  bool PTT = false;
  std::string Title;
  std::string FileName;
  bool operator==(const MediaMessage&) const = default;
};

struct LocationMessage {
  double DegreesLatitude = 0;
  double DegreesLongitude = 0;
  std::string Name;
  std::string Address;
  bool operator==(const LocationMessage&) const = default;
};

struct LiveLocationMessage {
  double DegreesLatitude = 0;
  double DegreesLongitude = 0;
  std::string Caption;
  bool operator==(const LiveLocationMessage&) const = default;
};

struct ContactMessage {
  std::string DisplayName;
  std::string Vcard;
  bool operator==(const ContactMessage&) const = default;
};

struct PollCreationMessage {
  std::string Name;
  std::vector<std::string> Options;
  uint32_t SelectableOptionsCount = 0;
  bool operator==(const PollCreationMessage&) const = default;
};

enum class ProtocolType : int32_t { Revoke = 0, MessageEdit = 14 };

// Control messages: a revocation or an edit of the message named by Key.
struct ProtocolMessage {
  ProtocolType Type = ProtocolType::Revoke;
  MessageKey Key;
  Box<MessageContent> EditedMessage;
  int64_t TimestampMS = 0;
  bool operator==(const ProtocolMessage&) const;
};

struct ReactionMessage {
  MessageKey Key;
  std::string Text;  // the emoji; empty removes the reaction
  int64_t SenderTimestampMS = 0;
  bool operator==(const ReactionMessage&) const = default;
};

// The fields of a hydrated template that previews read.
struct HydratedTemplate {
  std::string ContentText;
  std::string TitleText;  // empty when the title is not a text
  bool operator==(const HydratedTemplate&) const = default;
};

struct TemplateMessage {
  std::optional<HydratedTemplate> Hydrated;
  bool operator==(const TemplateMessage&) const = default;
};

// Business template ("highly structured") message.
struct HighlyStructuredMessage {
  std::optional<HydratedTemplate> Hydrated;
  std::string ElementName;
  std::vector<std::string> Params;
  bool operator==(const HighlyStructuredMessage&) const = default;
};

struct ListMessage {
  std::string Title;
  std::string Description;
  bool operator==(const ListMessage&) const = default;
};

struct ButtonsMessage {
  std::string ContentText;
  bool operator==(const ButtonsMessage&) const = default;
};

struct ViewOnceMessage {
  Box<MessageContent> Message;
  bool operator==(const ViewOnceMessage&) const;
};

struct MessageContent {
  std::string Conversation;
  std::optional<ExtendedTextMessage> ExtendedText;
  std::optional<MediaMessage> Image;
  std::optional<MediaMessage> Video;
  std::optional<MediaMessage> Audio;
  std::optional<MediaMessage> Document;
  std::optional<MediaMessage> Sticker;
  std::optional<LocationMessage> Location;
  std::optional<LiveLocationMessage> LiveLocation;
  std::optional<ContactMessage> Contact;
  std::optional<PollCreationMessage> PollCreation;
  std::optional<ProtocolMessage> Protocol;
  std::optional<ReactionMessage> Reaction;
  std::optional<TemplateMessage> Template;
  std::optional<HighlyStructuredMessage> HighlyStructured;
  std::optional<ListMessage> List;
  std::optional<ButtonsMessage> Buttons;
  std::optional<ViewOnceMessage> ViewOnce;
  std::optional<ViewOnceMessage> ViewOnceV2;

  bool operator==(const MessageContent&) const = default;
};

// Builders of the control messages the sending side needs.
MessageContent BuildRevoke(const std::string& chat, const std::string& sender, const std::string& id);
MessageContent BuildEdit(const std::string& chat, const std::string& id, MessageContent edited);

// The wire and storage form: keys in lower camel case, byte fields in standard Base64, empty
// fields left out.
base::Json ContentToJson(const MessageContent& m);
base::Result<MessageContent> ContentFromJson(const base::Json& j);

}  // namespace vyn::wa
