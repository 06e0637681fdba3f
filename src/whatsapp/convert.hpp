#pragma once
// From the client's message records to the service's: type, Portuguese preview text and the
// fields the chat list and the conversation show.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wa/event.hpp"
#include "wa/message.hpp"
#include "whatsapp/types.hpp"

namespace vyn::whatsapp {

// The message kind: "image", "video", "audio", "document", "sticker", "location", "contact",
// "poll", "system", "reaction" or "text" (also for no message). View-once wrappers take the kind
// of what they hold.
std::string DetectType(const wa::MessageContent* message);
// The text shown for the message: its text or caption, else a fixed preview per kind; empty for
// no message and for kinds without one.
std::string ExtractContent(const wa::MessageContent* message);

// The record of a live message event; DeliveryStatus stays empty for the store to derive.
Message ConvertMessage(const wa::MessageEvent& event);

// True for the chat statuses are posted to ("status" on the phone-number server).
bool IsStatusChat(const wa::JID& chat);

// The activity a receipt type records ("" → "delivered", "read"/"read-self" → "read",
// "played"/"played-self" → "played"); none for types that are not tracked.
std::optional<std::string> ReceiptActivity(std::string_view receiptType);

// The delivery status of an own message from history, by the web message status: 3 "delivered",
// 4 "read", 5 "played", anything else "sent".
std::string HistoryDeliveryStatus(int32_t status);

// The status a group message reached: "played", "read" or "delivered" once that many distinct
// actors (recipients) reported it, else the fallback ("sent" when empty). recipients ≤ 0 gives
// the fallback.
std::string AggregateGroupReceiptStatus(std::string_view fallback, const std::vector<MessageActivity>& activities,
                                        int recipients);

}  // namespace vyn::whatsapp
