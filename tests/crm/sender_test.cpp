// The CRM sender without a network: recipient candidates and resolution, content decoding, the
// MIME rules, text sends and the failure categories with their retry hints.
#include "crm/sender.hpp"

#include <gtest/gtest.h>

#include "sender_fake_link.hpp"

namespace vyn::crm {
namespace {

using sendertest::FakeLink;

// Digits are kept and prefixed with "+". For 13-digit Brazilian numbers with a listed area code
// and a 9 right after it, a second candidate drops that 9. Example: 55.99.9.1234.5678 gives
// 5599912345678, area 99, then the variant 559912345678.
TEST(SenderCandidates, NinthDigitVariants) {
  struct Case {
    const char* destination;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Area code 31 is on the list: the number, then the number without its ninth digit.
      {"5531987654321", {"+5531987654321", "+553187654321"}},
      {"+55 (31) 98765-4321", {"+5531987654321", "+553187654321"}},
      {"55.99.9.1234.5678", {"+5599912345678", "+559912345678"}},
      {"5561912345678", {"+5561912345678", "+556112345678"}},
      // Area codes off the list, other lengths, no ninth digit, other countries: the number alone.
      {"5511987654321", {"+5511987654321"}},
      {"5521987654321", {"+5521987654321"}},
      {"5527987654321", {"+5527987654321"}},
      {"553187654321", {"+553187654321"}},
      {"5531887654321", {"+5531887654321"}},
      {"55319876543210", {"+55319876543210"}},
      {"5431987654321", {"+5431987654321"}},
      {"+1 (415) 555-2671", {"+14155552671"}},
      {"351912345678", {"+351912345678"}},
      // An address already: passed on unchanged after the "+".
      {"5531987654321@s.whatsapp.net", {"+5531987654321@s.whatsapp.net"}},
      // Nothing to send to.
      {"", {}},
      {"abc", {}},
      {"+ ( ) -", {}},
  };
  // Order matters: the number as given comes first, and resolution prefers it.
  for (const auto& c : cases) EXPECT_EQ(CRMRecipientCandidates(c.destination), c.want) << c.destination;
}

// Of the two-digit codes 10 through 99, exactly 53 are listed. Strings of other lengths, such as
// "1" and "311", never match.
TEST(SenderCandidates, AreaCodeList) {
  int listed = 0;
  for (int code = 10; code <= 99; ++code)
    if (NinthDigitAreaCode(std::to_string(code))) ++listed;
  EXPECT_EQ(listed, 53);
  for (const char* code : {"31", "38", "41", "49", "51", "53", "55", "61", "69", "71", "79", "81", "89", "91", "99"})
    EXPECT_TRUE(NinthDigitAreaCode(code)) << code;
  for (const char* code : {"11", "19", "21", "22", "24", "27", "28", "36", "39", "52", "56", "70", "72", "76", "78", "80", "90", "1", "311"})
    EXPECT_FALSE(NinthDigitAreaCode(code)) << code;
}

// Both candidates go out in one query, and the first candidate with a matching account wins,
// whatever order the answers are stored in.
TEST(SenderResolution, PicksTheFirstCandidateOnWhatsApp) {
  // The digits of the destination below, and the same number without its ninth digit.
  const std::string full = "5531987654321", variant = "553187654321";
  struct Case {
    const char* name;
    std::function<void(FakeLink&)> setup;
    std::string wantUser;      // empty: an error
    std::string_view wantCategory;
    bool retryable;
  };
  const Case cases[] = {
      {"both are accounts: the number itself wins",
       [&](FakeLink& l) {
         l.AddAccount(variant);
         l.AddAccount(full);
       },
       full, {}, false},
      {"only the variant", [&](FakeLink& l) { l.AddAccount(variant); }, variant, {}, false},
      {"only the number", [&](FakeLink& l) { l.AddAccount(full); }, full, {}, false},
      {"neither", [](FakeLink&) {}, "", kSendRecipientNotOnWhatsApp, false},
      {"query fails", [](FakeLink& l) { l.queryError = base::Error("timeout"); }, "", kSendRecipientResolutionFailed, true},
      {"answer keyed by its phone JID when the query text is empty",
       [&](FakeLink& l) {
         // An answer with an empty Query is matched through its PhoneJID's user, yet the result is
         // its JID, a hidden user here.
         wa::IsOnWhatsAppResponse r;
         r.IsIn = true;
         r.JID = wa::JID("hidden1", std::string(wa::kHiddenUserServer));
         r.PhoneJID = wa::JID(variant, std::string(wa::kUserServer));
         l.answers["+" + variant] = r;
       },
       "hidden1", {}, false},
      {"answer keyed by its JID when query and phone JID are empty",
       [&](FakeLink& l) {
         // With neither Query nor PhoneJID, the answer is matched through its JID.
         wa::IsOnWhatsAppResponse r;
         r.IsIn = true;
         r.JID = wa::JID(full, std::string(wa::kUserServer));
         l.answers["+" + full] = r;
       },
       full, {}, false},
      {"an account without a server is no match",
       [&](FakeLink& l) {
         wa::IsOnWhatsAppResponse r;
         r.Query = "+" + full;
         r.IsIn = true;
         // A JID with an empty server does not count as an account.
         r.JID = wa::JID(full, "");
         l.answers["+" + full] = r;
       },
       "", kSendRecipientNotOnWhatsApp, false},
      {"an answer for another number is no match",
       [&](FakeLink& l) {
         wa::IsOnWhatsAppResponse r;
         // Stored under the full number's query, this answer names another number, so matching
         // goes by the answer's own content, not by the key it was returned for.
         r.Query = "+5531900000000";
         r.IsIn = true;
         r.JID = wa::JID("5531900000000", std::string(wa::kUserServer));
         l.answers["+" + full] = r;
       },
       "", kSendRecipientNotOnWhatsApp, false},
  };
  // A default client suffices because resolution talks only to the link.
  platform::SafeHttpClient http;
  CRMSender sender(http);
  for (const auto& c : cases) {
    FakeLink link;
    c.setup(link);
    // The spaces and dash are stripped, giving the same full number and variant as above.
    auto r = sender.ResolveRecipient(base::Context::Background(), link, "+55 31 98765-4321");
    ASSERT_EQ(link.queries.size(), 1u) << c.name;
    EXPECT_EQ(link.queries[0], (std::vector<std::string>{"+" + full, "+" + variant})) << c.name;
    if (!c.wantUser.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->User, c.wantUser) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The category is read from the sender error that FindCRMSendError locates inside the
      // result's error.
      const base::Error* e = FindCRMSendError(r.error());
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->Category(), c.wantCategory) << c.name;
      EXPECT_EQ(RetryableSend(r.error()), c.retryable) << c.name;
    }
  }
  // No digits: nothing is asked.
  FakeLink link;
  // A destination without digits fails as invalid before any query is made.
  auto r = sender.ResolveRecipient(base::Context::Background(), link, "n/a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Category(), kSendInvalidDestination);
  EXPECT_TRUE(link.queries.empty());
}

TEST(SenderContent, Decoding) {
  auto full = DecodeRenderedContent(
      R"({"kind":"media","body":"b","caption":"c","url":"u","mediaUrl":"mu","mediaType":"image","mimeType":"image/png",
          "mediaMimeType":"image/jpeg","fileName":"f.png","sha256":"ab","ptt":true,"extra":[1,2]})");
  ASSERT_TRUE(full) << full.error().Message();
  // Values follow the order of the JSON keys above; the unknown "extra" key is ignored.
  RenderedContent want{"media", "b", "c", "u", "mu", "image", "image/png", "image/jpeg", "f.png", "ab", true};
  EXPECT_EQ(*full, want);

