/*
 * Tests message content. Every kind the program reads must convert to JSON text and back to an
 * equal value, copying a Box must not share the boxed message, and malformed JSON must be refused.
 * The QR channel must deliver pushed items in order, ignore pushes after Close and stop waiting
 * when its context is cancelled.
 */
#include "wa/message.hpp"

#include <gtest/gtest.h>

#include "wa/client.hpp"

namespace vyn::wa {
namespace {

// Fills every media field; the three digest fields use different bytes, one of them 0xff, so a
// swap between fields would break equality after the round trip.
MediaMessage Media(const char* mime) {
  MediaMessage m;
  m.Mimetype = mime;
  m.Caption = "legenda";
  m.URL = "http://127.0.0.1:1/mms/x";
  m.DirectPath = "/mms/x";
  m.MediaKey = std::string(32, '\x01');
  m.FileSHA256 = std::string(32, '\x02');
  m.FileEncSHA256 = std::string(32, '\xff');
  m.FileLength = 1234;
  return m;
}

// One content per kind the program reads; each must survive the wire form unchanged.
std::vector<MessageContent> EveryKind() {
  std::vector<MessageContent> out;
  // Each lambda fills a fresh default content, so an entry carries only the fields its lambda
  // sets.
  auto add = [&](auto fill) {
    MessageContent m;
    fill(m);
    out.push_back(std::move(m));
  };
  add([](MessageContent& m) { m.Conversation = "olá 👋"; });
  add([](MessageContent& m) { m.ExtendedText = ExtendedTextMessage{"veja https://x.y", "https://x.y", 0xFF128C7E, ContextInfo{"ABC", "1@s.whatsapp.net"}}; });
  add([](MessageContent& m) { m.Image = Media("image/jpeg"); });
  add([](MessageContent& m) { m.Video = Media("video/mp4"); });
  add([](MessageContent& m) { auto a = Media("audio/ogg; codecs=opus"); a.PTT = true; m.Audio = a; });
  add([](MessageContent& m) { auto d = Media("application/pdf"); d.Title = "Proposta"; d.FileName = "p.pdf"; m.Document = d; });
  add([](MessageContent& m) { m.Sticker = Media("image/webp"); });
  add([](MessageContent& m) { m.Location = LocationMessage{-23.5, -46.6, "Loja", "Rua A"}; });
  add([](MessageContent& m) { m.LiveLocation = LiveLocationMessage{1.5, 2.25, "aqui"}; });
  add([](MessageContent& m) { m.Contact = ContactMessage{"Ana", "BEGIN:VCARD\nEND:VCARD"}; });
  add([](MessageContent& m) { m.PollCreation = PollCreationMessage{"Qual?", {"a", "b"}, 1}; });
  add([](MessageContent& m) { m = BuildRevoke("1@s.whatsapp.net", "", "ID1"); });
  add([](MessageContent& m) {
    MessageContent edited;
    edited.Conversation = "novo";
    m = BuildEdit("1@s.whatsapp.net", "ID1", edited);
  });
  add([](MessageContent& m) { m.Reaction = ReactionMessage{MessageKey{"1@s.whatsapp.net", true, "ID1", ""}, "👍", 1700000000000}; });
  add([](MessageContent& m) { m.Template = TemplateMessage{HydratedTemplate{"conteúdo", "título"}}; });
  add([](MessageContent& m) { m.HighlyStructured = HighlyStructuredMessage{std::nullopt, "elem", {"p1", "p2"}}; });
  add([](MessageContent& m) { m.List = ListMessage{"Lista", "desc"}; });
  add([](MessageContent& m) { m.Buttons = ButtonsMessage{"escolha"}; });
  add([](MessageContent& m) {
    MessageContent inner;
    inner.Image = Media("image/jpeg");
    // Nests a full content inside another, so the round trip must recurse through Box.
    m.ViewOnce = ViewOnceMessage{Box<MessageContent>(inner)};
  });
  // An empty view-once wrapper, with no inner message, must also round trip.
  add([](MessageContent& m) { m.ViewOnceV2 = ViewOnceMessage{}; });
  return out;
}

TEST(MessageContent, WireFormRoundTripsEveryKind) {
  for (const auto& m : EveryKind()) {
    auto j = ContentToJson(m);
    // Going through dumped text, not the JSON value, also exercises serializing and parsing.
    auto text = j.dump();
    auto back = ContentFromJson(base::Json::parse(text));
    ASSERT_TRUE(back) << text << ": " << back.error().Message();
    // On failure the decoded content is printed beside the original for comparison.
    EXPECT_TRUE(*back == m) << text << "\n" << ContentToJson(*back).dump();
  }
}

TEST(MessageContent, BoxCopiesDeeply) {
  MessageContent inner;
  inner.Conversation = "a";
  ViewOnceMessage v{Box<MessageContent>(inner)};
  // Copying the wrapper must copy the boxed content: changing the copy leaves the original's text
  // at a, and the two no longer compare equal.
  ViewOnceMessage w = v;
  w.Message->Conversation = "b";
  EXPECT_EQ(v.Message->Conversation, "a");
  EXPECT_FALSE(v == w);
}

TEST(MessageContent, MalformedWireFormIsAnError) {
  // Each case breaks one rule: a non-object root, a wrong field type, bad base64, a negative
  // length, a non-object message, a non-text option, a count too large, and view-once nesting five
  // deep.
  const char* cases[] = {
      R"([])",
      R"({"conversation": 5})",
      R"({"imageMessage": {"mediaKey": "%%%not base64"}})",
      R"({"imageMessage": {"fileLength": -1}})",
      R"({"imageMessage": "x"})",
      R"({"pollCreationMessage": {"options": [1]}})",
      R"({"pollCreationMessage": {"selectableOptionsCount": 99999999999}})",
      R"({"viewOnceMessage": {"message": {"viewOnceMessage": {"message": {"viewOnceMessage": {"message": {"viewOnceMessage": {"message": {"viewOnceMessage": {"message": {}}}}}}}}}}})",
  };
  for (const char* c : cases) EXPECT_FALSE(ContentFromJson(base::Json::parse(c))) << c;
}

TEST(QRChannel, DeliversInOrderThenEndsWhenClosed) {
  QRChannel ch;
  ch.Push({"code", "a"});
  ch.Push({"timeout", ""});
  ch.Close();
  // A push after Close is discarded, while items pushed before it are still delivered.
  ch.Push({"code", "late"});
  auto ctx = base::Context::Background();
  EXPECT_EQ(ch.Next(ctx)->Code, "a");
  EXPECT_EQ(ch.Next(ctx)->Event, "timeout");
  // Once the channel is drained after Close, Next returns empty instead of waiting.
  EXPECT_FALSE(ch.Next(ctx));
}

TEST(QRChannel, NextReturnsWhenContextEnds) {
  QRChannel ch;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelling from another thread must wake a Next that is already waiting or about to wait.
  std::thread t([c = cancel] { c(); });
  EXPECT_FALSE(ch.Next(ctx));
  t.join();
}

}  // namespace
}  // namespace vyn::wa
