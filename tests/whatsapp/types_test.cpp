/*
 * Tests the JSON encoding of the WhatsApp message, chat, activity and page records, and the
 * delivery-status helpers. Encoding checks compare exact dumped text or iterated key order, so
 * they fix both which keys appear and where. Round trips decode the JSON and compare it with the
 * source record. Status tests run tables of inputs through DeliveryStatusRank and
 * ApplyDerivedStatus.
 */
#include "whatsapp/types.hpp"

#include <gtest/gtest.h>

namespace vyn::whatsapp {
namespace {

TEST(MessageJSON, LeavesOutEmptyFieldsAndKeepsOrder) {
  Message m{.ID = "M1", .ChatJID = "55@s.whatsapp.net", .Sender = "55@s.whatsapp.net", .Content = "oi",
            .Type = "text", .Timestamp = 1700000000, .DeliveryStatus = "received"};
  // Empty strings and zero numbers are left out, but from_me, is_read and is_starred are written
  // even when false.
  EXPECT_EQ(base::Json(m).dump(),
            R"({"id":"M1","chat_jid":"55@s.whatsapp.net","sender":"55@s.whatsapp.net","content":"oi","type":"text",)"
            R"("timestamp":1700000000,"from_me":false,"is_read":false,"delivery_status":"received","is_starred":false})");
}

TEST(MessageJSON, FullRecordRoundTrips) {
  Message m{.ID = "M2", .ChatJID = "c", .Sender = "s", .SenderName = "Ana", .Content = "x", .Type = "audio",
            .Timestamp = 9007199254740993LL, .FromMe = true, .IsRead = true, .DeliveryStatus = "read",
            .IsStarred = true, .IsEdited = true, .IsForwarded = true, .ReplyTo = "M1", .MediaURL = "/media/a",
            .MediaMime = "audio/ogg", .MediaSize = 12, .MediaSHA256 = "ab", .MediaFileName = "a.ogg",
            .MediaTransferStatus = "pending", .PTT = true, .Caption = "cap", .Latitude = -23.5, .Longitude = 46.6,
            .Reactions = {{"👍", "s2", 5}}, .PollQuestion = "q?", .PollOptions = {"a", "b"}};
  base::Json j = m;
  std::vector<std::string> keys;
  // The expected list follows the field order, not alphabetical order, so the encoder's insertion
  // order must survive into the object.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "chat_jid", "sender", "sender_name", "content", "type", "timestamp",
                                            "from_me", "is_read", "delivery_status", "is_starred", "is_edited",
                                            "is_forwarded", "reply_to", "media_url", "media_mime", "media_size",
                                            "media_sha256", "media_file_name", "media_transfer_status", "ptt",
                                            "caption", "latitude", "longitude", "reactions", "poll_question",
                                            "poll_options"}));
  EXPECT_EQ(j["reactions"].dump(), R"([{"emoji":"👍","sender":"s2","timestamp":5}])");
  // 9007199254740993 is 2^53+1, which a double cannot hold exactly, so this fails if the timestamp
  // passes through floating point.
  EXPECT_EQ(j["timestamp"].get<int64_t>(), 9007199254740993LL);
  // This needs Message equality to cover every field, including the nested reactions and poll
  // options.
  EXPECT_EQ(j.get<Message>(), m);
}

TEST(ChatJSON, OptionalKeys) {
  Chat c{.JID = "g@g.us", .Name = "Grupo", .UnreadCount = 2, .IsGroup = true, .Timestamp = 7};
  EXPECT_EQ(base::Json(c).dump(),
            R"({"jid":"g@g.us","name":"Grupo","unread_count":2,"is_group":true,"is_pinned":false,)"
            R"("is_archived":false,"is_muted":false,"timestamp":7})");
  // Once set, phone, avatar and the nested last_message appear in their own slots between the
  // fixed keys, not appended at the end.
  c.Phone = "+55";
  c.Avatar = "http://127.0.0.1/a.png";
  c.LastMessage = Message{.ID = "M", .Type = "text"};
  base::Json j = c;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"jid", "name", "phone", "last_message", "unread_count", "is_group",
                                            "is_pinned", "is_archived", "is_muted", "avatar", "timestamp"}));
  EXPECT_EQ(j.get<Chat>(), c);
}

TEST(ActivityAndPageJSON, Keys) {
  // Aggregate order is chat, message, activity, actor, timestamp, source. The empty actor is
  // dropped from the output, then set below to check that it round-trips.
  MessageActivity a{"c", "m", "read", "", 3, "local"};
  EXPECT_EQ(base::Json(a).dump(), R"({"chat_jid":"c","message_id":"m","activity":"read","timestamp":3,"source":"local"})");
  a.ActorJID = "x@s.whatsapp.net";
  EXPECT_EQ(base::Json(a).get<MessageActivity>(), a);
  // A default page still writes an empty messages array and has_more false.
  EXPECT_EQ(base::Json(PaginatedMessages{}).dump(), R"({"messages":[],"has_more":false})");
}

TEST(DeliveryStatus, RanksAndDerivedStatus) {
  // pending and failed share rank 0. received, empty and uppercase READ all give -1, so matching
  // is case-sensitive.
  struct {
    const char* status;
    int rank;
  } ranks[] = {{"pending", 0}, {"failed", 0}, {"sent", 1}, {"delivered", 2}, {"read", 3},
               {"played", 4},  {"received", -1}, {"", -1}, {"READ", -1}};
  for (const auto& r : ranks) EXPECT_EQ(DeliveryStatusRank(r.status), r.rank) << r.status;

  struct {
    std::string status;
    bool fromMe, isRead;
    std::string wantStatus;
    bool wantRead;
  } derived[] = {
      {"", false, false, "received", false}, {"", true, false, "sent", false},  {"", true, true, "read", true},
      {"", false, true, "read", true},       {"played", true, false, "played", true},
      {"read", false, false, "read", true},  {"delivered", true, false, "delivered", false},
  };
  // An empty status becomes received or sent by FromMe, or read if IsRead. A status of read or
  // played forces IsRead true. Delivered leaves it false. For example, {"", false, true} gives
  // "read" and true.
  for (const auto& d : derived) {
    Message m{.FromMe = d.fromMe, .IsRead = d.isRead, .DeliveryStatus = d.status};
    ApplyDerivedStatus(m);
    EXPECT_EQ(m.DeliveryStatus, d.wantStatus) << d.status << d.fromMe << d.isRead;
    EXPECT_EQ(m.IsRead, d.wantRead) << d.status << d.fromMe << d.isRead;
  }
}

}  // namespace
}  // namespace vyn::whatsapp
