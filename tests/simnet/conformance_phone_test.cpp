// What a simulated phone does to its linked devices: contacts and history, files, played receipts,
// names and presence; and the client's logger.
#include "conformance_fixture.hpp"

namespace vyn::simnet {
namespace {

// The fixture's namespace brings its own (wa, wa::sim, chrono literals, Json).
using namespace conformance;

// Restarts the server in demo mode, the second StartServer argument, so the phone comes with
// contacts, chats and groups. The old server is stopped and released first. The new one binds a
// fresh random port on the same data directory and updates url_, so Pair then links to it.
TEST_F(Conformance, DemoPhoneGetsContactsAndHistory) {
  server_->Stop();
  server_.reset();
  StartServer(0, true);
  auto a = Pair("5511900000101");
  // Only the first history sync is checked: it must hold at least four conversations, one named
  // group chat and at least one image message.
  auto hs = a->log.Wait<HistorySyncEvent>();
  ASSERT_TRUE(hs);
  EXPECT_GE(hs->Conversations.size(), 4u);
  bool lid = false, media = false, group = false;
  // A group chat is found by the group server suffix in its ID and must also have a name; media is
  // set by any message in any conversation whose content has an image.
  for (auto& c : hs->Conversations) {
    group |= c.ID.find("@g.us") != std::string::npos && !c.Name.empty();
    for (auto& m : c.Messages) media |= m.Message && m.Message->Image.has_value();
  }
  // The contact and the LID mapping are read back from the device store, so the sync must have
  // been persisted and not only raised as an event.
  auto contact = a->store->GetContact(Phone("5511987650001"));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->PushName, "Mariana Souza");
  // The lookup returns a result holding an optional: ASSERT_TRUE checks the lookup itself,
  // has_value checks that a mapping exists.
  auto lidOf = a->store->GetLIDForPN(Phone("5541987650004"));
  ASSERT_TRUE(lidOf);
  lid = lidOf->has_value();
  EXPECT_TRUE(lid);
  EXPECT_TRUE(media);
  EXPECT_TRUE(group);
}

// Ages three messages in the network's database, then links one new device per case and checks
// that its first history holds only the texts that case's companion props allow.
TEST_F(Conformance, HistorySyncHonoursTheCompanionsSettings) {
  const std::string phone = "5511900000151";
  // Has the other account send text to phone and returns the message ID from the phone operation's
  // JSON reply.
  auto sent = [&](const std::string& text) {
    return PhoneOp("phone.send", Json{{"from", "5511900000152"}, {"to", phone}, {"text", text}})["id"].get<std::string>();
  };
  // A self note from the other account lies in none of phone's chats, so no case expects it. "oi"
  // goes from phone outward and keeps today's timestamp.
  PhoneOp("phone.send", Json{{"from", "5511900000152"}, {"to", "5511900000152"}, {"text", "nota"}});
  PhoneOp("phone.send", Json{{"from", phone}, {"to", "5511900000152"}, {"text", "oi"}});
  // Maps each message ID to how many days its timestamp is pushed back: 0, 10 and 400.
  std::map<std::string, int64_t> ageDays = {{sent("hoje"), 0}, {sent("semana passada"), 10}, {sent("ano passado"), 400}};
  {
    auto db = base::sqlite::Db::Open(data_.Join("network.db"));
    ASSERT_TRUE(db);
    // Rewrites ts in place. Subtracting days * 86400 treats ts as seconds, so the 10-day message
    // moves back 864000.
    for (const auto& [id, days] : ageDays)
      ASSERT_TRUE((*db)->Exec("UPDATE history SET ts = ts - ? WHERE id = ?", {days * 86400, id}));
  }
  // Props(fullSync, days). "recent only" leaves out the 400-day message even though 400 is under
  // its 3650-day limit. With full sync, 5 days keeps only the age-0 messages, 30 also keeps the
  // 10-day one, and 0 sets no limit, so all four come.
  struct Case {
    const char* name;
    CompanionProps props;
    std::set<std::string> want;
  } cases[] = {
      {"recent only", Props(false, 3650), {"oi", "hoje", "semana passada"}},
      {"full, 5 days", Props(true, 5), {"oi", "hoje"}},
      {"full, 30 days", Props(true, 30), {"oi", "hoje", "semana passada"}},
      {"full, no limit", Props(true, 0), {"oi", "hoje", "semana passada", "ano passado"}},
  };
  for (const auto& c : cases) {
    // Each case links a fresh device of the same phone with that case's props and reads its first
    // history.
    auto d = Pair(phone, c.props);
    auto hs = d->log.Wait<HistorySyncEvent>();
    ASSERT_TRUE(hs) << c.name;
    std::set<std::string> got;
    // Only plain conversation texts are collected; history entries without content are skipped.
    for (const auto& conv : hs->Conversations)
      for (const auto& m : conv.Messages)
        if (m.Message) got.insert(m.Message->Conversation);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A phone attaches a file: the kind follows its type, and the message describes exactly those bytes.
TEST_F(Conformance, APhoneSendsAFileAsTheMediaOfItsType) {
  auto d = Pair("5511900000171");
  // The same bytes, which open like a PDF, go out under every MIME type, so the kind of media must
  // follow the declared mime alone.
  const std::string bytes = std::string("%PDF-1.4 ") + std::string(3000, 'x');
  // slot points at the MessageContent member where the media must land; caption says whether that
  // kind keeps the caption.
  struct Case {
    const char* mime;
    std::optional<MediaMessage> MessageContent::*slot;
    bool caption;
  } cases[] = {
      {"image/jpeg", &MessageContent::Image, true},
      {"video/mp4", &MessageContent::Video, true},
      {"audio/ogg", &MessageContent::Audio, false},
      {"application/pdf", &MessageContent::Document, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    // The file travels base64-encoded in the JSON, and caption and file name are sent in every
    // case; the checks below decide which kinds keep them.
    auto r = PhoneOp("phone.send", Json{{"from", "5511900000172"}, {"to", "5511900000171"}, {"file", base::Base64Encode(bytes)},
                                        {"mime", c.mime}, {"caption", "veja"}, {"file_name", "tabela.pdf"}});
    auto got = d->log.Wait<MessageEvent>(WithID(r["id"].get<std::string>()));
    ASSERT_TRUE(got && got->Message);
    // Reads the optional member c.slot points at, e.g. Image for image/jpeg.
    const auto& media = (*got->Message).*c.slot;
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->Mimetype, c.mime);
    EXPECT_EQ(media->FileLength, bytes.size());
    // FileSHA256 is the raw digest of the plain bytes, compared as a string of those bytes.
    const auto sum = base::Sha256(bytes);
    EXPECT_EQ(media->FileSHA256, std::string(sum.begin(), sum.end()));
    EXPECT_EQ(media->Caption, c.caption ? "veja" : "");
    // Only the document keeps the file name, while audio is the one kind that drops the caption.
    EXPECT_EQ(media->FileName, c.slot == &MessageContent::Document ? "tabela.pdf" : "");
  }
  // An empty file is refused.
  EXPECT_FALSE(PhoneRequest(Deadline(), url_, "phone.send", Json{{"from", "5511900000172"}, {"to", "5511900000171"}, {"file", ""}}));
}

// b1 and b2 are devices of one account. b1 turns read receipts off, yet playing a voice note must
// still reach the sender and b1's other device.
TEST_F(Conformance, PlayedReceiptsReachTheSenderEvenWithoutReadReceipts) {
  auto a = Pair("5511900000161");
  auto b1 = Pair("5511900000162");
  auto b2 = Pair("5511900000162");
  ASSERT_TRUE(b1->client->SetPrivacySetting(Deadline(), kPrivacyReadReceipts, "none"));
  MessageContent voice;
  // The note needs no real blob: the test never downloads it, so PTT audio with a made-up direct
  // path is enough.
  voice.Audio = MediaMessage{};
  voice.Audio->Mimetype = "audio/ogg; codecs=opus";
  voice.Audio->PTT = true;
  voice.Audio->DirectPath = "/mms/audio/x";
  auto note = a->client->SendMessage(Deadline(), b1->Me(), voice);
  auto text = a->client->SendMessage(Deadline(), b1->Me(), Text("e este?"));
  ASSERT_TRUE(note && text);
  // Waiting for the later text lets both messages reach b1 before it marks them.
  ASSERT_TRUE(b1->log.Wait<MessageEvent>(WithID(text->ID)));
  // With read receipts off, reading the text must send a no "read" receipt, which is checked
  // below.
  ASSERT_TRUE(b1->client->MarkRead({text->ID}, 1, a->Me(), JID()));
  ASSERT_TRUE(b1->client->MarkPlayed({note->ID}, 1, a->Me(), JID()));
  // The played receipt lists only the note, with b1's account as both sender and chat.
  auto played = a->log.Wait<ReceiptEvent>([](const ReceiptEvent& r) { return r.Type == "played"; });
  ASSERT_TRUE(played);
  EXPECT_EQ(played->MessageIDs, std::vector<std::string>{note->ID});
  EXPECT_EQ(played->Sender, b1->Me());
  EXPECT_EQ(played->Chat, b1->Me());
  // b2 learns of the play as a played-self receipt for the same ID.
  EXPECT_TRUE(b2->log.Wait<ReceiptEvent>([&](const ReceiptEvent& r) {
    return r.Type == "played-self" && r.MessageIDs == std::vector<std::string>{note->ID};
  }));
  // MarkRead came before MarkPlayed, so the test takes the played receipt's arrival to mean any
  // read receipt would already be logged.
  for (auto& r : a->log.All<ReceiptEvent>()) EXPECT_NE(r.Type, "read");
  // The sender's phone shows the note as played.
  auto state = PhoneOp("phone.state", Json{{"phone", a->phone}});
  // status stays 0 if the note is missing from the phone's list, so the check fails then as well.
  int status = 0;
  for (auto& m : state["messages"])
    if (m["id"] == note->ID) status = m["status"].get<int>();
  EXPECT_EQ(status, 5);
}

// a and b become contacts through a message; stranger never writes to b, so it must not hear b's
// new name.
TEST_F(Conformance, PushNameChangesReachContactsAndTheOwnDevices) {
  auto a = Pair("5511900000171");
  auto b = Pair("5511900000172");
  auto stranger = Pair("5511900000173");
  auto hello = a->client->SendMessage(Deadline(), b->Me(), Text("oi"));  // makes them contacts
  ASSERT_TRUE(hello);
  // The change is made only after delivery, so the contact link already exists when the name
  // changes.
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(hello->ID)));
  // Kept to check the event's OldPushName.
  std::string old = b->store->PushName();
  // The change is made on b's phone, not through a client; both a and b's own device must hear it.
  PhoneOp("phone.push_name", Json{{"phone", b->phone}, {"name", "Bruna Vendas"}});
  auto seen = a->log.Wait<PushNameEvent>([](const PushNameEvent& e) { return e.NewPushName == "Bruna Vendas"; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->JID, b->Me());
  EXPECT_EQ(seen->OldPushName, old);
  // a's contact store must be updated as well, not only an event raised.
  EXPECT_EQ(a->store->GetContact(b->Me())->PushName, "Bruna Vendas");
  ASSERT_TRUE(b->log.Wait<PushNameEvent>([](const PushNameEvent& e) { return e.NewPushName == "Bruna Vendas"; }));
  EXPECT_EQ(b->store->PushName(), "Bruna Vendas");
  // Messages carry the new name; an account that does not know b heard nothing.
  auto after = b->client->SendMessage(Deadline(), a->Me(), Text("novo nome"));
  ASSERT_TRUE(after);
  auto m = a->log.Wait<MessageEvent>(WithID(after->ID));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Info.PushName, "Bruna Vendas");
  // Checked without waiting: a has by now received a later message from b.
  for (auto& e : stranger->log.All<PushNameEvent>()) EXPECT_NE(e.NewPushName, "Bruna Vendas");

  // Refused in turn: an empty name, a line break, 101 characters, and a phone with no account.
  for (const auto& bad : {Json{{"phone", b->phone}, {"name", ""}}, Json{{"phone", b->phone}, {"name", "a\nb"}},
                          Json{{"phone", b->phone}, {"name", std::string(101, 'x')}},
                          Json{{"phone", "5511900000999"}, {"name", "Ninguém"}}})
    EXPECT_FALSE(PhoneRequest(Deadline(), url_, "phone.push_name", bad)) << bad.dump();
}

TEST_F(Conformance, PresenceFollowsLastSeenAndOnlinePrivacy) {
  auto a = Pair("5511900000181");
  auto b = Pair("5511900000182");
  auto hello = b->client->SendMessage(Deadline(), a->Me(), Text("oi"));  // a has b as a contact
  ASSERT_TRUE(hello);
  ASSERT_TRUE(a->log.Wait<MessageEvent>(WithID(hello->ID)));
  // Per case: whether a hears b's unavailable presence at all, and whether it carries a last-seen
  // time. match_last_seen makes online follow last seen: with "none" nothing is heard; with
  // "contacts" a gets through thanks to the earlier message.
  struct Case {
    const char* last;
    const char* online;
    bool heard;
    bool lastSeen;
  } cases[] = {
      {"all", "all", true, true},
      {"none", "all", true, false},
      {"all", "none", false, false},
      {"none", "match_last_seen", false, false},
      {"contacts", "match_last_seen", true, true},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.last) + "/" + c.online;
    ASSERT_TRUE(b->client->SetPrivacySetting(Deadline(), kPrivacyLastSeen, c.last)) << name;
    ASSERT_TRUE(b->client->SetPrivacySetting(Deadline(), kPrivacyOnline, c.online)) << name;
    // Only events after this position count, so presences from earlier cases cannot satisfy this
    // one.
    size_t from = a->log.Size();
    ASSERT_TRUE(b->client->SendPresence(kPresenceUnavailable));
    // Typing goes out after the presence on the same path: once it arrives, so would have the
    // presence.
    ASSERT_TRUE(b->client->SendChatPresence(a->Me(), kChatComposing, ""));
    ASSERT_TRUE(a->log.Wait<ChatPresenceEvent>(nullptr, from)) << name;
    auto heard = a->log.All<PresenceEvent>(from);
    // Exactly one presence when allowed, none otherwise.
    ASSERT_EQ(heard.size(), c.heard ? 1u : 0u) << name;
    if (c.heard) {
      EXPECT_EQ(heard[0].From, b->Me()) << name;
      EXPECT_TRUE(heard[0].Unavailable) << name;
      // A positive LastSeen means a time came with it; last seen "none" drops it even when online
      // is "all".
      EXPECT_EQ(heard[0].LastSeen > 0, c.lastSeen) << name;
    }
  }
}

// A shared LogRecorder is passed through Pair, so the client's own warnings can be awaited by
// level and text.
TEST_F(Conformance, ClientWarningsGoToItsLogger) {
  auto log = std::make_shared<LogRecorder>();
  auto a = Pair("5511900000191", Props(), log);
  // Dropping the server cuts the connection; with the fast backoff the client soon retries, and
  // its first attempt fails.
  server_->Stop();
  server_.reset();
  ASSERT_TRUE(a->log.Wait<Disconnected>());
  EXPECT_TRUE(log->Wait(LogLevel::Warn, "connection to the network lost"));
  EXPECT_TRUE(log->Wait(LogLevel::Warn, "connection attempt 1 failed"));
}

}  // namespace
}  // namespace vyn::simnet
