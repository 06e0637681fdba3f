/*
 * Exercises the service's sending side against the fixture's fake network, net_, which records
 * sends, uploads, presences and read receipts, and can be told to fail. For each send kind the
 * tests check the content handed to the network, the own message stored locally with one "sent"
 * activity, and the wording and prefixes of errors. They also check that file and text limits are
 * enforced before anything is uploaded or sent, and that everything is refused without a
 * connection. Further tests cover how read receipts are grouped per group sender, how media is
 * found through the pipeline and then the cache, the media type chosen for downloads, and local
 * starring. One test runs on the simulated end-to-end network to show that texts at the limit fit
 * in a frame.
 */
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "service_fixture.hpp"
#include "sim_fixture.hpp"
#include "testutil/fifo.hpp"
#include "whatsapp/send_limits.hpp"

namespace vyn::whatsapp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kAna = "5511911111111@s.whatsapp.net";
const std::string kGroup = "120363000000000001@g.us";
// The device JID of the fixture's own account; every stored own message and its "sent" activity is
// expected to carry it.
const std::string kOwn = "5511900000000:7@s.whatsapp.net";

class SendTest : public ServiceFixture {
 protected:
  // Every test in this fixture starts with the service connected.
  void SetUp() override { StartConnected(); }
  // The fake network's lists are read under its mutex; net_.sent must hold at least one send when
  // this is called.
  SentMessage LastSent() {
    std::lock_guard lk(net_.mu);
    return net_.sent.back();
  }
  size_t SentCount() {
    std::lock_guard lk(net_.mu);
    return net_.sent.size();
  }
  size_t UploadCount() {
    std::lock_guard lk(net_.mu);
    return net_.uploads.size();
  }
  // A file of that size that takes no disk space (it reads as zeros).
  std::string SparseFile(const std::string& name, uint64_t size) {
    std::string path = tmp_.Join(name);
    EXPECT_TRUE(base::WriteFile(path, ""));
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  }
  // A missing message fails the test and yields a default Message, so the comparison that follows
  // fails instead of dereferencing nothing.
  Message Stored(const std::string& chat, const std::string& id) {
    auto m = svc_->StoredChats().GetMessage(chat, id);
    EXPECT_TRUE(m) << id;
    return m ? *m : Message{};
  }
};