  struct Case {
    const char* raw;
    bool ok;
    std::optional<bool> ptt;
    std::string kind;
  };
  // A null value counts as absent, but false is kept. A wrongly typed field, or a top level that
  // is not an object, fails the whole decode.
  const Case cases[] = {
      {R"({})", true, std::nullopt, ""},
      {R"({"kind":"text","ptt":false})", true, false, "text"},  // false is not absent
      {R"({"kind":"text","ptt":null})", true, std::nullopt, "text"},
      {R"({"kind":null})", true, std::nullopt, ""},
      {R"({"Kind":"text"})", true, std::nullopt, "text"},  // keys also match ignoring case
      {R"({"kind":5})", false, std::nullopt, ""},
      {R"({"ptt":"yes"})", false, std::nullopt, ""},
      {R"({"body":{"text":"x"}})", false, std::nullopt, ""},
      {R"([{"kind":"text"}])", false, std::nullopt, ""},
      {R"("text")", false, std::nullopt, ""},
      {R"(null)", false, std::nullopt, ""},
      {"not json", false, std::nullopt, ""},
      {"", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeRenderedContent(c.raw);
    // The ASSERT stops the test at the first case whose success differs from the expectation.
    ASSERT_EQ(r.has_value(), c.ok) << c.raw;
    if (!r) continue;
    EXPECT_EQ(r->PTT, c.ptt) << c.raw;
    EXPECT_EQ(r->Kind, c.kind) << c.raw;
  }
}

TEST(SenderContent, HistoryFields) {
  struct Case {
    const char* raw;
    CRMHistoryFields want;
  };
  // The second field is the body, or the caption when the body is empty. A media kind resolves to
  // its mediaType, url wins over mediaUrl, and mimeType over mediaMimeType.
  const Case cases[] = {
      {R"({"kind":"text","body":"oi","caption":"c"})", {"text", "oi", "c", "", "", "", false}},
      {R"({"kind":"media","mediaType":"audio","mediaUrl":"https://m/a.ogg","mediaMimeType":"audio/ogg","ptt":true})",
       {"audio", "", "", "https://m/a.ogg", "audio/ogg", "", true}},
      {R"({"kind":"audio","url":"https://m/a.ogg","ptt":false})", {"audio", "", "", "https://m/a.ogg", "", "", false}},
      {R"({"kind":"image","caption":"veja","url":"https://m/u.png","mediaUrl":"https://m/mu.png","mimeType":"image/png",
          "mediaMimeType":"image/jpeg","ptt":true})",
       {"image", "veja", "veja", "https://m/u.png", "image/png", "", false}},  // ptt only for audio
      {R"({"kind":"document","caption":"c","url":"https://m/d.pdf","fileName":"d.pdf"})",
       {"document", "c", "c", "https://m/d.pdf", "", "d.pdf", false}},
  };
  for (const auto& c : cases) {
    auto content = DecodeRenderedContent(c.raw);
    ASSERT_TRUE(content) << c.raw;
    EXPECT_EQ(HistoryFieldsOf(*content), c.want) << c.raw;
  }
}

