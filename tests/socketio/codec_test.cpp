// The Engine.IO / Socket.IO codec against a table of frames, with the npm parsers as the oracle.
#include "platform/socketio/codec.hpp"

#include <gtest/gtest.h>

#include "oracle.hpp"

namespace vyn::socketio {
namespace {

using base::Json;

// How the npm parsers' verdict relates to ours.
enum class Oracle {
  Agrees,        // same verdict and, when accepted, the same packet
  LaxerThanUs,   // the npm decoder accepts what we refuse (reason in `note`)
};

// One row of the table, read by both the decoding test and the oracle test. type stays -1 for
// refused rows and for open and control frames, so both tests check only the verdict for those.
struct FrameCase {
  std::string frame;
  bool ok;
  // When ok and a message: the expected packet.
  int type = -1;
  std::string nsp = "/";
  // Empty when the packet has no ack id; the tests compare the whole optional, so a stray decoded
  // id fails them.
  std::optional<uint64_t> id;
  const char* data = nullptr;  // JSON text, null for no payload
  Oracle oracle = Oracle::Agrees;
  const char* note = "";
};

// A function-local static, so the table is built once and shared by both tests. Positional rows
// fill frame, ok, type, nsp, id, data, oracle, note in that order; e.g. {"40", true, 0, "/"} is a
// connect to the root namespace with no payload.
const std::vector<FrameCase>& Frames() {
  static const std::vector<FrameCase> cases = {
      // The wire as the server speaks it.
      {R"(0{"sid":"abc","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})", true},
      {"2", true},
      {"3", true},
      {"6", true},
      {"1", true},
      {R"(40/desktop-relay,{"sid":"s1"})", true, 0, "/desktop-relay", {}, R"({"sid":"s1"})"},
      {"40/desktop-relay", true, 0, "/desktop-relay"},
      {"40", true, 0, "/"},
      {R"(40{"token":"t"})", true, 0, "/", {}, R"({"token":"t"})"},
      {R"(44/desktop-relay,{"message":"unauthorized"})", true, 4, "/desktop-relay", {}, R"({"message":"unauthorized"})"},
      {R"(44/desktop-relay,{"message":"no","data":{"code":"revoked"}})", true, 4, "/desktop-relay", {},
       R"({"message":"no","data":{"code":"revoked"}})"},
      {R"(44/nope,{"message":"Invalid namespace"})", true, 4, "/nope", {}, R"({"message":"Invalid namespace"})"},
      {R"(44/x,"refused")", true, 4, "/x", {}, R"("refused")"},
      {R"(42/desktop-relay,["vyn:state",{"state":"revoked"}])", true, 2, "/desktop-relay", {}, R"(["vyn:state",{"state":"revoked"}])"},
      {R"(42/desktop-relay,["ping"])", true, 2, "/desktop-relay", {}, R"(["ping"])"},
      {R"(42/desktop-relay,17["name",{}])", true, 2, "/desktop-relay", 17, R"(["name",{}])"},
      {R"(42/desktop-relay,0["name",1,2.5,null,true])", true, 2, "/desktop-relay", 0, R"(["name",1,2.5,null,true])"},
      {R"(43/desktop-relay,17[{"ok":true}])", true, 3, "/desktop-relay", 17, R"([{"ok":true}])"},
      {"43/desktop-relay,18[]", true, 3, "/desktop-relay", 18, "[]"},
      {"41/desktop-relay,", true, 1, "/desktop-relay"},
      {"41", true, 1, "/"},
      {R"(42["a","ação ✓ 😀"])", true, 2, "/", {}, R"(["a","ação ✓ 😀"])"},
      {R"(42/desktop-relay,9007199254740991["a"])", true, 2, "/desktop-relay", 9007199254740991ull, R"(["a"])"},
      // Malformed: refused by both.
      {"", false},
      {"7", false},
      {" 42", false},
      {"49", false},
      {"42/desktop-relay,[]", false},
      {R"(42/desktop-relay,{"a":1})", false},
      {R"(42/desktop-relay,["a")", false},
      {R"(42/desktop-relay,["a"]trailing)", false},
      {R"(42/desktop-relay,["connect"])", false},
      {R"(42/desktop-relay,["disconnect",1])", false},
      {"41/desktop-relay,{}", false},
      {R"(40/desktop-relay,"str")", false},
      {"40/desktop-relay,null", false},
      {"44/desktop-relay,[1]", false},
      {"43/desktop-relay,5{}", false},
      {"45-[\"a\",{\"_placeholder\":true,\"num\":0}]", false},
      {"4\xff\xfe", false},
      {"42[\"a\",\"\xc3\x28\"]", false},
      // Refused by us, accepted by the npm decoder.
      {"4", false, -1, "/", {}, nullptr, Oracle::Agrees},
      {"42/desktop-relay,[1]", false, -1, "/", {}, nullptr, Oracle::LaxerThanUs, "an event whose name is a number"},
      {R"(43/desktop-relay,[{}])", false, -1, "/", {}, nullptr, Oracle::LaxerThanUs, "an ack without id matches no request"},
      {R"(42/x,99999999999999999999["a"])", false, -1, "/", {}, nullptr, Oracle::LaxerThanUs, "an id beyond 2^53 loses precision"},
      {R"(42/desktop-relay,9007199254740992["a"])", false, -1, "/", {}, nullptr, Oracle::LaxerThanUs, "an id beyond 2^53 loses precision"},
      {R"(41/desktop-relay,7)", false, -1, "/", {}, nullptr, Oracle::LaxerThanUs, "an id only belongs on events and acks"},
      {R"(40/desktop-relay,3{})", false, -1, "/", {}, nullptr, Oracle::LaxerThanUs, "an id only belongs on events and acks"},
      {"bAAAA", false, -1, "/", {}, nullptr, Oracle::Agrees},
  };
  return cases;
}

// Decodes a whole frame the way the client does: Engine.IO, then Socket.IO for messages.
base::Result<SioPacket> DecodeFrame(const std::string& frame, EioType* eioType) {
  // The Engine.IO layer runs first; an error there ends the frame before any Socket.IO parsing.
  auto e = DecodeEio(frame);
  if (!e) return std::move(e).error();
  *eioType = e->type;
  // An open frame only has to carry a valid handshake. Its decoded info is dropped and an empty
  // packet is returned, which the table test accepts without comparing fields.
  if (e->type == EioType::Open) {
    auto info = DecodeOpen(e->data);
    if (!info) return std::move(info).error();
    return SioPacket{};
  }
  // Non-message types other than open are accepted only with empty data.
  if (e->type != EioType::Message) {
    if (!e->data.empty()) return base::Error("control packet with data");
    return SioPacket{};
  }
  // Message frames pass their data to the Socket.IO parser, which yields type, namespace, optional
  // id and payload.
  return DecodeSio(e->data);
}

TEST(Codec, DecodesTheFrameTable) {
  for (const auto& c : Frames()) {
    SCOPED_TRACE("frame: " + c.frame);
    // Zero-initialised, and read only when the row expects a message packet.
    EioType t{};
    auto p = DecodeFrame(c.frame, &t);
    // ASSERT ends the whole test at the first wrong verdict, so later rows go unchecked; the
    // streamed text shows the error of a wrongful refusal.
    ASSERT_EQ(p.has_value(), c.ok) << (p ? std::string("accepted") : p.error().Message());
    // Refused rows, and rows without an expected packet (open and control frames), stop after the
    // verdict check.
    if (!c.ok || c.type < 0) continue;
    EXPECT_EQ(t, EioType::Message);
    EXPECT_EQ(static_cast<int>(p->type), c.type);
    EXPECT_EQ(p->nsp, c.nsp);
    EXPECT_EQ(p->id, c.id);
    // A null data pointer in the row means no payload, compared against a default null Json.
    EXPECT_EQ(p->data, c.data ? Json::parse(c.data) : Json());
  }
}

TEST(Codec, AgreesWithTheNpmParsers) {
  // Frames with invalid UTF-8 cannot travel to the oracle as JSON text: left out there.
  Json sendable = Json::array();
  // Pointers into the static table keep each oracle result aligned with its row once frames that
  // cannot be sent are skipped.
  std::vector<const FrameCase*> rows;
  for (const auto& c : Frames()) {
    // dump throws for strings that are not valid UTF-8, which is how such frames are found; those
    // rows face only the decoding test.
    try {
      (void)Json(c.frame).dump();
    } catch (const Json::exception&) {
      continue;
    }
    sendable.push_back(c.frame);
    rows.push_back(&c);
  }
  // One node run for all frames; it must return one verdict object per frame sent, in the same
  // order.
  Json results = testutil::RunOracle("decode", sendable);
  ASSERT_TRUE(results.is_array());
  // A size mismatch would misalign rows and results, so the test stops here.
  ASSERT_EQ(results.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& c = *rows[i];
    const auto& r = results[i];
    SCOPED_TRACE("frame: " + c.frame + " oracle: " + r.dump());
    bool oracleOk = r["ok"].get<bool>();
    // Rows marked LaxerThanUs must be refused by us yet accepted by npm, and their note goes into
    // the failure message; their packet content is not compared.
    if (c.oracle == Oracle::LaxerThanUs) {
      EXPECT_TRUE(oracleOk) << c.note;
      EXPECT_FALSE(c.ok);
      continue;
    }
    EXPECT_EQ(oracleOk, c.ok);
    // Fields are compared only for accepted message frames whose row has an expected packet;
    // r["eio"] is the Engine.IO type as the oracle names it.
    if (!oracleOk || r["eio"] != "message" || c.type < 0) continue;
    EXPECT_EQ(r["type"].get<int>(), c.type);
    EXPECT_EQ(r["nsp"].get<std::string>(), c.nsp);
    // A row without an id requires the oracle result to omit the key entirely.
    if (c.id) {
      EXPECT_EQ(r["id"].get<uint64_t>(), *c.id);
    } else {
      EXPECT_FALSE(r.contains("id"));
    }
    // value() yields null when the oracle gave no data, matching rows whose data is null.
    EXPECT_EQ(r.value("data", Json()), c.data ? Json::parse(c.data) : Json());
  }
}

TEST(Codec, EncodesAsTheNpmEncoder) {
  // Covers connect with and without auth, events without an id, with id 0 and with a large id,
  // acks with and without data, and a bare disconnect.
  std::vector<SioPacket> packets = {
      ConnectPacket("/desktop-relay", Json{{"token", "t"}, {"client", "vyn-desktop"}, {"protocolVersion", 2}}),
      ConnectPacket("/desktop-relay", Json()),
      ConnectPacket("/", Json{{"a", 1}}),
      EventPacket("/desktop-relay", "vyn:subscribe", Json::array({Json{{"instanceId", "7"}}}), std::nullopt),
      EventPacket("/desktop-relay", "vyn:confirm", Json{{"clientMessageId", "c1"}}, 0),
      EventPacket("/desktop-relay", "bare", Json(), 12345),
      EventPacket("/", "unicode", Json::array({"ação ✓ 😀", "\"quoted\\\n"}), std::nullopt),
      EventPacket("/desktop-relay", "nested", Json::array({Json{{"a", Json::array({1, -2, 3.25, nullptr, true})}}}), 9),
      AckPacket("/desktop-relay", 0, Json{{"ok", true}}),
      AckPacket("/desktop-relay", 4, Json()),
      SioPacket{SioType::Disconnect, "/desktop-relay", std::nullopt, Json()},
  };
  Json inputs = Json::array();
  for (const auto& p : packets) {
    // Each packet becomes the JSON shape the oracle's encode mode reads: a numeric type and nsp,
    // plus id and data only when present.
    Json o{{"type", static_cast<int>(p.type)}, {"nsp", p.nsp}};
    // Tests whether the optional is set, not its value, so id 0 is still sent.
    if (p.id) o["id"] = *p.id;
    // A null payload is left out rather than sent as null.
    if (!p.data.is_null()) o["data"] = p.data;
    inputs.push_back(o);
  }
  Json frames = testutil::RunOracle("encode", inputs);
  ASSERT_TRUE(frames.is_array());
  ASSERT_EQ(frames.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    // The frame must match the npm encoder's output byte for byte.
    EXPECT_EQ(EncodeMessage(packets[i]), frames[i].get<std::string>());
    // And what we encode decodes back to the same packet.
    auto back = DecodeSio(std::string_view(EncodeMessage(packets[i])).substr(1));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->type, packets[i].type);
    EXPECT_EQ(back->nsp, packets[i].nsp);
    EXPECT_EQ(back->id, packets[i].id);
    EXPECT_EQ(back->data, packets[i].data);
  }
}