TEST_F(SendTest, EverySendIsRecordedAsALocalOwnMessage) {
  std::string file = tmp_.Join("foto.png");
  // Nine bytes, so the upload records FileLength 9.
  ASSERT_TRUE(base::WriteFile(file, "\x89PNG data"));  // not a whole PNG signature: no known type
  std::string png = tmp_.Join("real.png");
  // The explicit length keeps the embedded NUL bytes that would otherwise end the literal.
  ASSERT_TRUE(base::WriteFile(png, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)));
  struct Case {
    const char* name;
    std::function<base::Status()> send;
    std::function<void(const wa::MessageContent&)> checkSent;
    // Only the kind-specific fields are set here; the loop fills in the parts that every case
    // shares.
    Message want;  // ID, Sender, FromMe, DeliveryStatus, Timestamp filled below
  } cases[] = {
      {"text", [&] { return svc_->Sending().SendText("5511911111111", "oi", ""); },
       [](const wa::MessageContent& c) {
         EXPECT_EQ(c.Conversation, "oi");
         EXPECT_FALSE(c.ExtendedText);
       },
       Message{.Content = "oi", .Type = "text"}},
      {"reply", [&] { return svc_->Sending().SendText(kAna, "sim", "Q1"); },
       [](const wa::MessageContent& c) {
         EXPECT_EQ(c.Conversation, "");
         ASSERT_TRUE(c.ExtendedText && c.ExtendedText->Context);
         EXPECT_EQ(c.ExtendedText->Text, "sim");
         EXPECT_EQ(*c.ExtendedText->Context, (wa::ContextInfo{.StanzaID = "Q1"}));
       },
       Message{.Content = "sim", .Type = "text", .ReplyTo = "Q1"}},
      {"forward", [&] { return svc_->Sending().ForwardMessage(kAna, "encaminhada"); },
       [](const wa::MessageContent& c) { EXPECT_EQ(c.Conversation, "encaminhada"); },
       Message{.Content = "encaminhada", .Type = "text"}},
      {"link", [&] { return svc_->Sending().SendLink(kAna, "https://a.example", "veja"); },
       [](const wa::MessageContent& c) {
         ASSERT_TRUE(c.ExtendedText);
         EXPECT_EQ(c.ExtendedText->Text, "veja\nhttps://a.example");
         EXPECT_EQ(c.ExtendedText->MatchedText, "https://a.example");
       },
       Message{.Content = "veja\nhttps://a.example", .Type = "text"}},
      {"bare link", [&] { return svc_->Sending().SendLink(kAna, "https://a.example", ""); },
       [](const wa::MessageContent& c) { EXPECT_EQ(c.ExtendedText->Text, "https://a.example"); },
       Message{.Content = "https://a.example", .Type = "text"}},
      {"image", [&] { return svc_->Sending().SendMedia(kAna, "image", file, "legenda"); },
       [](const wa::MessageContent& c) {
         ASSERT_TRUE(c.Image);
         EXPECT_EQ(c.Image->Mimetype, "image/jpeg");  // content of no known type: the kind's own
         EXPECT_EQ(c.Image->Caption, "legenda");
         EXPECT_EQ(c.Image->DirectPath, "/mms/u");
         EXPECT_EQ(c.Image->FileLength, 9u);
       },
       Message{.Content = "legenda", .Type = "image"}},
      {"png image", [&] { return svc_->Sending().SendMedia(kAna, "image", png, ""); },
       [](const wa::MessageContent& c) { EXPECT_EQ(c.Image->Mimetype, "image/png"); },  // what the content is
       Message{.Content = "", .Type = "image"}},
      {"audio", [&] { return svc_->Sending().SendMedia(kAna, "audio", file, "ignored"); },
       [](const wa::MessageContent& c) {
         ASSERT_TRUE(c.Audio);
         EXPECT_EQ(c.Audio->Mimetype, "audio/ogg; codecs=opus");
         EXPECT_EQ(c.Audio->Caption, "");
         EXPECT_FALSE(c.Audio->PTT);
       },
       Message{.Content = "ignored", .Type = "audio"}},
      {"document", [&] { return svc_->Sending().SendMedia(kAna, "document", file, "contrato"); },
       [](const wa::MessageContent& c) {
         ASSERT_TRUE(c.Document);
         EXPECT_EQ(c.Document->Mimetype, "application/octet-stream");
         EXPECT_EQ(c.Document->Caption, "contrato");
         EXPECT_EQ(c.Document->FileName, "");
       },
       Message{.Content = "contrato", .Type = "document"}},
      {"video", [&] { return svc_->Sending().SendMedia(kAna, "video", file, ""); },
       [](const wa::MessageContent& c) { EXPECT_EQ(c.Video->Mimetype, "video/mp4"); },
       Message{.Content = "", .Type = "video"}},
      {"location", [&] { return svc_->Sending().SendLocation(kAna, -23.55, -46.63); },
       [](const wa::MessageContent& c) {
         EXPECT_EQ(c.Location->DegreesLatitude, -23.55);
         EXPECT_EQ(c.Location->DegreesLongitude, -46.63);
       },
       Message{.Type = "location", .Latitude = -23.55, .Longitude = -46.63}},
      {"contact", [&] { return svc_->Sending().SendContact(kAna, "Bia", "5511966666666"); },
       [](const wa::MessageContent& c) {
         EXPECT_EQ(c.Contact->DisplayName, "Bia");
         EXPECT_EQ(c.Contact->Vcard,
                   "BEGIN:VCARD\nVERSION:3.0\nFN:Bia\nTEL;type=CELL;type=VOICE;waid=5511966666666:+5511966666666\n"
                   "END:VCARD");
       },
       Message{.Content = "Bia", .Type = "contact"}},
      {"poll", [&] { return svc_->Sending().SendPoll(kAna, "Almoço?", {"sim", "não"}, 1); },
       [](const wa::MessageContent& c) {
         EXPECT_EQ(c.PollCreation, (wa::PollCreationMessage{"Almoço?", {"sim", "não"}, 1}));
       },
       Message{.Type = "poll", .PollQuestion = "Almoço?", .PollOptions = {"sim", "não"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.send());
    SentMessage sent = LastSent();
    // The first case sends to a bare number and still lands at kAna's JID.
    EXPECT_EQ(sent.To.String(), kAna);  // a bare number goes to the phone server
    c.checkSent(sent.Content);
    // The fake network numbers its sends, and the stored ID and timestamp follow its counter:
    // nextID 3 gives "SENT3" and 1700000003.
    std::string id = "SENT" + std::to_string(net_.nextID);
    Message want = c.want;
    want.ID = id;
    want.ChatJID = kAna;
    want.Sender = kOwn;
    want.FromMe = true;
    want.DeliveryStatus = "sent";
    want.IsRead = false;
    want.Timestamp = 1700000000 + net_.nextID;
    EXPECT_EQ(Stored(kAna, id), want);
    // Exactly one activity per send, and it comes from the local side, not from the network.
    auto acts = svc_->StoredChats().GetMessageActivities(kAna, id);
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].Activity, "sent");
    EXPECT_EQ(acts[0].Source, "local");
    EXPECT_EQ(acts[0].ActorJID, kOwn);
  }
  // Only the five media cases upload, in the order they ran; text, link, location, contact and
  // poll sends do not.
  EXPECT_THAT(net_.uploads,
              ElementsAre(wa::kMediaImage, wa::kMediaImage, wa::kMediaAudio, wa::kMediaDocument, wa::kMediaVideo));
  EXPECT_TRUE(emits_.Names().empty());  // sending announces nothing of its own
}