TEST(SenderMime, Rules) {
  struct Audio {
    const char* in;
    const char* out;
  };
  // Any ogg or opus type, in any case and including application/ogg, becomes the ogg/opus form.
  // Other types, unparsable text and empty text come back unchanged.
  for (const auto& c : std::initializer_list<Audio>{{"audio/ogg", "audio/ogg; codecs=opus"},
                                                     {"audio/ogg; codecs=opus", "audio/ogg; codecs=opus"},
                                                     {"Audio/OGG", "audio/ogg; codecs=opus"},
                                                     {"application/ogg", "audio/ogg; codecs=opus"},
                                                     {"audio/opus", "audio/ogg; codecs=opus"},
                                                     {"audio/mpeg", "audio/mpeg"},
                                                     {"audio/mp4; codecs=mp4a", "audio/mp4; codecs=mp4a"},
                                                     {"not a type", "not a type"},
                                                     {"", ""}})
    EXPECT_EQ(WAAudioMimetype(c.in), c.out) << c.in;

  struct Fit {
    const char* kind;
    const char* mime;
    bool fits;
  };
  // Image, video and audio need a type of their own family, ignoring case and parameters. A
  // document takes any type except HTML or an empty one. Sticker and text fit nothing.
  for (const auto& c : std::initializer_list<Fit>{{"image", "image/png", true},
                                                   {"image", "IMAGE/JPEG; q=1", true},
                                                   {"image", "video/mp4", false},
                                                   {"image", "", false},
                                                   {"video", "video/mp4", true},
                                                   {"video", "audio/mp4", false},
                                                   {"audio", "audio/ogg; codecs=opus", true},
                                                   {"audio", "application/ogg", false},
                                                   {"document", "application/pdf", true},
                                                   {"document", "text/plain", true},
                                                   {"document", "image/png", true},
                                                   {"document", "text/html", false},
                                                   {"document", "TEXT/HTML; charset=utf-8", false},
                                                   {"document", "", false},
                                                   {"document", "; charset=utf-8", false},  // no type before the parameters
                                                   {"sticker", "image/webp", false},
                                                   {"text", "text/plain", false}})
    EXPECT_EQ(ValidMediaMIME(c.kind, c.mime), c.fits) << c.kind << " " << c.mime;

  struct Compat {
    const char* a;
    const char* b;
    bool compatible;
  };
  // Types are compatible within one family or when one side is octet-stream. audio/ogg and
  // application/ogg are not, even though the audio normaliser maps both to one type.
  for (const auto& c : std::initializer_list<Compat>{{"image/png", "image/png", true},
                                                      {"image/png", "image/jpeg", true},
                                                      {"image/png", "video/mp4", false},
                                                      {"application/pdf", "application/octet-stream", true},
                                                      {"audio/ogg", "application/ogg", false}})
    EXPECT_EQ(MimeCompatible(c.a, c.b), c.compatible) << c.a << " " << c.b;

  // Each sendable media kind has its own upload label; any other kind gets an empty one.
  for (const auto& [kind, label] : std::initializer_list<std::pair<const char*, std::string_view>>{
           {"image", "WhatsApp Image Keys"},
           {"video", "WhatsApp Video Keys"},
           {"audio", "WhatsApp Audio Keys"},
           {"document", "WhatsApp Document Keys"},
           {"sticker", ""},
           {"media", ""}})
    EXPECT_EQ(MediaTypeLabel(kind), label) << kind;
}

