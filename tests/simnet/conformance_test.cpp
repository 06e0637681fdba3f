// The client boundary against the simulated network: pairing, messages of every kind, receipts,
// devices, groups and presence.
#include "conformance_fixture.hpp"

namespace vyn::simnet {
namespace {

// The fixture's namespace brings its own (wa, wa::sim, chrono literals, Json).
using namespace conformance;

// Short TTLs and a count of three make the QR channel go through all its codes quickly and end in
// a timeout with no scan.
TEST_F(Conformance, PairingCodesRotateThenTimeOut) {
  ClientOptions o = FastOptions(url_);
  o.firstCodeTTL = 60ms;
  o.nextCodeTTL = 20ms;
  o.codeCount = 3;
  // Built directly rather than through Pair, since no phone must scan.
  TestDevice d(url_, o);
  auto qr = d.client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(qr);
  ASSERT_TRUE(d.client->Connect());
  std::vector<std::string> codes;
  std::string last;
  // Next returns empty once the channel is done, which ends the loop; last keeps the final event's
  // name.
  while (auto item = (*qr)->Next(Deadline())) {
    if (item->Event == "code") codes.push_back(item->Code);
    last = item->Event;
  }
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(last, "timeout");
  std::set<std::string> refs;
  for (const auto& c : codes) {
    // A code has four comma-separated parts: the first is a reference that must differ between
    // codes, the second decodes to 32 bytes.
    auto parts = base::Split(c, ',');
    ASSERT_EQ(parts.size(), 4u) << c;
    refs.insert(parts[0]);
    EXPECT_EQ(base::Base64Decode(parts[1])->size(), 32u);
  }
  EXPECT_EQ(refs.size(), 3u);
  // After the timeout the client is disconnected and has stored no device ID.
  EXPECT_FALSE(d.client->IsConnected());
  EXPECT_FALSE(d.store->ID());
  // The network withdraws the expired code (the client's stop reaches it on its own connection,
  // in no fixed order with ours); then it cannot be scanned.
  auto offered = [&] {
    // Asks the network's pairing queue whether the last code is still listed.
    const Json pairing = PhoneOp("phone.pairing", Json::object());
    for (const auto& c : pairing["codes"])
      if (c["code"] == codes.back()) return true;
    return false;
  };
  // Polls every 10 ms for at most kWait and stops as soon as the code is gone.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (offered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(offered());
  // A scan of the withdrawn code fails.
  auto r = PhoneRequest(Deadline(), url_, "phone.scan", Json{{"phone", "5511900000009"}, {"code", codes.back()}});
  EXPECT_FALSE(r);
}

TEST_F(Conformance, PairingLinksDeviceWithHistoryAndSurvivesReconnect) {
  // The phone already has a conversation before the device links.
  PhoneOp("phone.send", Json{{"from", "5511900000002"}, {"to", "5511900000002"}, {"text", "self"}});
  // This message sent before linking must show up in the new device's history as an unread
  // incoming message.
  PhoneOp("phone.send", Json{{"from", "5511900000001"}, {"to", "5511900000002"}, {"text", "antes do pareamento"}});
  auto a = Pair("5511900000002");
  // The ID names the phone's user and a nonzero device, and the store keeps the same ID.
  auto ps = a->log.Wait<PairSuccess>();
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->ID.User, "5511900000002");
  EXPECT_NE(ps->ID.Device, 0);
  ASSERT_TRUE(a->store->ID());
  EXPECT_EQ(*a->store->ID(), ps->ID);
  EXPECT_FALSE(a->store->PushName().empty());
  EXPECT_TRUE(a->log.Wait<PushNameEvent>());
  // Waits for the history holding the chat with the sender, since another history event may come
  // first.
  auto hs = a->log.Wait<HistorySyncEvent>([](const HistorySyncEvent& h) {
    for (auto& c : h.Conversations)
      if (c.ID == "5511900000001@s.whatsapp.net") return true;
    return false;
  });
  ASSERT_TRUE(hs);
  for (auto& c : hs->Conversations) {
    if (c.ID != "5511900000001@s.whatsapp.net") continue;
    ASSERT_FALSE(c.Messages.empty());
    EXPECT_EQ(c.Messages.back().Message->Conversation, "antes do pareamento");
    // One unread: the single incoming message, which nobody has read.
    EXPECT_EQ(c.UnreadCount, 1u);
    EXPECT_FALSE(c.Messages.back().Key->FromMe);
  }
  EXPECT_TRUE(a->client->IsConnected());
  // A paired device logs in again after Disconnect and gets no second history.
  a->client->Disconnect();
  EXPECT_FALSE(a->client->IsConnected());
  // Counts the Connected events before reconnecting, so the wait below can look for a later one.
  size_t before = a->log.All<Connected>().size();
  ASSERT_TRUE(a->client->Connect());
  ASSERT_TRUE(a->log.Wait<Connected>(nullptr, 0));
  EXPECT_TRUE(a->log.Wait<Connected>([&, n = size_t(0)](const Connected&) mutable { return ++n > before; }));
  // The first history comes again only when its acknowledgement had not left before the
  // disconnect (a redelivery, the same conversations); a new history never comes.
  auto histories = a->log.All<HistorySyncEvent>();
  // One or two histories, each matching the first in sync type and number of conversations.
  ASSERT_GE(histories.size(), 1u);
  EXPECT_LE(histories.size(), 2u);
  for (const auto& h : histories) {
    EXPECT_EQ(h.SyncType, histories[0].SyncType);
    EXPECT_EQ(h.Conversations.size(), histories[0].Conversations.size());
  }
}

// One message of each kind the client sends, used to check that each one comes through unchanged.
std::vector<MessageContent> EveryKind() {
  std::vector<MessageContent> out;
  out.push_back(Text("olá"));
  MessageContent m;
  m.ExtendedText = ExtendedTextMessage{"veja\nhttps://x.y", "https://x.y", 0, ContextInfo{"Q1", ""}};
  out.push_back(m);
  // Every media slot gets the same made-up fields with fixed 32-byte keys and digests; nothing is
  // uploaded, and PTT is set only for audio.
  for (auto slot : {&MessageContent::Image, &MessageContent::Video, &MessageContent::Audio, &MessageContent::Document,
                    &MessageContent::Sticker}) {
    MessageContent x;
    MediaMessage media;
    media.Mimetype = "image/jpeg";
    media.Caption = "c";
    media.DirectPath = "/mms/image/x";
    media.MediaKey = std::string(32, 'k');
    media.FileSHA256 = std::string(32, 's');
    media.FileEncSHA256 = std::string(32, 'e');
    media.FileLength = 10;
    media.PTT = slot == &MessageContent::Audio;
    x.*slot = media;
    out.push_back(x);
  }
  m = {};
  m.Location = LocationMessage{-23.5, -46.25, "", ""};
  out.push_back(m);
  m = {};
  m.LiveLocation = LiveLocationMessage{1, 2, "c"};
  out.push_back(m);
  m = {};
  m.Contact = ContactMessage{"Ana", "BEGIN:VCARD\nVERSION:3.0\nFN:Ana\nEND:VCARD"};
  out.push_back(m);
  m = {};
  m.PollCreation = PollCreationMessage{"Qual?", {"a", "b", "c"}, 1};
  out.push_back(m);
  // Revoke, edit and reaction all point at ID "R1", which is never sent; here they are only
  // content to round-trip.
  out.push_back(BuildRevoke("5511900000011@s.whatsapp.net", "", "R1"));
  out.push_back(BuildEdit("5511900000011@s.whatsapp.net", "R1", Text("editado")));
  m = {};
  m.Reaction = ReactionMessage{MessageKey{"5511900000011@s.whatsapp.net", true, "R1", ""}, "❤️", 1};
  out.push_back(m);
  m = {};
  m.Template = TemplateMessage{HydratedTemplate{"t", ""}};
  out.push_back(m);
  m = {};
  m.HighlyStructured = HighlyStructuredMessage{std::nullopt, "el", {"p"}};
  out.push_back(m);
  m = {};
  m.List = ListMessage{"L", "d"};
  out.push_back(m);
  m = {};
  m.Buttons = ButtonsMessage{"b"};
  out.push_back(m);
  m = {};
  // View-once wraps a text message in a Box.
  m.ViewOnceV2 = ViewOnceMessage{Box<MessageContent>(Text("uma vez"))};
  out.push_back(m);
  return out;
}

TEST_F(Conformance, TwoAccountsExchangeEveryKindWithReceipts) {
  auto a = Pair("5511900000011");
  auto b = Pair("5511900000012");
  auto kinds = EveryKind();
  std::vector<std::string> ids;
  // All messages are sent before any is awaited, and each is then found by its ID, so arrival
  // order is not assumed.
  for (const auto& k : kinds) {
    auto r = a->client->SendMessage(Deadline(), b->Me(), k);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_GT(r->Timestamp, 0);
    ids.push_back(r->ID);
  }
  for (size_t i = 0; i < kinds.size(); ++i) {
    auto got = b->log.Wait<MessageEvent>(WithID(ids[i]));
    ASSERT_TRUE(got) << i;
    ASSERT_TRUE(got->Message) << i;
    // Whole-content equality; on a mismatch the received content is printed as JSON.
    EXPECT_TRUE(*got->Message == kinds[i]) << i << ": " << ContentToJson(*got->Message).dump();
    EXPECT_EQ(got->Info.Chat, a->Me());
    EXPECT_EQ(got->Info.Sender.User, a->phone);
    EXPECT_FALSE(got->Info.IsFromMe);
    EXPECT_FALSE(got->Info.PushName.empty());
  }
  // Delivery receipt from b, then read after b marks read.
  auto delivered = a->log.Wait<ReceiptEvent>([&](const ReceiptEvent& r) {
    // An empty Type marks a plain delivery receipt; this one must list only the first message.
    return r.Type.empty() && r.MessageIDs == std::vector<std::string>{ids[0]};
  });
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->Chat, b->Me());
  EXPECT_EQ(delivered->Sender, b->Me());
  EXPECT_FALSE(delivered->IsGroup);
  // Both IDs are read in one call and must come back in one read receipt, in the same order.
  ASSERT_TRUE(b->client->MarkRead({ids[0], ids[1]}, 1700000000, a->Me(), JID()));
  auto read = a->log.Wait<ReceiptEvent>([](const ReceiptEvent& r) { return r.Type == "read"; });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->MessageIDs, (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(read->Sender, b->Me());
  // The phone of a sees the message it sent from the linked device.
  auto state = PhoneOp("phone.state", Json{{"phone", a->phone}});
  bool seen = false;
  // The sending phone lists the device's message as its own.
  for (auto& m : state["messages"]) seen |= m["id"] == ids[0] && m["from_me"] == true;
  EXPECT_TRUE(seen);
}

TEST_F(Conformance, EveryDeviceOfAnAccountSeesItsMessages) {
  auto a1 = Pair("5511900000131");
  auto a2 = Pair("5511900000131");
  auto b = Pair("5511900000132");
  // Two devices linked to one phone get different device numbers.
  ASSERT_NE(a1->store->ID()->Device, a2->store->ID()->Device);
  auto out = a1->client->SendMessage(Deadline(), b->Me(), Text("de um aparelho"));
  ASSERT_TRUE(out);
  // a2 sees a1's outgoing message as from me, in the chat with b.
  auto own = a2->log.Wait<MessageEvent>(WithID(out->ID));
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->Info.IsFromMe);
  EXPECT_EQ(own->Info.Chat, b->Me());
  auto in = b->client->SendMessage(Deadline(), a1->Me(), Text("para os dois"));
  ASSERT_TRUE(in);
  for (auto* d : {a1.get(), a2.get()}) {
    auto got = d->log.Wait<MessageEvent>(WithID(in->ID));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->Info.IsFromMe);
    EXPECT_EQ(got->Info.Chat, b->Me());
  }
  // Reading on one device tells the other.
  ASSERT_TRUE(a1->client->MarkRead({in->ID}, 1, b->Me(), JID()));
  // a2 gets read-self, and b gets read with the account's JID as sender.
  EXPECT_TRUE(a2->log.Wait<ReceiptEvent>([](const ReceiptEvent& r) { return r.Type == "read-self"; }));
  EXPECT_TRUE(b->log.Wait<ReceiptEvent>([&](const ReceiptEvent& r) { return r.Type == "read" && r.Sender == a1->Me(); }));
}