// Reactions, revokes and edits reach the network, yet afterwards no chat exists locally.
TEST_F(SendTest, ControlMessagesAreSentButNotRecorded) {
  ASSERT_TRUE(svc_->Sending().ReactToMessage("M1", kAna, "❤️"));
  auto r = LastSent().Content.Reaction;
  ASSERT_TRUE(r);
  // The key names the chat, marks the message as own and carries the target ID.
  EXPECT_EQ(r->Key, (wa::MessageKey{kAna, true, "M1", ""}));
  EXPECT_EQ(r->Text, "❤️");
  // The reaction timestamp is in milliseconds, so it is above the fixture's base second count
  // times 1000.
  EXPECT_GT(r->SenderTimestampMS, 1700000000000);

  ASSERT_TRUE(svc_->Sending().RevokeMessage("M1", kAna));
  auto p = LastSent().Content.Protocol;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Type, wa::ProtocolType::Revoke);
  EXPECT_EQ(p->Key, (wa::MessageKey{kAna, true, "M1", ""}));

  ASSERT_TRUE(svc_->Sending().EditMessage("M1", kAna, "corrigido"));
  p = LastSent().Content.Protocol;
  EXPECT_EQ(p->Type, wa::ProtocolType::MessageEdit);
  EXPECT_EQ(p->EditedMessage->Conversation, "corrigido");
  EXPECT_TRUE(svc_->StoredChats().GetChats(10, 0).empty());
}

TEST_F(SendTest, ErrorsKeepTheirPrefixesAndRecordNothing) {
  ASSERT_TRUE(base::WriteFile(tmp_.Join("a.bin"), "abc"));
  // Invalid targets: the parse error, before anything is sent.
  auto st = svc_->Sending().SendText("a@b@c", "x", "");
  ASSERT_FALSE(st);
  // A bad target fails with the JID parse error before any file or network work.
  EXPECT_EQ(st.error().Message(), "invalid JID \"a@b@c\": unexpected number of @ in JID a@b@c");
  EXPECT_FALSE(svc_->Sending().SendMedia("", "image", tmp_.Join("a.bin"), ""));

  st = svc_->Sending().SendMedia(kAna, "image", tmp_.Join("missing.jpg"), "");
  ASSERT_FALSE(st);
  // The file is read before upload, so a missing path fails with the read prefix and nothing is
  // uploaded.
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("read file: "));
  st = svc_->Sending().SendMedia(kAna, "sticker", tmp_.Join("a.bin"), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported media type: sticker");
  // None of the refused media calls above reached the upload.
  EXPECT_TRUE(net_.uploads.empty());

  // A failing upload is reported with the media kind in its prefix.
  net_.uploadError = base::Error("cdn down");
  st = svc_->Sending().SendMedia(kAna, "video", tmp_.Join("a.bin"), "");
  EXPECT_EQ(st.error().Message(), "upload video: cdn down");
  net_.uploadError.reset();

  // Only text and media sends add a prefix to the network's error; the other sends pass it on
  // unchanged.
  net_.sendError = base::Error("refused");
  EXPECT_EQ(svc_->Sending().SendMedia(kAna, "image", tmp_.Join("a.bin"), "").error().Message(), "send media: refused");
  EXPECT_EQ(svc_->Sending().SendText(kAna, "x", "").error().Message(), "send text: refused");
  EXPECT_EQ(svc_->Sending().SendLink(kAna, "u", "").error().Message(), "refused");
  EXPECT_EQ(svc_->Sending().SendLocation(kAna, 1, 2).error().Message(), "refused");
  EXPECT_EQ(svc_->Sending().SendContact(kAna, "n", "1").error().Message(), "refused");
  EXPECT_EQ(svc_->Sending().SendPoll(kAna, "q", {"a"}, 1).error().Message(), "refused");
  EXPECT_EQ(svc_->Sending().ReactToMessage("m", kAna, "x").error().Message(), "refused");
  net_.sendError.reset();

  EXPECT_EQ(svc_->Sending().SetPresence("away").error().Message(), "invalid presence type: away");
  EXPECT_EQ(svc_->Sending().SendChatPresence(kAna, "recording").error().Message(), "invalid chat presence action: recording");
  ASSERT_TRUE(svc_->Sending().SetPresence("available"));
  ASSERT_TRUE(svc_->Sending().SendChatPresence(kAna, "composing"));
  // The rejected presence values never reached the network; only the valid ones are recorded.
  EXPECT_THAT(net_.presences, ElementsAre("available"));
  EXPECT_THAT(net_.chatPresences, ElementsAre(std::pair<std::string, std::string>{kAna, "composing"}));
  EXPECT_TRUE(svc_->StoredChats().GetChats(10, 0).empty());
}