// The default destination is the full number that the tests' accounts are keyed on.
OutboundItem Item(std::string content, std::string destination = "5531987654321") {
  OutboundItem it;
  it.ClientMessageID = "cm-1";
  it.Destination = std::move(destination);
  it.Content = std::move(content);
  return it;
}

// Only the variant is an account, so the message goes to the variant's JID, under the stable id
// passed in.
TEST(SenderSend, TextGoesOutWithTheStableId) {
  platform::SafeHttpClient http;
  CRMSender sender(http);
  FakeLink link;
  link.AddAccount("553187654321");
  auto r = sender.Send(base::Context::Background(), &link, Item(R"({"kind":"text","body":"  Olá, tudo bem?\n"})"), "ABCDEF0123456789ABCD");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MessageID, "ABCDEF0123456789ABCD");
  EXPECT_EQ(r->Recipient.String(), "553187654321@s.whatsapp.net");
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].id, "ABCDEF0123456789ABCD");
  EXPECT_EQ(link.sent[0].to.String(), "553187654321@s.whatsapp.net");
  wa::MessageContent want;
  want.Conversation = "  Olá, tudo bem?\n";  // sent as written, not trimmed
  EXPECT_EQ(link.sent[0].message, want);
  // Text never touches the upload path.
  EXPECT_TRUE(link.uploads.empty());
}

