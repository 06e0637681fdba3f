/*
 * Turns the client's message records into the service's Message. DetectType picks a kind,
 * ExtractContent picks a preview text, and ConvertMessage copies the event's identity, media,
 * location and reply fields around those two. Both DetectType and ExtractContent look through
 * view-once wrappers by recursing into the wrapped message. The receipt helpers map receipt types
 * and history status codes onto the same status words. AggregateGroupReceiptStatus raises a group
 * message's status only once enough distinct actors have reported it.
 */
#include "whatsapp/convert.hpp"

#include <set>

namespace vyn::whatsapp {

namespace {

// Returns null when the wrapper is absent or holds no message, so the caller falls through to its
// next case.
const wa::MessageContent* InnerContent(const std::optional<wa::ViewOnceMessage>& v) {
  return v ? v->Message.get() : nullptr;
}

std::string OrElse(const std::string& a, std::string_view b) { return a.empty() ? std::string(b) : a; }

}  // namespace

std::string DetectType(const wa::MessageContent* m) {
  if (!m) return "text";
  // Wrappers are tested before any kind, so a view-once image reports "image". A wrapper whose
  // inner message is null is judged by the outer message's own fields instead.
  if (const auto* in = InnerContent(m->ViewOnce)) return DetectType(in);
  if (const auto* in = InnerContent(m->ViewOnceV2)) return DetectType(in);
  if (m->Image) return "image";
  if (m->Video) return "video";
  if (m->Audio) return "audio";
  if (m->Document) return "document";
  if (m->Sticker) return "sticker";
  if (m->Location || m->LiveLocation) return "location";
  if (m->Contact) return "contact";
  if (m->PollCreation) return "poll";
  if (m->Protocol) return "system";
  if (m->Reaction) return "reaction";
  return "text";
}

std::string ExtractContent(const wa::MessageContent* m) {
  if (!m) return {};
  // A plain conversation string wins over every other field, even a caption-bearing media field.
  if (!m->Conversation.empty()) return m->Conversation;
  if (m->ExtendedText) return m->ExtendedText->Text;
  if (m->Image) return OrElse(m->Image->Caption, "📷 Foto");
  if (m->Video) return OrElse(m->Video->Caption, "🎬 Vídeo");
  if (m->Document) {
    if (!m->Document->Caption.empty()) return m->Document->Caption;
    if (!m->Document->Title.empty()) return "📄 " + m->Document->Title;
    return "📄 Documento";
  }
  if (m->Audio) return "🎵 Áudio";
  if (m->Sticker) return "🏷️ Sticker";
  if (m->Location) return "📍 Localização";
  if (m->LiveLocation) return "📍 Localização ao vivo";
  if (m->Contact) return m->Contact->DisplayName.empty() ? "👤 Contato" : "👤 " + m->Contact->DisplayName;
  if (m->PollCreation) return "📊 " + m->PollCreation->Name;
  if (m->Template) {
    const auto& h = m->Template->Hydrated;
    if (h && !h->ContentText.empty()) return h->ContentText;
    if (h && !h->TitleText.empty()) return h->TitleText;
    return "[Notificação]";
  }
  if (m->HighlyStructured) {
    const auto& hs = *m->HighlyStructured;
    if (hs.Hydrated && !hs.Hydrated->ContentText.empty()) return hs.Hydrated->ContentText;
    if (!hs.ElementName.empty()) return hs.ElementName;
    if (!hs.Params.empty() && !hs.Params.front().empty()) return hs.Params.front();
    return "[Mensagem de template]";
  }
  if (m->List) {
    if (!m->List->Title.empty()) return m->List->Title;
    return OrElse(m->List->Description, "[Lista]");
  }
  if (m->Buttons) return OrElse(m->Buttons->ContentText, "[Botões]");
  // An edit shows the edited message's text. A protocol message with no edited message gives empty
  // text, because the null pointer returns {} at the top.
  if (m->Protocol) return ExtractContent(m->Protocol->EditedMessage.get());
  // The loop returns on the first wrapper present, so ViewOnceV2 is read only when ViewOnce is
  // absent. An inner message that yields no text, or a null inner message, becomes the fixed
  // view-once marker.
  for (const auto* wrapper : {&m->ViewOnce, &m->ViewOnceV2}) {
    if (!*wrapper) continue;
    std::string c = ExtractContent(InnerContent(*wrapper));
    return c.empty() ? "🔒 Visualização única" : c;
  }
  return {};
}

Message ConvertMessage(const wa::MessageEvent& e) {
  const wa::MessageContent* m = e.Message ? &*e.Message : nullptr;
  Message out;
  out.ID = e.Info.ID;
  out.ChatJID = e.Info.Chat.String();
  out.Sender = e.Info.Sender.String();
  out.SenderName = e.Info.PushName;
  out.Content = ExtractContent(m);
  out.Type = DetectType(m);
  out.Timestamp = e.Info.Timestamp;
  out.FromMe = e.Info.IsFromMe;
  if (!m) return out;
  // Image, video and document share MediaMessage, so caption and MIME come from the first present
  // in that order. Audio has no caption but carries PTT. Media fields are read only from the outer
  // message, not from inside view-once wrappers.
  const wa::MediaMessage* visual = m->Image ? &*m->Image : m->Video ? &*m->Video : m->Document ? &*m->Document : nullptr;
  if (visual) {
    out.Caption = visual->Caption;
    out.MediaMime = visual->Mimetype;
  } else if (m->Audio) {
    out.MediaMime = m->Audio->Mimetype;
    out.PTT = m->Audio->PTT;
  }
  // Only a static Location sets coordinates; a LiveLocation leaves them at their defaults.
  if (m->Location) {
    out.Latitude = m->Location->DegreesLatitude;
    out.Longitude = m->Location->DegreesLongitude;
  }
  // The reply reference comes only from an extended-text context; replies carried on other kinds
  // leave ReplyTo unset.
  if (m->ExtendedText && m->ExtendedText->Context) out.ReplyTo = m->ExtendedText->Context->StanzaID;
  return out;
}

bool IsStatusChat(const wa::JID& chat) { return chat.User == "status" && chat.Server == wa::kUserServer; }

// An empty receipt type is a plain delivery receipt. The "-self" variants map to the same activity
// as their base type.
std::optional<std::string> ReceiptActivity(std::string_view t) {
  if (t.empty()) return "delivered";
  if (t == "read" || t == "read-self") return "read";
  if (t == "played" || t == "played-self") return "played";
  return std::nullopt;
}

std::string HistoryDeliveryStatus(int32_t status) {
  switch (status) {
    case 3: return "delivered";
    case 4: return "read";
    case 5: return "played";
    default: return "sent";
  }
}

std::string AggregateGroupReceiptStatus(std::string_view fallback, const std::vector<MessageActivity>& activities,
                                        int recipients) {
  // Example: recipients 2 with A "played" and B "read" gives played {A} and read {A, B}. Played is
  // 1 < 2 but read is 2 ≥ 2, so the result is "read".
  std::string fb = fallback.empty() ? "sent" : std::string(fallback);
  if (recipients <= 0) return fb;
  // Sets count each actor once, so duplicate receipts from one actor do not inflate a level. The
  // string_views point into activities, which outlives the sets.
  std::set<std::string_view> delivered, read, played;
  for (const auto& a : activities) {
    // Entries without an actor cannot be told apart and are skipped.
    if (a.ActorJID.empty()) continue;
    bool isPlayed = a.Activity == "played";
    // A higher level implies the lower ones: played counts as read and delivered, and read counts
    // as delivered.
    bool isRead = isPlayed || a.Activity == "read";
    if (isRead || a.Activity == "delivered") delivered.insert(a.ActorJID);
    if (isRead) read.insert(a.ActorJID);
    if (isPlayed) played.insert(a.ActorJID);
  }
  auto n = static_cast<size_t>(recipients);
  if (played.size() >= n) return "played";
  if (read.size() >= n) return "read";
  if (delivered.size() >= n) return "delivered";
  return fb;
}

}  // namespace vyn::whatsapp
