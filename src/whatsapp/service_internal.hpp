#pragma once
// Shared by the service's source files only.
#include <optional>
#include <string>

#include "whatsapp/intake.hpp"
#include "whatsapp/media_descriptor.hpp"
#include "whatsapp/service.hpp"
#include "whatsapp/types.hpp"

namespace vyn::whatsapp {

// A message ready to be stored, with what happens to its media afterwards.
struct Intake::Prepared {
  Message message;
  std::optional<Descriptor> descriptor;
  bool eligible = false;
};

// The error of operations that need a connection (or a client) the service does not have.
inline base::Error NotConnected() { return base::Error(std::string(kNotConnected), std::string(kNotConnected)); }

// The media part of a message for an uploaded file of length bytes.
inline wa::MediaMessage UploadedMedia(const wa::UploadResponse& up, std::string mime, std::string caption,
                                      uint64_t length) {
  return wa::MediaMessage{.Mimetype = std::move(mime),
                          .Caption = std::move(caption),
                          .URL = up.URL,
                          .DirectPath = up.DirectPath,
                          .MediaKey = up.MediaKey,
                          .FileSHA256 = up.FileSHA256,
                          .FileEncSHA256 = up.FileEncSHA256,
                          .FileLength = length};
}

// The "wa:receipt" payload of a network receipt.
inline base::Json ReceiptPayload(const wa::ReceiptEvent& e) {
  return base::Json{{"ids", e.MessageIDs},
                    {"type", e.Type},
                    {"chat", e.Chat.String()},
                    {"actor_jid", e.Sender.ToNonAD().String()},
                    {"timestamp", e.Timestamp}};
}

// The "wa:disconnected" payload.
inline base::Json DisconnectedStatus() { return base::Json(ConnectionStatus{.Status = "disconnected"}); }

// The account's JID with device; empty when the client holds no identity.
inline std::string OwnJID(wa::Client& client) {
  auto id = client.Store().ID();
  return id ? id->String() : std::string();
}

class ClientSlot;
// Sends content over the connected client after checking the network's size limit (send.cpp).
// Errors: "not connected", the limit's, the client's.
base::Result<wa::SendResponse> SendThroughSlot(const ClientSlot& slot, const wa::JID& to, const wa::MessageContent& content);

// True for JIDs of groups.
inline bool IsGroupChat(std::string_view jid) { return jid.find("@g.us") != std::string_view::npos; }

}  // namespace vyn::whatsapp