// Every failure that needs no media host: its category and retry hint, and what reached WhatsApp.
TEST(SenderSend, FailureCategories) {
  struct Case {
    const char* name;
    std::string content;
    std::string destination;
    std::function<void(FakeLink&)> setup;
    // When true, the send gets a null link instead of &link.
    bool noLink;
    std::string stableId;
    std::string_view category;
    bool retryable;
    bool reachedSend;
  };
  auto account = [](FakeLink& l) { l.AddAccount("5531987654321"); };
  const std::string text = R"({"kind":"text","body":"hi"})";
  // A null link and an empty stable id both count as not connected and are retryable, like
  // resolution and wire failures. Content, destination and media-address faults are final. Only
  // the refused send reached WhatsApp.
  const Case cases[] = {
      {"no client", text, "5531987654321", account, true, "ID", kSendNotConnected, true, false},
      {"no stable id", text, "5531987654321", account, false, "", kSendNotConnected, true, false},
      {"no digits", text, "--", account, false, "ID", kSendInvalidDestination, false, false},
      {"query fails", text, "5531987654321", [](FakeLink& l) { l.queryError = base::Error("x"); }, false, "ID",
       kSendRecipientResolutionFailed, true, false},
      {"not on WhatsApp", text, "5531987654321", [](FakeLink&) {}, false, "ID", kSendRecipientNotOnWhatsApp, false, false},
      {"content not JSON", "{", "5531987654321", account, false, "ID", kSendInvalidContent, false, false},
      {"content an array", "[]", "5531987654321", account, false, "ID", kSendInvalidContent, false, false},
      {"text without body", R"({"kind":"text","body":" \n\t"})", "5531987654321", account, false, "ID", kSendInvalidContent,
       false, false},
      {"sticker", R"({"kind":"sticker","url":"https://media.example/a.webp"})", "5531987654321", account, false, "ID",
       kSendUnsupportedContent, false, false},
      {"media of no known type", R"({"kind":"media","mediaType":"location"})", "5531987654321", account, false, "ID",
       kSendUnsupportedContent, false, false},
      {"no kind", R"({"body":"hi"})", "5531987654321", account, false, "ID", kSendUnsupportedContent, false, false},
      {"media without address", R"({"kind":"image"})", "5531987654321", account, false, "ID", kSendInvalidMediaURL, false,
       false},
      {"media over plain http", R"({"kind":"image","url":"http://media.example/a.png"})", "5531987654321", account, false,
       "ID", kSendInvalidMediaURL, false, false},
      {"media on localhost", R"({"kind":"media","mediaType":"image","mediaUrl":"http://localhost/a.png"})", "5531987654321",
       account, false, "ID", kSendInvalidMediaURL, false, false},
      {"media on a private address", R"({"kind":"image","url":"https://10.0.0.5/a.png"})", "5531987654321", account, false,
       "ID", kSendInvalidMediaURL, false, false},
      {"declared type unfit for the kind", R"({"kind":"image","url":"https://media.example/a.png","mimeType":"video/mp4"})",
       "5531987654321", account, false, "ID", kSendInvalidMediaMIME, false, false},
      {"WhatsApp refuses the send", text, "5531987654321",
       [](FakeLink& l) {
         l.AddAccount("5531987654321");
         l.sendError = base::Error("server error");
       },
       false, "ID", kSendWireError, true, true},
  };
  platform::SafeHttpClient http;
  CRMSender sender(http);
  for (const auto& c : cases) {
    FakeLink link;
    c.setup(link);
    auto r = sender.Send(base::Context::Background(), c.noLink ? nullptr : &link, Item(c.content, c.destination), c.stableId);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Category(), c.category) << c.name;
    // The message is the fixed prefix followed by the category name.
    EXPECT_EQ(r.error().Message(), "CRM WhatsApp send failed: " + std::string(c.category)) << c.name;
    EXPECT_EQ(RetryableSend(r.error()), c.retryable) << c.name;
    // The executor may see it wrapped: the hint must survive that.
    EXPECT_EQ(RetryableSend(base::Wrap("send item", r.error())), c.retryable) << c.name;
    EXPECT_EQ(link.sent.size(), c.reachedSend ? 1u : 0u) << c.name;
    // No case here uploads: every media case is refused before any download.
    EXPECT_TRUE(link.uploads.empty()) << c.name;
  }
}

}  // namespace
}  // namespace vyn::crm