// A path is looked at (kind of file, size for the media kind) before a byte is read, and a refused
// file reaches neither the upload nor the send.
TEST_F(SendTest, MediaFilesAreCheckedBeforeTheyAreRead) {
  std::string small = tmp_.Join("foto.jpg");
  ASSERT_TRUE(base::WriteFile(small, "jpeg"));
  std::string fifo = tmp_.Join("pipe");
  ASSERT_TRUE(testutil::MakeFifo(fifo));
  // The limit files sit exactly at and one byte past each limit: 16777216 bytes for images,
  // 104857600 for documents.
  std::string atImageLimit = SparseFile("16mib.jpg", kMaxImageBytes);
  std::string overImageLimit = SparseFile("16mib+1.jpg", kMaxImageBytes + 1);
  std::string overDocumentLimit = SparseFile("100mib+1.pdf", kMaxDocumentBytes + 1);
  std::string gib = SparseFile("1gib.bin", uint64_t{1} << 30);
  struct Case {
    const char* name;
    std::string kind, path;
    std::string want;  // the error; empty: sent
  } cases[] = {
      {"small image", "image", small, ""},
      {"image at its limit", "image", atImageLimit, ""},
      {"document above the image limit", "document", overImageLimit, ""},
      {"FIFO", "image", fifo, "read file: " + fifo + " is a FIFO, not a regular file"},
      {"endless device", "image", "/dev/zero", "read file: /dev/zero is a character device, not a regular file"},
      {"directory", "document", tmp_.Path(), "read file: " + tmp_.Path() + " is a directory, not a regular file"},
      {"image over its limit", "image", overImageLimit,
       "send media: image of 16777217 bytes exceeds the limit of 16777216 bytes"},
      {"video over its limit", "video", overImageLimit,
       "send media: video of 16777217 bytes exceeds the limit of 16777216 bytes"},
      {"audio over its limit", "audio", overImageLimit,
       "send media: audio of 16777217 bytes exceeds the limit of 16777216 bytes"},
      {"document over its limit", "document", overDocumentLimit,
       "send media: document of 104857601 bytes exceeds the limit of 104857600 bytes"},
      {"a GiB as a document", "document", gib,
       "send media: document of 1073741824 bytes exceeds the limit of 104857600 bytes"},
      {"a GiB of an unknown kind", "sticker", gib, "unsupported media type: sticker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t uploads = UploadCount(), sent = SentCount();
    // Opening a FIFO for reading blocks until a writer appears, so the helper keeps a send that
    // did open it from hanging the test.
    auto st = testutil::CallWithFifoUnblocked(fifo, [&] { return svc_->Sending().SendMedia(kAna, c.kind, c.path, "legenda"); });
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(UploadCount(), uploads + 1);
      ASSERT_EQ(SentCount(), sent + 1);
      const wa::MessageContent content = LastSent().Content;
      // Only image and document kinds succeed in this table, so those are the two parts to check.
      const auto& part = c.kind == "image" ? content.Image : content.Document;
      ASSERT_TRUE(part);
      // The reported length is the size on disk, which for the sparse files is the full limit.
      EXPECT_EQ(part->FileLength, std::filesystem::file_size(c.path));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_EQ(UploadCount(), uploads);
      EXPECT_EQ(SentCount(), sent);
    }
  }
}

