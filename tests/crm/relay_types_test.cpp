// Decoding of "vyn:outbound-batch", the campaign key and the authorisation test.
#include "crm/relay_types.hpp"

#include <gtest/gtest.h>

namespace vyn::crm {
namespace {

using base::Json;

// This is the identity every decoded item is checked against: instance 7 and tenant 3.
RelayConfig Config() {
  RelayConfig c;
  c.InstanceID = 7;
  c.TenantID = 3;
  return c;
}

// The defaults give a valid item for Config: the instance is the string "7", the state is
// "active", and a null campaign means no campaign.
Json Item(std::string cmid, std::string delivery, Json campaign = nullptr, std::string instance = "7", std::string state = "active") {
  return Json{{"deliveryId", delivery},
              {"queueRowId", 11},
              {"clientMessageId", cmid},
              {"instanceId", instance},
              {"campaign", campaign},
              {"recipient", {{"name", "Ana"}, {"address", "5511988887777"}}},
              {"renderedContent", {{"kind", "text"}, {"body", "Olá, Ana"}}},
              {"cancellationState", state}};
}

// Items whose campaign has a non-empty id share one batch. That batch is keyed CampaignKey(tenant,
// instance, id) and sits where the campaign's first item was. Every other item gets its own batch
// under its delivery id, even when two items share that id.
TEST(WireBatches, GroupsByCampaignKeyAndKeepsOtherItemsApart) {
  Json list = Json::array({Item("a", "d1", {{"id", "c9"}}), Item("b", "d2"), Item("c", "d3", {{"id", "c9"}}), Item("d", "d2"),
                           Item("e", "d4", {{"id", ""}})});
  auto now = base::Now();
  // The event arguments are an array, and their first element is the item list.
  auto batches = DecodeWireBatches(Json::array({list}), Config(), now);
  ASSERT_TRUE(batches.has_value()) << batches.error().Message();
  ASSERT_EQ(batches->size(), 4u);
  const auto& b = *batches;
  // The campaign's batch holds a and c, at the position of its first item.
  EXPECT_EQ(b[0].DeliveryID, "campaign:3:7:c9");
  EXPECT_EQ(b[0].CampaignID, "c9");
  ASSERT_EQ(b[0].Items.size(), 2u);
  EXPECT_EQ(b[0].Items[0].ClientMessageID, "a");
  EXPECT_EQ(b[0].Items[1].ClientMessageID, "c");
  EXPECT_EQ(b[0].Items[1].DeliveryID, "campaign:3:7:c9");
  // Two items of one delivery without campaign: two batches with that delivery id.
  EXPECT_EQ(b[1].DeliveryID, "d2");
  EXPECT_EQ(b[2].DeliveryID, "d2");
  EXPECT_EQ(b[1].Items[0].ClientMessageID, "b");
  EXPECT_EQ(b[2].Items[0].ClientMessageID, "d");
  EXPECT_EQ(b[3].DeliveryID, "d4");  // an empty campaign id is no campaign
  EXPECT_EQ(b[3].CampaignID, "");
  for (const auto& batch : b) {
    EXPECT_EQ(batch.InstanceID, 7);
    EXPECT_EQ(batch.TenantID, 3);
  }
  const auto& it = b[1].Items[0];
  EXPECT_EQ(it.QueueRowID, 11);
  EXPECT_EQ(it.Destination, "5511988887777");
  EXPECT_EQ(it.RecipientName, "Ana");
  EXPECT_EQ(it.Content, R"({"kind":"text","body":"Olá, Ana"})");
  // The reservation is derived from the now passed in: here it is now plus 24 hours.
  EXPECT_EQ(it.ReservationExpiresAt, now + std::chrono::hours(24));
  EXPECT_EQ(it.NotBefore, base::SysTime{});
  EXPECT_TRUE(it.Status.empty());
  EXPECT_TRUE(it.ConfirmationID.empty());
}

// One bad item refuses the whole event. The instance string is parsed as a decimal int64, so "007"
// and "+7" both mean 7. The cancellation state must be exactly "active".
TEST(WireBatches, RefusesTheWholeEventOnABadItem) {
  struct Case {
    const char* name;
    Json args;
    const char* error;  // null: accepted
  };
  // A valid item comes first, so each case shows that a good item does not save the event.
  auto one = [](Json item) { return Json::array({Json::array({Item("x", "d"), std::move(item)})}); };
  Json wrongRow = Item("y", "d");
  wrongRow["queueRowId"] = "11";
  Json floatRow = Item("y", "d");
  floatRow["queueRowId"] = 11.5;
  Json badCampaign = Item("y", "d");
  badCampaign["campaign"] = "c1";
  const Case cases[] = {
      {"instance written with zeros", one(Item("y", "d", nullptr, "007")), nullptr},
      {"instance with a sign", one(Item("y", "d", nullptr, "+7")), nullptr},
      {"instance as a float", one(Item("y", "d", nullptr, "7.0")), "invalid relay identity"},
      {"another instance", one(Item("y", "d", nullptr, "8")), "invalid relay identity"},
      {"instance missing", one(Item("y", "d", nullptr, "")), "invalid relay identity"},
      {"instance beyond 64 bits", one(Item("y", "d", nullptr, "99999999999999999999")), "invalid relay identity"},
      {"cancelled item", one(Item("y", "d", nullptr, "7", "cancelled")), "invalid relay identity"},
      {"state in capitals", one(Item("y", "d", nullptr, "7", "Active")), "invalid relay identity"},
      {"no argument", Json::array(), "empty relay batch"},
      {"not a list", Json::array({Json{{"a", 1}}}), "decode relay batch"},
      {"an item not an object", Json::array({Json::array({1})}), "decode relay batch"},
      {"row id as text", one(wrongRow), "decode relay batch"},
      {"row id as a fraction", one(floatRow), "decode relay batch"},
      {"campaign not an object", one(badCampaign), "decode relay batch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeWireBatches(c.args, Config(), base::Now());
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The checks use prefixes because the decode messages may carry further detail after them.
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
  }
  // A null list carries no batches (nothing to ingest, no error).
  auto none = DecodeWireBatches(Json::array({nullptr}), Config(), base::Now());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The rendered content is kept as compact JSON text with its key order as received, not sorted.
TEST(WireBatches, RenderedContentKeepsItsJsonAndMissingContentIsEmpty) {
  Json item = Item("a", "d");
  item["renderedContent"] = Json::parse(R"({"kind":"media","mediaType":"image","caption":"x","n":[1,2,{"z":null}]})");
  Json bare = Item("b", "d");
  bare.erase("renderedContent");
  auto r = DecodeWireBatches(Json::array({Json::array({item, bare})}), Config(), base::Now());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].Items[0].Content, R"({"kind":"media","mediaType":"image","caption":"x","n":[1,2,{"z":null}]})");
  // A missing renderedContent gives an empty string, not the text null.
  EXPECT_EQ((*r)[1].Items[0].Content, "");
}

// Authorisation failure is detected only from lower-case words, whether they appear in the
// message, in data.reason or data.state, or as a bare string argument.
TEST(RelayTypes, AuthorizationFailureNeedsTheLowerCaseWords) {
  struct Case {
    const char* data;
    bool auth;
  };
  const Case cases[] = {
      {R"({"message":"unauthorized"})", true},
      {R"({"message":"nope","data":{"reason":"forbidden"}})", true},
      {R"({"message":"x","data":{"state":"revoked"}})", true},
      {R"({"message":"Forbidden"})", false},
      {R"({"message":"UNAUTHORIZED"})", false},
      {R"({"message":"Invalid namespace"})", false},
      {R"("revoked")", true},
  };
  // Each case is wrapped in an array, the same shape as the event arguments.
  for (const auto& c : cases) EXPECT_EQ(IsAuthorizationFailure(Json::array({Json::parse(c.data)})), c.auth) << c.data;
}

// CampaignKey joins tenant, instance and campaign id with colons and does no validation.
// ParseDecimalInt64 covers the full int64 range, and rejects overflow, leading spaces and a lone
// sign.
TEST(RelayTypes, CampaignKeyAndDecimalIds) {
  EXPECT_EQ(CampaignKey(3, 7, "c-1"), "campaign:3:7:c-1");
  EXPECT_EQ(CampaignKey(-1, 9223372036854775807, ""), "campaign:-1:9223372036854775807:");
  EXPECT_EQ(ParseDecimalInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseDecimalInt64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseDecimalInt64(" 7"), std::nullopt);
  EXPECT_EQ(ParseDecimalInt64("-"), std::nullopt);
}

// Only a relative path under the downloads prefix is accepted, with one segment made of letters,
// digits, "_", "-" and ".". The segment must not be empty, must not hold "..", and must not end in
// a dot; no query, fragment, scheme or host is allowed.
TEST(CrmTypes, MediaProxyPaths) {
  struct Case {
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"/api/wa-media/vyn-desktop/downloads/abc", true},
      {"/api/wa-media/vyn-desktop/downloads/a_b-c.d.e", true},
      {"/api/wa-media/vyn-desktop/downloads/", false},
      {"/api/wa-media/vyn-desktop/downloads/a..b", false},
      {"/api/wa-media/vyn-desktop/downloads/a.", false},
      {"/api/wa-media/vyn-desktop/downloads/a?x=1", false},
      {"/api/wa-media/vyn-desktop/downloads/a#f", false},
      {"/api/wa-media/vyn-desktop/downloads/a/b", false},
      {"https://crm.test/api/wa-media/vyn-desktop/downloads/a", false},
      {"//evil/api/wa-media/vyn-desktop/downloads/a", false},
      {"/api/other/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidMediaProxyURL(c.path), c.ok) << c.path;
}

// The code ends up in the message and is kept as a category. The retry flag survives Wrap, and an
// optional cause stays reachable through Is.
TEST(CrmTypes, MediaUploadErrorsCarryCodeAndRetryFlag) {
  auto e = MediaUploadError("relay_unavailable", true);
  EXPECT_EQ(e.Message(), "media upload failed: relay_unavailable");
  EXPECT_TRUE(IsRetryableMediaUpload(e));
  auto wrapped = base::Wrap("upload", MediaUploadError("relay_init_rejected", false));
  EXPECT_FALSE(IsRetryableMediaUpload(wrapped));
  EXPECT_EQ(wrapped.FindCategory()->Category(), "relay_init_rejected");
  auto withCause = MediaUploadError("relay_cancelled", true, base::Error("context canceled", "context canceled"));
  EXPECT_TRUE(withCause.Is("context canceled"));
  EXPECT_TRUE(IsRetryableMediaUpload(withCause));
  EXPECT_FALSE(IsRetryableMediaUpload(base::Error("other")));
}

// Fields like id and chatJid are written even when empty. The media fields and ptt are left out
// until they are set, and the message must come back equal after a round trip.
TEST(CrmTypes, SyncMessageKeysAndOmissions) {
  SyncMessage m;
  m.ID = "m1";
  m.Timestamp = 5;
  m.SyncKind = "live";
  EXPECT_EQ(base::Json(m).dump(),
            R"({"id":"m1","chatJid":"","senderName":"","content":"","type":"","timestamp":5,"fromMe":false,"deliveryStatus":"","mediaMime":"","caption":"","replyTo":"","syncKind":"live"})");
  m.MediaURL = "/u";
  m.MediaSize = 9;
  // Once set, a false ptt is still written, so these fields are dropped only when unset, not when
  // false.
  m.PTT = false;
  auto j = base::Json(m);
  EXPECT_EQ(j["mediaUrl"], "/u");
  EXPECT_EQ(j["mediaSize"], 9);
  EXPECT_EQ(j["ptt"], false);
  EXPECT_EQ(j.get<SyncMessage>(), m);
}

}  // namespace
}  // namespace vyn::crm