TEST(Codec, InvalidUtf8IsReplacedWhenEncoding) {
  // The literal is split so that the hex escape does not take in the following b, which is itself
  // a hex digit.
  auto frame = EncodeMessage(EventPacket("/r", "e", Json::array({std::string("a\xff" "b")}), std::nullopt));
  // Encoding does not fail on invalid UTF-8: the bad byte becomes the three bytes shown, and the
  // rest of the string is kept.
  EXPECT_EQ(frame, "42/r,[\"e\",\"a\xef\xbf\xbd" "b\"]");
}

TEST(Codec, DecodesTheOpenPacket) {
  struct Case {
    std::string data;
    bool ok;
    int64_t interval = 0, timeout = 0;
    // The default 1000000 is the value expected when the handshake omits maxPayload, as in the
    // second row.
    uint64_t maxPayload = 1000000;
  };
  // Refused: a missing or empty sid, a string, zero, negative or fractional interval, an oversized
  // timeout, maxPayload 0, a non-object and empty text.
  const Case cases[] = {
      {R"({"sid":"a","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})", true, 25000, 20000, 1000000},
      {R"({"sid":"a","pingInterval":300,"pingTimeout":200})", true, 300, 200, 1000000},
      {R"({"sid":"a","pingInterval":300,"pingTimeout":200,"maxPayload":64})", true, 300, 200, 64},
      {R"({"pingInterval":300,"pingTimeout":200})", false},
      {R"({"sid":"","pingInterval":300,"pingTimeout":200})", false},
      {R"({"sid":"a","pingInterval":"300","pingTimeout":200})", false},
      {R"({"sid":"a","pingInterval":0,"pingTimeout":200})", false},
      {R"({"sid":"a","pingInterval":-5,"pingTimeout":200})", false},
      {R"({"sid":"a","pingInterval":1.5,"pingTimeout":200})", false},
      {R"({"sid":"a","pingInterval":300,"pingTimeout":99999999999999})", false},
      {R"({"sid":"a","pingInterval":300,"pingTimeout":200,"maxPayload":0})", false},
      {R"(["sid"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto info = DecodeOpen(c.data);
    ASSERT_EQ(info.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(info->pingInterval.count(), c.interval);
    EXPECT_EQ(info->pingTimeout.count(), c.timeout);
    EXPECT_EQ(info->maxPayload, c.maxPayload);
  }
}

}  // namespace
}  // namespace vyn::socketio