TEST_F(Conformance, ReadReceiptsFollowThePrivacySetting) {
  auto a = Pair("5511900000141");
  auto b = Pair("5511900000142");
  ASSERT_TRUE(b->client->SetPrivacySetting(Deadline(), kPrivacyReadReceipts, "none"));
  auto m = a->client->SendMessage(Deadline(), b->Me(), Text("leu?"));
  ASSERT_TRUE(m);
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(m->ID)));
  // MarkRead still succeeds with receipts off; it just sends a no read receipt.
  ASSERT_TRUE(b->client->MarkRead({m->ID}, 1, a->Me(), JID()));
  // Whatever b's read would have sent reaches a before this later message.
  auto marker = b->client->SendMessage(Deadline(), a->Me(), Text("marcador"));
  ASSERT_TRUE(marker);
  ASSERT_TRUE(a->log.Wait<MessageEvent>(WithID(marker->ID)));
  // No read receipt anywhere in a's log.
  for (auto& r : a->log.All<ReceiptEvent>()) EXPECT_NE(r.Type, "read");
}

TEST_F(Conformance, CallerChosenIdDeliversOnce) {
  auto a = Pair("5511900000021");
  auto b = Pair("5511900000022");
  // With a caller-given ID, the resend returns the first send's ID and timestamp, and b gets a
  // single copy.
  auto first = a->client->SendMessage(Deadline(), b->Me(), Text("uma vez"), SendExtra{"CRM-STABLE-1"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, "CRM-STABLE-1");
  auto again = a->client->SendMessage(Deadline(), b->Me(), Text("uma vez"), SendExtra{"CRM-STABLE-1"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, "CRM-STABLE-1");
  EXPECT_EQ(again->Timestamp, first->Timestamp);
  // Sent after both, so once it arrives any second copy would have arrived too.
  auto marker = a->client->SendMessage(Deadline(), b->Me(), Text("marcador"));
  ASSERT_TRUE(marker);
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(marker->ID)));
  int copies = 0;
  for (auto& m : b->log.All<MessageEvent>()) copies += m.Info.ID == "CRM-STABLE-1";
  EXPECT_EQ(copies, 1);
}