// WhatsApp's cap on a text (65 536 characters) is checked before anything is sent, and what would
// not fit in the network's frame for other reasons is refused too. No error repeats more than a
// short prefix of what it was given.
TEST_F(SendTest, TextsOverTheLimitAreRefusedBeforeTheNetwork) {
  using ::testing::AllOf;
  using ::testing::Eq;
  using ::testing::EndsWith;
  using ::testing::StartsWith;
  std::string file = tmp_.Join("foto.jpg");
  ASSERT_TRUE(base::WriteFile(file, "jpeg"));
  std::string atLimit;
  // Each "é" is two bytes, so a byte count would go past the limit: the limit is counted in
  // characters.
  for (size_t i = 0; i < kMaxTextChars; ++i) atLimit += "é";  // two bytes each
  const std::string overLimit = atLimit + "!";
  // Ten million bytes is used where no character limit applies, so only the network frame limit of
  // 1044480 bytes can stop it.
  const std::string tenMB(10'000'000, 'x');
  // A URL of 1018 characters, all of them ASCII.
  const std::string url = "https://a.example/" + std::string(1000, 'u');
  const auto overFrame = AllOf(StartsWith("message of "), EndsWith(" bytes exceeds the network's limit of 1044480 bytes"));
  struct Case {
    const char* name;
    std::function<base::Status()> op;
    ::testing::Matcher<std::string> error;  // "" when it is sent
    size_t uploads = 0;
  } cases[] = {
      {"text at the limit", [&] { return svc_->Sending().SendText(kAna, atLimit, ""); }, Eq("")},
      {"text one over", [&] { return svc_->Sending().SendText(kAna, overLimit, ""); },
       Eq("send text: text of 65537 characters exceeds the limit of 65536")},
      {"text of 10 MB", [&] { return svc_->Sending().SendText(kAna, tenMB, "Q1"); },
       Eq("send text: text of 10000000 characters exceeds the limit of 65536")},
      {"forward one over", [&] { return svc_->Sending().ForwardMessage(kAna, overLimit); },
       Eq("send text: text of 65537 characters exceeds the limit of 65536")},
      {"link at the limit", [&] { return svc_->Sending().SendLink(kAna, url, atLimit.substr(0, 2 * (kMaxTextChars - 1 - url.size()))); },
       Eq("")},
      {"link one over", [&] { return svc_->Sending().SendLink(kAna, url, atLimit.substr(0, 2 * (kMaxTextChars - url.size()))); },
       Eq("send link: text of 65537 characters exceeds the limit of 65536")},
      {"caption at the limit", [&] { return svc_->Sending().SendMedia(kAna, "image", file, atLimit); }, Eq(""), 1},
      {"caption one over", [&] { return svc_->Sending().SendMedia(kAna, "image", file, overLimit); },
       Eq("send media: caption of 65537 characters exceeds the limit of 65536")},
      {"edit one over", [&] { return svc_->Sending().EditMessage("M1", kAna, overLimit); },
       Eq("edit message: text of 65537 characters exceeds the limit of 65536")},
      {"quoted ID too long for a frame", [&] { return svc_->Sending().SendText(kAna, "oi", tenMB); },
       AllOf(StartsWith("send text: "), EndsWith(" bytes exceeds the network's limit of 1044480 bytes"))},
      {"poll too long for a frame", [&] { return svc_->Sending().SendPoll(kAna, "q", {"sim", tenMB}, 1); },
       overFrame},
      {"contact too long for a frame", [&] { return svc_->Sending().SendContact(kAna, tenMB, "1"); }, overFrame},
      {"unknown media kind", [&] { return svc_->Sending().SendMedia(kAna, tenMB, file, ""); },
       Eq("unsupported media type: " + std::string(64, 'x') + "…")},
      {"unknown presence", [&] { return svc_->Sending().SetPresence(tenMB); },
       Eq("invalid presence type: " + std::string(64, 'x') + "…")},
      {"unknown chat presence", [&] { return svc_->Sending().SendChatPresence(kAna, tenMB); },
       Eq("invalid chat presence action: " + std::string(64, 'x') + "…")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t sent = SentCount(), uploads = UploadCount();
    auto st = c.op();
    // Success maps to the empty string, which the Eq("") matcher of the sending cases expects.
    EXPECT_THAT(st ? std::string() : st.error().Message(), c.error);
    if (st) {
      EXPECT_EQ(SentCount(), sent + 1);
    } else {
      // Errors stay short even when the input was 10 MB.
      EXPECT_LT(st.error().Message().size(), 200u);
      EXPECT_EQ(SentCount(), sent);
    }
    // Only "caption at the limit" uploads; a caption over the limit is refused before the upload.
    EXPECT_EQ(UploadCount(), uploads + c.uploads);
  }
  // The refused presence calls left nothing on the network.
  EXPECT_TRUE(net_.presences.empty());
  EXPECT_TRUE(net_.chatPresences.empty());
}

// The limits fit the simulated network's frame even for the texts that grow most when encoded:
// control characters, six bytes each, and a link, which carries its URL twice.
using SendLimitsOnNetwork = SimEndToEnd;
TEST_F(SendLimitsOnNetwork, TextsAtTheLimitFitInAFrame) {
  Pair(a_);
  Pair(b_);
  // One control character per allowed character, each taking six bytes once encoded.
  const std::string text(kMaxTextChars, '\x01');
  // The URL takes about half the limit because a link carries it twice.
  const std::string url = "https://a.example/" + std::string(kMaxTextChars / 2 - 20, '\x02');
  // The text fills what is left, so text, newline and URL add up to exactly kMaxTextChars.
  const std::string linkText(kMaxTextChars - 1 - url.size(), '\x03');
  ASSERT_TRUE(a_.svc->Sending().SendText(b_.phone, text, "")) ;
  ASSERT_TRUE(a_.svc->Sending().SendLink(b_.phone, url, linkText));
  // The receiving side stores both messages before they are read back.
  ASSERT_TRUE(b_.emits.WaitCount("wa:message", 2));
  std::vector<std::string> got;
  for (const auto& m : b_.svc->StoredChats().GetMessages(a_.JID(), 10, 0)) got.push_back(m.Content);
  // Arrival order is not fixed; the link is stored as its text, a newline and the URL.
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(text, linkText + "\n" + url));
}

