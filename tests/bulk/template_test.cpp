#include <gtest/gtest.h>

#include "bulk/executor.hpp"
#include "bulk/template.hpp"
#include "bulk/types.hpp"

namespace vyn::bulk {
namespace {

TEST(RenderTemplate, Placeholders) {
  struct Case {
    const char* name;
    std::string tmpl;
    Fields fields;
    std::string want;
  };
  const Case cases[] = {
      {"known field filled, unknown kept", "Oi {{nome}}, código {{codigo}}", {{"nome", "Ana"}},
       "Oi Ana, código {{codigo}}"},
      {"no fields: unchanged", "Oi {{nome}}", {}, "Oi {{nome}}"},
      {"spaces inside are no placeholder", "Oi {{ nome }}", {{"nome", "Ana"}}, "Oi {{ nome }}"},
      {"hyphen is no placeholder", "Oi {{primeiro-nome}}", {{"primeiro-nome", "Ana"}}, "Oi {{primeiro-nome}}"},
      {"case-sensitive name", "Oi {{Nome}}", {{"nome", "Ana"}}, "Oi {{Nome}}"},
      {"value inserted literally", "{{a}}{{b}}", {{"a", "{{b}}"}, {"b", "x"}}, "{{b}}x"},
      {"third brace before a placeholder", "{{{nome}}}", {{"nome", "Ana"}}, "{Ana}"},
      {"underscore and digits", "{{campo_1}}", {{"campo_1", "v"}}, "v"},
      {"unclosed", "Oi {{nome", {{"nome", "Ana"}}, "Oi {{nome"},
      {"empty name", "Oi {{}}", {{"", "x"}}, "Oi {{}}"},
      {"UTF-8 around", "Olá {{nome}}, até já", {{"nome", "João"}}, "Olá João, até já"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderTemplate(c.tmpl, c.fields), c.want) << c.name;
  }
}

TEST(HasPlaceholders, Patterns) {
  EXPECT_TRUE(HasPlaceholders("Oi {{nome}}"));
  EXPECT_TRUE(HasPlaceholders("{ {{x}}"));
  EXPECT_FALSE(HasPlaceholders("Oi {{ nome }}"));
  EXPECT_FALSE(HasPlaceholders("Oi {{a-b}} {nome}"));
  EXPECT_FALSE(HasPlaceholders(""));
}

// The page's hint offers {{nome}} and {{empresa}} while contacts carry "name" and "company".
TEST(WithAliases, BothNamesFillBothPlaceholders) {
  const std::string tmpl = "{{nome}}/{{name}} de {{empresa}}/{{company}}";
  EXPECT_EQ(RenderTemplate(tmpl, WithAliases({{"name", "Ana"}, {"company", "Loja"}})), "Ana/Ana de Loja/Loja");
  EXPECT_EQ(RenderTemplate(tmpl, WithAliases({{"nome", "Bia"}, {"empresa", "Bar"}})), "Bia/Bia de Bar/Bar");
  // Both present: each keeps its own value.
  EXPECT_EQ(RenderTemplate("{{nome}} {{name}}", WithAliases({{"nome", "A"}, {"name", "B"}})), "A B");
  for (const Fields& f : {Fields{{"name", "Ana"}}, Fields{{"empresa", "Bar"}, {"nome", "X"}}, Fields{{"name", "B"}, {"nome", "A"}}}) {
    EXPECT_EQ(RenderWithAliases(tmpl, f), RenderTemplate(tmpl, WithAliases(f)));
  }
}

TEST(InferMediaType, ByPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"image/png", "image"},  {"IMAGE/PNG", "image"}, {"video/mp4", "video"},     {"audio/ogg", "audio"},
      {"application/pdf", "document"}, {"", "document"}, {"imagex/png", "document"},
  };
  for (auto [mime, want] : cases) EXPECT_EQ(InferMediaType(mime), want) << mime;
}

TEST(AddFingerprint, ThreeToSixInvisibleCharacters) {
  for (int64_t draw = 0; draw <= 3; ++draw) {
    std::vector<int64_t> picks;
    auto uniform = [&](int64_t n) {
      EXPECT_EQ(n, 3);
      picks.push_back(draw);
      return draw;
    };
    std::string out = AddFingerprint("Oi", uniform);
    ASSERT_TRUE(out.starts_with("Oi"));
    std::string tail = out.substr(2);
    // Each character is three bytes of UTF-8, and all are the one drawn.
    ASSERT_EQ(tail.size(), 3u * static_cast<size_t>(3 + draw)) << draw;
    for (size_t i = 0; i < tail.size(); i += 3) EXPECT_EQ(tail.substr(i, 3), kFingerprintChars[draw]);
  }
  EXPECT_EQ(std::string(kFingerprintChars[0]), "\xE2\x80\x8B");
  EXPECT_EQ(std::string(kFingerprintChars[3]), "\xEF\xBB\xBF");
}