TEST_F(Conformance, GroupsFanOutWithReceiptsAndInfoEvents) {
  auto a = Pair("5511900000031");
  auto b = Pair("5511900000032");
  auto c = Pair("5511900000033");
  // The third member names user "abc", which has no account. Three participants come back with the
  // creator first as super admin, so that user is left out.
  auto g = a->client->CreateGroup(Deadline(), "Vendas", {b->Me(), c->Me(), JID("abc", std::string(kUserServer))});
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->JID.Server, kGroupServer);
  EXPECT_EQ(g->Name, "Vendas");
  ASSERT_EQ(g->Participants.size(), 3u);
  EXPECT_TRUE(g->Participants[0].IsSuperAdmin);
  // b hears the creation as a GroupInfoEvent for the group's JID.
  EXPECT_TRUE(b->log.Wait<GroupInfoEvent>([&](const GroupInfoEvent& e) { return e.JID == g->JID; }));

  auto sent = a->client->SendMessage(Deadline(), g->JID, Text("bom dia, equipe"));
  ASSERT_TRUE(sent);
  for (auto* d : {b.get(), c.get()}) {
    auto m = d->log.Wait<MessageEvent>(WithID(sent->ID));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Info.IsGroup);
    EXPECT_EQ(m->Info.Chat, g->JID);
    EXPECT_EQ(m->Info.Sender.User, a->phone);
  }
  // Each member's delivery receipt reaches a as a group receipt with that member as sender.
  for (auto* d : {b.get(), c.get()}) {
    auto r = a->log.Wait<ReceiptEvent>([&](const ReceiptEvent& e) {
      return e.IsGroup && e.Chat == g->JID && e.Sender == d->Me() && e.Type.empty();
    });
    EXPECT_TRUE(r) << d->phone;
  }
  // In a group, MarkRead takes the group as chat and the message's author as sender.
  ASSERT_TRUE(b->client->MarkRead({sent->ID}, 1, g->JID, a->Me()));
  EXPECT_TRUE(a->log.Wait<ReceiptEvent>([&](const ReceiptEvent& e) {
    return e.Type == "read" && e.IsGroup && e.Sender == b->Me() && e.MessageIDs.front() == sent->ID;
  }));

  ASSERT_TRUE(a->client->SetGroupName(Deadline(), g->JID, "Vendas SP"));
  ASSERT_TRUE(a->client->SetGroupTopic(Deadline(), g->JID, "", "", "metas"));
  EXPECT_TRUE(c->log.Wait<GroupInfoEvent>([](const GroupInfoEvent& e) { return e.Name && *e.Name == "Vendas SP"; }));
  auto info = b->client->GetGroupInfo(Deadline(), g->JID);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "Vendas SP");
  EXPECT_EQ(info->Topic, "metas");
  // Only admins change members; promote b, then b removes c.
  EXPECT_FALSE(b->client->UpdateGroupParticipants(Deadline(), g->JID, {c->Me()}, kParticipantRemove));
  ASSERT_TRUE(a->client->UpdateGroupParticipants(Deadline(), g->JID, {b->Me()}, kParticipantPromote));
  ASSERT_TRUE(b->client->UpdateGroupParticipants(Deadline(), g->JID, {c->Me()}, kParticipantRemove));
  EXPECT_TRUE(c->log.Wait<GroupInfoEvent>([&](const GroupInfoEvent& e) { return !e.Leave.empty() && e.Leave[0] == c->Me(); }));
  // c can no longer send to the group once removed.
  EXPECT_FALSE(c->client->SendMessage(Deadline(), g->JID, Text("ainda estou?")));
  auto joined = b->client->GetJoinedGroups(Deadline());
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->size(), 1u);
  // After the removal only a and b remain.
  EXPECT_EQ((*joined)[0].Participants.size(), 2u);
  ASSERT_TRUE(b->client->LeaveGroup(Deadline(), g->JID));
  // b is in no group after leaving.
  EXPECT_TRUE(b->client->GetJoinedGroups(Deadline())->empty());
}

TEST_F(Conformance, PresenceAndTyping) {
  auto a = Pair("5511900000041");
  auto b = Pair("5511900000042");
  auto hello = a->client->SendMessage(Deadline(), b->Me(), Text("oi"));  // makes them contacts
  ASSERT_TRUE(hello);
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(hello->ID)));
  // Sent after the message that makes them contacts, so a is allowed to hear it.
  ASSERT_TRUE(b->client->SendPresence(kPresenceAvailable));
  auto p = a->log.Wait<PresenceEvent>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->From, b->Me());
  EXPECT_FALSE(p->Unavailable);
  ASSERT_TRUE(b->client->SendChatPresence(a->Me(), kChatComposing, ""));
  auto cp = a->log.Wait<ChatPresenceEvent>();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->Chat, b->Me());
  EXPECT_EQ(cp->State, "composing");
  // Only the known presence constants are accepted; "away" and "typing" are refused.
  EXPECT_FALSE(b->client->SendPresence("away"));
  EXPECT_FALSE(b->client->SendChatPresence(a->Me(), "typing", ""));
}

}  // namespace
}  // namespace vyn::simnet