TEST_F(SendTest, NothingIsSentWithoutAConnection) {
  // Only the network session is dropped; the local store stays in place.
  svc_->Session().Disconnect();
  std::function<base::Status()> ops[] = {
      [&] { return svc_->Sending().SendText(kAna, "x", ""); },
      [&] { return svc_->Sending().SendLink(kAna, "u", ""); },
      [&] { return svc_->Sending().SendMedia(kAna, "image", "/nonexistent", ""); },
      [&] { return svc_->Sending().SendLocation(kAna, 0, 0); },
      [&] { return svc_->Sending().SendContact(kAna, "n", "1"); },
      [&] { return svc_->Sending().SendPoll(kAna, "q", {}, 1); },
      [&] { return svc_->Sending().ReactToMessage("m", kAna, "x"); },
      [&] { return svc_->Sending().RevokeMessage("m", kAna); },
      [&] { return svc_->Sending().EditMessage("m", kAna, "x"); },
      [&] { return svc_->Sending().SetPresence("available"); },
      [&] { return svc_->Sending().SendChatPresence(kAna, "composing"); },
      [&] { return svc_->Sending().MarkChatRead(kAna); },
  };
  for (auto& op : ops) {
    auto st = op();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "not connected");
    // The error carries the kNotConnected code, so callers can test for it without matching text.
    EXPECT_TRUE(st.error().Is(kNotConnected));
  }
  EXPECT_EQ(SentCount(), 0u);

  // Local chat actions work while disconnected.
  svc_->StoredChats().UpsertChat(Chat{.JID = kAna, .Timestamp = 1});
  EXPECT_TRUE(svc_->PinChat(kAna, true));
  EXPECT_TRUE(svc_->ArchiveChat(kAna, true));
  EXPECT_TRUE(svc_->MuteChat(kAna, true));
  auto c = svc_->StoredChats().GetChat(kAna);
  EXPECT_TRUE(c->IsPinned && c->IsArchived && c->IsMuted);
  EXPECT_TRUE(svc_->DeleteChat(kAna));
  EXPECT_FALSE(svc_->StoredChats().GetChat(kAna));
  // One list update each for pin, archive, mute and delete.
  EXPECT_EQ(emits_.Count("wa:chat-list-update"), 4);
}

