/*
 * Checks how protocol message content becomes the app's message record: the type and preview text
 * for every content kind, the field mapping from a message event, the receipt and history status
 * tables, and media descriptor extraction with its JSON round trip. The helpers With, Media and
 * ViewOnce build MessageContent values inline, so each table entry is a single expression that
 * sets only the fields it needs. The first test runs every case through both DetectType and
 * ExtractContent, and passes a null pointer where the case holds no content.
 */
#include "whatsapp/convert.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "whatsapp/media_descriptor.hpp"

namespace vyn::whatsapp {
namespace {

using wa::MessageContent;

// Builds a default MessageContent, lets the lambda fill its fields, and returns it by value, so
// that a case can be written as an initializer expression.
MessageContent With(const std::function<void(MessageContent&)>& f) {
  MessageContent m;
  f(m);
  return m;
}

// Every media part gets the same mimetype, so cases differ only in caption and title. An empty
// caption or title is what selects the fallback previews.
wa::MediaMessage Media(std::string caption = "", std::string title = "") {
  return wa::MediaMessage{.Mimetype = "x/y", .Caption = std::move(caption), .Title = std::move(title)};
}

// Moves inner into a Box and stores it in ViewOnce, or in ViewOnceV2 when v2 is true. The other
// field stays unset.
MessageContent ViewOnce(MessageContent inner, bool v2 = false) {
  MessageContent m;
  wa::ViewOnceMessage v{.Message = wa::Box<MessageContent>(std::move(inner))};
  if (v2) m.ViewOnceV2 = v;
  else m.ViewOnce = v;
  return m;
}

TEST(ConvertTest, TypeAndPreviewOfEveryKind) {
  struct Case {
    const char* name;
    std::optional<MessageContent> m;
    std::string type;
    std::string content;
  } cases[] = {
      {"none", std::nullopt, "text", ""},
      {"empty", MessageContent{}, "text", ""},
      {"conversation", With([](auto& m) { m.Conversation = "oi"; }), "text", "oi"},
      {"extended", With([](auto& m) { m.ExtendedText = wa::ExtendedTextMessage{.Text = "link"}; }), "text", "link"},
      {"extended empty with image",
       With([](auto& m) {
         // The extended text is present but has no text. The expected type still comes from the
         // image, yet the preview is empty and not the caption "legenda", so an extended text wins
         // the preview even when it is blank.
         m.ExtendedText = wa::ExtendedTextMessage{};
         m.Image = Media("legenda");
       }),
       "image", ""},
      {"image", With([](auto& m) { m.Image = Media(); }), "image", "📷 Foto"},
      {"image caption", With([](auto& m) { m.Image = Media("praia"); }), "image", "praia"},
      {"video", With([](auto& m) { m.Video = Media(); }), "video", "🎬 Vídeo"},
      {"video caption", With([](auto& m) { m.Video = Media("gol"); }), "video", "gol"},
      {"audio", With([](auto& m) { m.Audio = Media(); }), "audio", "🎵 Áudio"},
      {"document", With([](auto& m) { m.Document = Media(); }), "document", "📄 Documento"},
      {"document title", With([](auto& m) { m.Document = Media("", "nota.pdf"); }), "document", "📄 nota.pdf"},
      {"document caption", With([](auto& m) { m.Document = Media("veja", "nota.pdf"); }), "document", "veja"},
      {"sticker", With([](auto& m) { m.Sticker = Media(); }), "sticker", "🏷️ Sticker"},
      {"location", With([](auto& m) { m.Location = wa::LocationMessage{}; }), "location", "📍 Localização"},
      {"live location", With([](auto& m) { m.LiveLocation = wa::LiveLocationMessage{}; }), "location",
       "📍 Localização ao vivo"},
      {"contact", With([](auto& m) { m.Contact = wa::ContactMessage{.DisplayName = "Bia"}; }), "contact", "👤 Bia"},
      {"contact unnamed", With([](auto& m) { m.Contact = wa::ContactMessage{}; }), "contact", "👤 Contato"},
      {"poll", With([](auto& m) { m.PollCreation = wa::PollCreationMessage{.Name = "Almoço?"}; }), "poll",
       "📊 Almoço?"},
      {"poll unnamed", With([](auto& m) { m.PollCreation = wa::PollCreationMessage{}; }), "poll", "📊 "},
      {"template content",
       With([](auto& m) { m.Template = wa::TemplateMessage{wa::HydratedTemplate{"Seu pedido", "Título"}}; }), "text",
       "Seu pedido"},
      {"template title", With([](auto& m) { m.Template = wa::TemplateMessage{wa::HydratedTemplate{"", "Título"}}; }),
       "text", "Título"},
      {"template bare", With([](auto& m) { m.Template = wa::TemplateMessage{}; }), "text", "[Notificação]"},
      {"structured content",
       With([](auto& m) {
         // Hydrated content "Olá" beats ElementName "e". The cases below trace the fallback:
         // hydrated content, then the element name, then the first param ("p1" of two), then the
         // placeholder.
         m.HighlyStructured = wa::HighlyStructuredMessage{.Hydrated = wa::HydratedTemplate{"Olá", ""}, .ElementName = "e"};
       }),
       "text", "Olá"},
      {"structured element",
       With([](auto& m) { m.HighlyStructured = wa::HighlyStructuredMessage{.ElementName = "boas_vindas"}; }), "text",
       "boas_vindas"},
      {"structured param",
       With([](auto& m) { m.HighlyStructured = wa::HighlyStructuredMessage{.Params = {"p1", "p2"}}; }), "text", "p1"},
      {"structured bare", With([](auto& m) { m.HighlyStructured = wa::HighlyStructuredMessage{}; }), "text",
       "[Mensagem de template]"},
      {"list title", With([](auto& m) { m.List = wa::ListMessage{"Menu", "Escolha"}; }), "text", "Menu"},
      {"list description", With([](auto& m) { m.List = wa::ListMessage{"", "Escolha"}; }), "text", "Escolha"},
      {"list bare", With([](auto& m) { m.List = wa::ListMessage{}; }), "text", "[Lista]"},
      {"buttons", With([](auto& m) { m.Buttons = wa::ButtonsMessage{"Confirma?"}; }), "text", "Confirma?"},
      {"buttons bare", With([](auto& m) { m.Buttons = wa::ButtonsMessage{}; }), "text", "[Botões]"},
      {"edit", wa::BuildEdit("c", "m", With([](auto& m) { m.Conversation = "novo"; })), "system", "novo"},
      {"revoke", wa::BuildRevoke("c", "", "m"), "system", ""},
      {"reaction", With([](auto& m) { m.Reaction = wa::ReactionMessage{.Text = "👍"}; }), "reaction", ""},
      {"view once image", ViewOnce(With([](auto& m) { m.Image = Media(); })), "image", "📷 Foto"},
      {"view once v2 video", ViewOnce(With([](auto& m) { m.Video = Media("v"); }), true), "video", "v"},
      {"view once empty inner", ViewOnce(MessageContent{}), "text", "🔒 Visualização única"},
      {"view once without inner", With([](auto& m) { m.ViewOnce = wa::ViewOnceMessage{}; }), "text",
       "🔒 Visualização única"},
  };
  // Each expectation streams the case name, so a failure identifies its row.
  for (const auto& c : cases) {
    // The "none" case passes nullptr, which must yield "text" and an empty preview.
    const MessageContent* m = c.m ? &*c.m : nullptr;
    EXPECT_EQ(DetectType(m), c.type) << c.name;
    EXPECT_EQ(ExtractContent(m), c.content) << c.name;
  }
}

TEST(ConvertTest, MessageFieldsFromTheEvent) {
  wa::MessageEvent e;
  e.Info = wa::MessageInfo{.Chat = {"55119", "s.whatsapp.net"}, .Sender = {"55119", "s.whatsapp.net"},
                           .IsFromMe = true, .ID = "ID1", .PushName = "Ana", .Timestamp = 1700000000};
  e.Info.Sender.Device = 2;
  // Four parts at once test precedence. The content "ver" comes from the extended text, the type
  // and mime from the image, the reply id from the context's StanzaID, and the coordinates from
  // the location. The audio's PTT is ignored because an image is present.
  e.Message = With([](auto& m) {
    m.ExtendedText = wa::ExtendedTextMessage{.Text = "ver", .Context = wa::ContextInfo{.StanzaID = "Q1"}};
    m.Image = wa::MediaMessage{.Mimetype = "image/png", .Caption = "cap"};
    m.Audio = wa::MediaMessage{.Mimetype = "audio/ogg", .PTT = true};
    m.Location = wa::LocationMessage{.DegreesLatitude = -23.5, .DegreesLongitude = -46.6};
  });
  Message m = ConvertMessage(e);
  EXPECT_EQ(m, (Message{.ID = "ID1", .ChatJID = "55119@s.whatsapp.net", .Sender = "55119:2@s.whatsapp.net",
                        .SenderName = "Ana", .Content = "ver", .Type = "image", .Timestamp = 1700000000,
                        .FromMe = true, .ReplyTo = "Q1", .MediaMime = "image/png", .Caption = "cap",
                        .Latitude = -23.5, .Longitude = -46.6}));

  // The audio part is read only without image, video or document.
  e.Message = With([](auto& m) { m.Audio = wa::MediaMessage{.Mimetype = "audio/ogg; codecs=opus", .PTT = true}; });
  // With audio alone, the full mimetype including its codecs parameter is kept and PTT is set.
  m = ConvertMessage(e);
  EXPECT_EQ(m.MediaMime, "audio/ogg; codecs=opus");
  EXPECT_TRUE(m.PTT);
  // A converted event carries no delivery status; it stays empty.
  EXPECT_EQ(m.DeliveryStatus, "");
}

TEST(ConvertTest, ReceiptAndHistoryStatusTables) {
  // An empty receipt type counts as delivered, and the "-self" variants fold into their base
  // activity.
  EXPECT_EQ(ReceiptActivity(""), "delivered");
  EXPECT_EQ(ReceiptActivity("read"), "read");
  EXPECT_EQ(ReceiptActivity("read-self"), "read");
  EXPECT_EQ(ReceiptActivity("played"), "played");
  EXPECT_EQ(ReceiptActivity("played-self"), "played");
  // ReceiptActivity returns an optional, and "sender" and "retry" produce no activity at all.
  EXPECT_FALSE(ReceiptActivity("sender"));
  EXPECT_FALSE(ReceiptActivity("retry"));
  // Statuses 3, 4 and 5 map to delivered, read and played. Every other value checked here, 2 and
  // 0, falls back to "sent".
  EXPECT_EQ(HistoryDeliveryStatus(3), "delivered");
  EXPECT_EQ(HistoryDeliveryStatus(4), "read");
  EXPECT_EQ(HistoryDeliveryStatus(5), "played");
  EXPECT_EQ(HistoryDeliveryStatus(2), "sent");
  EXPECT_EQ(HistoryDeliveryStatus(0), "sent");
  // A status chat needs both the user "status" and the server s.whatsapp.net; the same user on
  // g.us does not qualify.
  EXPECT_TRUE(IsStatusChat({"status", "s.whatsapp.net"}));
  EXPECT_FALSE(IsStatusChat({"status", "g.us"}));
}

TEST(MediaDescriptorTest, ExtractedFromImageVideoAudioOrDocument) {
  // The media key is built with an explicit length so that both raw bytes survive as binary data.
  wa::MediaMessage part{.Mimetype = "audio/ogg", .DirectPath = "/mms/x", .MediaKey = std::string("\x01\x02", 2),
                        .FileSHA256 = "plain", .FileEncSHA256 = "enc", .FileLength = 42, .PTT = true,
                        .FileName = "n"};
  // A sticker produces no descriptor, even though it has the same media fields.
  EXPECT_FALSE(ExtractMediaDescriptor(With([&](auto& m) { m.Sticker = part; })));
  // A document keeps its file name and never carries the voice-note flag.
  auto doc = ExtractMediaDescriptor(With([&](auto& m) { m.Document = part; }));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Kind, "document");
  // A document keeps its file name.
  EXPECT_EQ(doc->FileName, "n");
  EXPECT_FALSE(doc->PTT);
  auto audio = ExtractMediaDescriptor(With([&](auto& m) { m.Audio = part; }));
  ASSERT_TRUE(audio);
  // The expected audio descriptor leaves FileName at its default, so the audio descriptor drops
  // the part's file name.
  EXPECT_EQ(*audio, (Descriptor{.Kind = "audio", .MIME = "audio/ogg", .DirectPath = "/mms/x",
                                .MediaKey = std::string("\x01\x02", 2), .FileSHA256 = "plain",
                                .FileEncSHA256 = "enc", .FileLength = 42, .PTT = true}));
  // The image comes first, and only audio carries the voice-note flag.
  auto image = ExtractMediaDescriptor(With([&](auto& m) {
    m.Audio = part;
    m.Image = part;
  }));
  // When image and audio are both set, the image is chosen.
  EXPECT_EQ(image->Kind, "image");
  EXPECT_FALSE(image->PTT);

  base::Json j = DescriptorToJson(*audio);
  // The binary fields are written as base64 strings, FileName is not emitted, and the keys appear
  // in this fixed order.
  EXPECT_EQ(j.dump(),
            R"({"kind":"audio","mime":"audio/ogg","direct_path":"/mms/x","media_key":"AQI=","file_sha256":"cGxhaW4=",)"
            R"("file_enc_sha256":"ZW5j","file_length":42,"ptt":true})");
  auto back = DescriptorFromJson(j);
  ASSERT_TRUE(back);
  // Decoding the JSON restores a descriptor equal to the extracted audio one.
  EXPECT_EQ(*back, *audio);
  j["media_key"] = "@@";
  // A media_key that is not valid base64 makes the whole decode fail rather than leaving that
  // field empty.
  EXPECT_FALSE(DescriptorFromJson(j));
  // JSON that is not an object is rejected.
  EXPECT_FALSE(DescriptorFromJson(base::Json::array()));
}

}  // namespace
}  // namespace vyn::whatsapp