TEST(IsWithinWindow, Hours) {
  struct Case {
    int hour, start, end;
    bool want;
  };
  const Case cases[] = {
      {8, 8, 20, true},   {19, 8, 20, true}, {20, 8, 20, false}, {7, 8, 20, false},
      {23, 22, 6, true},  {5, 22, 6, true},  {6, 22, 6, false},  {12, 22, 6, false}, {22, 22, 6, true},
      {10, 10, 10, false}, {0, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWithinWindow(c.hour, c.start, c.end), c.want) << c.hour << " in " << c.start << "-" << c.end;
  }
}

TEST(TypingDuration, ClampedToOneToEightSeconds) {
  struct Case {
    size_t bytes;
    int cps;
    int want;
  };
  const Case cases[] = {{25, 3, 8}, {2, 3, 1}, {0, 3, 1}, {9, 3, 3}, {9, 0, 3}, {9, -5, 3}, {100, 100, 1},
                        {1000, 1, 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(TypingDuration(c.bytes, c.cps).count(), c.want) << c.bytes << " at " << c.cps;
  }
}

TEST(ApplyDefaults, OnlyOutOfRangeValuesReplaced) {
  BulkConfig zero = ApplyDefaults({});
  EXPECT_EQ(zero.DelayBase, 15);
  EXPECT_EQ(zero.DelayJitter, 0);  // 0 is a valid jitter
  EXPECT_EQ(zero.DailyLimit, 200);
  EXPECT_EQ(zero.WindowStart, 0);
  EXPECT_EQ(zero.WindowEnd, 0);
  EXPECT_EQ(zero.RetryMax, 0);
  EXPECT_EQ(zero.RetryBackoff, 30);
  EXPECT_EQ(zero.CharsPerSec, 3);
  BulkConfig odd;
  odd.DelayJitter = -1;
  odd.WindowStart = 24;
  odd.WindowEnd = -1;
  odd.RetryMax = -1;
  BulkConfig d = ApplyDefaults(odd);
  EXPECT_EQ(d.DelayJitter, 10);
  EXPECT_EQ(d.WindowStart, 8);
  EXPECT_EQ(d.WindowEnd, 20);
  EXPECT_EQ(d.RetryMax, 2);
}

TEST(Types, JsonKeysAndEmptyTextsLeftOut) {
  BulkJob j;
  j.ID = "x";
  j.Status = "queued";
  j.Template = "t";
  j.Total = 2;
  j.CreatedAt = "2024-01-02T03:04:05Z";
  base::Json out = j;
  EXPECT_EQ(out.dump(),
            R"({"id":"x","status":"queued","template":"t","config":{"delay_base":0,"delay_jitter":0,)"
            R"("daily_limit":0,"window_start":0,"window_end":0,"typing_sim":false,"fingerprint":false,)"
            R"("dry_run":false,"retry_max":0,"retry_backoff":0,"chars_per_sec":0},"current_index":0,"total":2,)"
            R"("sent_count":0,"failed_count":0,"skipped_count":0,"created_at":"2024-01-02T03:04:05Z"})");
  BulkProgress p{.JobID = "x", .Status = "running", .CurrentIndex = 1, .Total = 2, .CurrentPhone = "55"};
  EXPECT_EQ(base::Json(p).dump(),
            R"({"job_id":"x","status":"running","current_index":1,"total":2,"sent_count":0,"failed_count":0,)"
            R"("skipped_count":0,"current_phone":"55"})");
  // The page's recipients and configuration decode; a field of the wrong type is refused.
  auto r = base::Json::parse(R"({"phone":"5511","fields":{"name":"Ana","email":""}})").get<BulkRecipient>();
  EXPECT_EQ(r.Phone, "5511");
  EXPECT_EQ(r.Fields.at("name"), "Ana");
  EXPECT_THROW(base::Json::parse(R"({"phone":"5511","fields":{"age":3}})").get<BulkRecipient>(), std::exception);
  auto c = base::Json::parse(R"({"delay_base":20,"typing_sim":true})").get<BulkConfig>();
  EXPECT_EQ(c.DelayBase, 20);
  EXPECT_TRUE(c.TypingSim);
}

}  // namespace
}  // namespace vyn::bulk
