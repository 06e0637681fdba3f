/*
 * Tests the simulator frame codec and reconnect backoff. Every frame kind must round trip, and
 * malformed or oversized text must be refused with an error naming the rule. Invalid UTF-8 must
 * not break encoding, and BackoffDelay must follow a table of attempts and jitter units.
 */
#include "wa/sim/frame.hpp"

#include <gtest/gtest.h>

#include "wa/sim/client.hpp"

namespace vyn::wa::sim {
namespace {

TEST(Frame, RoundTripsEveryKind) {
  Frame frames[] = {
      Request(7, "send", base::Json{{"to", "1@s.whatsapp.net"}}),
      Response(7, base::Json{{"id", "X"}, {"ts", 1}}),
      ErrorResponse(8, "not a member of the group"),
      EventFrame("message", base::Json{{"seq", 3}}),
      ErrorFrame("frame too large"),
  };
  for (const auto& f : frames) {
    auto text = EncodeFrame(f);
    auto back = DecodeFrame(text);
    ASSERT_TRUE(back) << text << ": " << back.error().Message();
    EXPECT_EQ(back->kind, f.kind) << text;
    EXPECT_EQ(back->id, f.id) << text;
    EXPECT_EQ(back->name, f.name) << text;
    EXPECT_EQ(back->error, f.error) << text;
    if (f.body.is_object()) {
      EXPECT_EQ(back->body, f.body) << text;
    }
  }
}

TEST(Frame, RefusesMalformedAndOversized) {
  // The padding alone is kMaxFrameBytes long, so the surrounding JSON puts the whole text over the
  // limit.
  std::string big = R"({"kind":"ev","name":"x","data":{"pad":")" + std::string(kMaxFrameBytes, 'a') + "\"}}";
  // An id must be a positive integer that fits: zero, negative, 2^64-1 and fractional ids all fail
  // with the same message.
  struct Case {
    std::string text, why;
  } cases[] = {
      {"", "not JSON"},
      {"{", "not JSON"},
      {"[1,2]", "not an object"},
      {R"({"id":1})", "missing kind"},
      {R"({"kind":"req","op":"send"})", "positive id"},
      {R"({"kind":"req","id":0,"op":"send"})", "positive id"},
      {R"({"kind":"req","id":-3,"op":"send"})", "positive id"},
      {R"({"kind":"req","id":18446744073709551615,"op":"send"})", "positive id"},
      {R"({"kind":"req","id":1.5,"op":"send"})", "positive id"},
      {R"({"kind":"req","id":1})", "without op"},
      {R"({"kind":"req","id":1,"op":"x","args":[1]})", "args is not an object"},
      {R"({"kind":"res","id":1,"error":""})", "empty error"},
      {R"({"kind":"res","id":1,"error":5})", "error is not text"},
      {R"({"kind":"res","id":1,"result":"ok"})", "result is not an object"},
      {R"({"kind":"ev","data":{}})", "event without name"},
      {R"({"kind":"error"})", "without text"},
      {R"({"kind":"other"})", "unknown kind"},
      {big, "exceed the limit"},
  };
  for (const auto& c : cases) {
    auto f = DecodeFrame(c.text);
    // Only the first 80 characters are printed, so the oversized case does not flood the log.
    ASSERT_FALSE(f) << c.text.substr(0, 80);
    EXPECT_NE(f.error().Message().find(c.why), std::string::npos) << c.text.substr(0, 80) << ": " << f.error().Message();
  }
}

TEST(Frame, InvalidUtf8IsReplacedWhenEncoding) {
  auto text = EncodeFrame(ErrorFrame(std::string("bad \xff byte")));
  // Decoding the encoded text succeeds, so the encoder must have replaced the 0xff byte.
  EXPECT_TRUE(DecodeFrame(text));
}

TEST(Backoff, Table) {
  using std::chrono::milliseconds;
  BackoffPolicy p{milliseconds(500), milliseconds(30000), 0.2};
  struct Case {
    int attempt;
    double unit;
    int64_t want;
  } cases[] = {
      {0, 0.5, 500},    {1, 0.5, 1000},   {2, 0.5, 2000},   {5, 0.5, 16000},  {6, 0.5, 30000},
      {60, 0.5, 30000}, {0, 0.0, 400},    {0, 1.0, 600},    {6, 0.0, 24000},  {6, 1.0, 36000},
      {-4, 0.5, 500},   {3, 2.0, 4800},   {3, -1.0, 3200},
  };
  // The table fits delay = min(base * 2^attempt, cap) * (1 + jitter * (2*unit - 1)), with a
  // negative attempt treated as 0 and unit held to 0..1: attempt 3 with unit 2.0 gives 4000 * 1.2
  // = 4800, and attempt 6 caps 32000 to 30000 before unit 0 lowers it to 24000.
  for (const auto& c : cases) EXPECT_EQ(BackoffDelay(p, c.attempt, c.unit).count(), c.want) << c.attempt << " " << c.unit;
  BackoffPolicy flat{milliseconds(10), milliseconds(20), 0};
  // With no jitter the unit has no effect: attempt 0 gives the 10 ms base, attempt 9 the 20 ms
  // cap.
  EXPECT_EQ(BackoffDelay(flat, 0, 0.9).count(), 10);
  EXPECT_EQ(BackoffDelay(flat, 9, 0.1).count(), 20);
}

}  // namespace
}  // namespace vyn::wa::sim