TEST(ReadBatchesTest, OnePerChatOrPerGroupSender) {
  auto msg = [](std::string id, std::string sender) { return Message{.ID = id, .Sender = sender}; };
  // A direct chat gets one batch with no sender and every ID in order; no messages give no
  // batches.
  auto one = BuildReadBatches(kAna, {msg("a", kAna), msg("b", kAna)});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<ReadBatch>{{J(kAna), {}, {"a", "b"}}}));
  EXPECT_TRUE(BuildReadBatches(kAna, {})->empty());

  // In a group, IDs are grouped by sender in order of first appearance, and a bare number sender
  // is turned into its phone JID.
  auto g = BuildReadBatches(kGroup, {msg("1", "5511922222222@s.whatsapp.net"), msg("2", "5511933333333@s.whatsapp.net"),
                                     msg("3", "5511922222222@s.whatsapp.net"), msg("4", "5511944444444")});
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::vector<ReadBatch>{{J(kGroup), J("5511922222222@s.whatsapp.net"), {"1", "3"}},
                                        {J(kGroup), J("5511933333333@s.whatsapp.net"), {"2"}},
                                        {J(kGroup), J("5511944444444@s.whatsapp.net"), {"4"}}}));

  auto bad = BuildReadBatches(kGroup, {msg("1", "a@b@c")});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("parse group message sender \"a@b@c\": invalid JID"));
  // A bad chat JID fails even when there are no messages.
  EXPECT_FALSE(BuildReadBatches("x@y@z", {}));
}

TEST_F(SendTest, MarkChatReadSendsOneReceiptPerGroupSender) {
  for (auto [id, sender] : {std::pair{"1", "5511922222222@s.whatsapp.net"}, {"2", "5511933333333@s.whatsapp.net"},
                            {"3", "5511922222222@s.whatsapp.net"}, {"4", "5511944444444@s.whatsapp.net"}})
    Deliver(TextEvent(kGroup, sender, id, "oi"));
  ASSERT_EQ(svc_->StoredChats().GetChat(kGroup)->UnreadCount, 4);
  emits_.Clear();

  // Makes the fake network refuse a receipt call; -1 below turns the refusal off again.
  net_.failMarkReadAt = 1;
  auto st = svc_->Sending().MarkChatRead(kGroup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mark WhatsApp messages read: receipt refused");
  // A refused receipt leaves the unread count as it was and emits nothing.
  EXPECT_EQ(svc_->StoredChats().GetChat(kGroup)->UnreadCount, 4);  // nothing changed locally
  EXPECT_TRUE(emits_.Names().empty());

  net_.failMarkReadAt = -1;
  net_.reads.clear();
  ASSERT_TRUE(svc_->Sending().MarkChatRead(kGroup));
  // Three group senders give three receipts, in order of first appearance.
  ASSERT_EQ(net_.reads.size(), 3u);
  EXPECT_EQ(net_.reads[0].IDs, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(net_.reads[0].Sender.String(), "5511922222222@s.whatsapp.net");
  EXPECT_EQ(net_.reads[2].Sender.String(), "5511944444444@s.whatsapp.net");
  EXPECT_EQ(net_.reads[0].Chat.String(), kGroup);
  // All receipts of one call share a timestamp.
  EXPECT_EQ(net_.reads[0].Timestamp, net_.reads[2].Timestamp);
  EXPECT_EQ(svc_->StoredChats().GetChat(kGroup)->UnreadCount, 0);
  EXPECT_TRUE(svc_->StoredChats().GetMessage(kGroup, "4")->IsRead);
  EXPECT_THAT(emits_.Names(), ElementsAre("wa:chat-list-update", "wa:receipt"));
  // The receipt event lists the IDs in batch order: "1" and "3" from the first sender, then "2",
  // then "4".
  EXPECT_EQ(emits_.Payloads("wa:receipt")[0],
            (base::Json{{"ids", {"1", "3", "2", "4"}}, {"type", "read"}, {"chat", kGroup}}));

  // Nothing unread: no receipt call, the events still go out.
  ASSERT_TRUE(svc_->Sending().MarkChatRead(kGroup));
  EXPECT_EQ(net_.reads.size(), 3u);
  EXPECT_EQ(emits_.Count("wa:receipt"), 2);
}

// A pipeline that never claims a message, counts its wakes and returns whatever path the test puts
// in cached, guarded by mu.
struct CachedPipeline : MediaPipelineLink {
  std::mutex mu;
  std::optional<std::string> cached;
  int wakes = 0;
  bool Eligible(const Message&, const Descriptor&) override { return false; }
  base::Status Register(const Message&, const Descriptor&, std::string_view) override { return base::Ok(); }
  void Wake() override {
    std::lock_guard lk(mu);
    ++wakes;
  }
  std::optional<std::string> CachedPath(std::string_view, std::string_view) override {
    std::lock_guard lk(mu);
    return cached;
  }
};

TEST_F(SendTest, DownloadMediaLooksInThePipelineThenTheCache) {
  auto st = svc_->DownloadMedia("M1", kAna);
  ASSERT_FALSE(st);
  // With no pipeline and no cache entry the lookup fails with this message.
  EXPECT_EQ(st.error().Message(), "mídia ainda não disponível no cache local");

  auto pipeline = std::make_shared<CachedPipeline>();
  svc_->SetMediaPipeline(pipeline);
  // A pipeline with no cached path is woken once and the lookup still fails.
  EXPECT_FALSE(svc_->DownloadMedia("M1", kAna));
  EXPECT_EQ(pipeline->wakes, 1);
  pipeline->cached = "/data/media-cache/x.jpg";
  EXPECT_EQ(*svc_->DownloadMedia("M1", kAna), "/data/media-cache/x.jpg");

  // A media cache entry stored under the message ID.
  svc_.reset();
  auto cache = media::NewCache(tmp_.Path());
  ASSERT_TRUE(cache);
  auto put = cache->Put("M2", "jpeg", ".jpg");
  ASSERT_TRUE(put);
  svc_ = NewService(tmp_.Path(), *cache, Options());
  EXPECT_EQ(*svc_->DownloadMedia("M2", kAna), *put);
}

TEST_F(SendTest, MediaDownloadPrimitiveChoosesTheMediaType) {
  StringFile f;
  Descriptor d{.Kind = "audio", .MIME = "audio/ogg", .DirectPath = "/mms/a", .MediaKey = "k", .FileSHA256 = "s",
               .FileEncSHA256 = "e", .FileLength = 99};
  ASSERT_TRUE(svc_->MediaLink().DownloadToFile(base::Context::Background(), f, d));
  // "plain" is the data the fake network serves for a download.
  EXPECT_EQ(f.data, "plain");
  ASSERT_EQ(net_.downloads.size(), 1u);
  EXPECT_EQ(net_.downloads[0].MediaType, wa::kMediaAudio);
  // The file length sent with the request is 0, not the descriptor's 99.
  EXPECT_EQ(net_.downloads[0].FileLength, 0u);
  EXPECT_EQ(net_.downloads[0].DirectPath, "/mms/a");
  EXPECT_EQ(net_.downloads[0].FileEncSHA256, "e");

  // A document with the document keys; a kind the network has no keys for is refused.
  d.Kind = "document";
  ASSERT_TRUE(svc_->MediaLink().DownloadToFile(base::Context::Background(), f, d));
  ASSERT_EQ(net_.downloads.size(), 2u);
  EXPECT_EQ(net_.downloads[1].MediaType, wa::kMediaDocument);
  // The network has no media type for "sticker", so it is refused before any request.
  d.Kind = "sticker";
  EXPECT_EQ(svc_->MediaLink().DownloadToFile(base::Context::Background(), f, d).error().Message(), "unsupported media kind");
  // After logout even a known kind fails because no session is left.
  svc_->Session().Logout().value();
  d.Kind = "image";
  EXPECT_EQ(svc_->MediaLink().DownloadToFile(base::Context::Background(), f, d).error().Message(),
            "whatsapp session unavailable");
}

TEST_F(SendTest, StarIsLocal) {
  Deliver(TextEvent(kAna, kAna, "m1", "oi"));
  emits_.Clear();
  // Starring only changes the stored message: nothing is sent and no event is emitted.
  EXPECT_TRUE(svc_->StarMessage("m1", kAna, true));
  EXPECT_TRUE(svc_->StoredChats().GetMessage(kAna, "m1")->IsStarred);
  EXPECT_TRUE(emits_.Names().empty());
}

}  // namespace
}  // namespace vyn::whatsapp::testing
