/*
 * Drives the bulk-send facade through the BoundManager fixture, where Call prefixes each method
 * with "bulk.Service.". The tests check that its methods sit in the registry between the contacts
 * and crm facades. They walk a campaign built from the page's form through cancel, results, state
 * refusals, listing and deletion. They also check that malformed form input is refused.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "bound_manager.hpp"

namespace vyn::facade {
namespace {

using testing::Text;

class BulkFacade : public testing::BoundManager {
 protected:
  BulkFacade() : BoundManager("bulk.Service") {}
};

TEST_F(BulkFacade, BindsEveryMethodAfterContacts) {
  const auto& all = r_.Methods();
  // Registry order matters. The bulk methods must form one run, directly after contacts.Service
  // and directly before crm.Service.
  auto first = std::find_if(all.begin(), all.end(), [](const std::string& n) { return n.starts_with("bulk."); });
  ASSERT_NE(first, all.end());
  ASSERT_NE(first, all.begin());
  EXPECT_TRUE((first - 1)->starts_with("contacts.Service.")) << *(first - 1);
  std::vector<std::string> got;
  for (auto it = first; it != all.end() && it->starts_with("bulk."); ++it) got.push_back(*it);
  EXPECT_EQ(got, (std::vector<std::string>{"bulk.Service.CreateJob", "bulk.Service.GetJob",
                                           "bulk.Service.GetJobWithResults", "bulk.Service.ListJobs",
                                           "bulk.Service.PauseJob", "bulk.Service.ResumeJob",
                                           "bulk.Service.CancelJob", "bulk.Service.DeleteJob"}));
  // This is the first name past the bulk run.
  auto next = first + static_cast<long>(got.size());
  ASSERT_NE(next, all.end());
  EXPECT_TRUE(next->starts_with("crm.Service.")) << *next;
}

// The page's form: a contact's "name" fills {{nome}}; the job answers with the page's keys.
TEST_F(BulkFacade, CampaignFromThePage) {
  // The second recipient has no fields at all, which shows how unfilled placeholders come out.
  base::Json recipients = base::Json::parse(
      R"([{"phone":"5511988887777","fields":{"name":"Ana","email":"","company":"Loja"}},{"phone":"5511977776666"}])");
  base::Json config = base::Json::parse(
      R"({"delay_base":15,"delay_jitter":10,"daily_limit":200,"window_start":8,"window_end":20,"typing_sim":true,)"
      R"("fingerprint":true,"dry_run":false,"retry_max":2,"retry_backoff":30,"chars_per_sec":3})");
  // The arguments are the template, the recipients, the config and three empty strings.
  auto created = Call("CreateJob", {"Olá {{nome}} da {{empresa}}", recipients, config, "", "", ""});
  ASSERT_TRUE(created) << created.error().Message();
  std::string id = (*created)["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ((*created)["total"], 2);
  // The config comes back unchanged, while the media path and the recipient list stay out of the
  // answer.
  EXPECT_EQ((*created)["config"], config);
  EXPECT_FALSE(created->contains("media_path"));
  EXPECT_FALSE(created->contains("recipients"));

  // Cancelled at once: nothing of it may be sent from here on, and the page hears of it.
  ASSERT_EQ(Text(Call("CancelJob", {id})), "null");
  // The test waits for at least one progress event, then looks for the cancelled one, since other
  // progress events may come before it.
  ASSERT_TRUE(emits_.WaitCount("wa:bulk-progress", 1));
  auto evs = emits_.Payloads("wa:bulk-progress");
  auto cancelled = std::find_if(evs.begin(), evs.end(), [](const base::Json& e) {
    return e["payload"]["status"] == "cancelled";
  });
  ASSERT_NE(cancelled, evs.end());
  EXPECT_EQ((*cancelled)["instance"], "default");
  EXPECT_EQ((*cancelled)["payload"]["job_id"], id);
  EXPECT_EQ((*cancelled)["payload"]["total"], 2);

  auto job = Call("GetJobWithResults", {id});
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ((*job)["status"], "cancelled");
  EXPECT_EQ((*job)["error"], "cancelado pelo usuário");
  ASSERT_EQ((*job)["recipients"].size(), 2u);
  // {{nome}} is filled from the field "name" and {{empresa}} from "company". The second recipient
  // has no fields, so its template stays as written and its fields_json is "null".
  EXPECT_EQ((*job)["recipients"][0]["message"], "Olá Ana da Loja");
  EXPECT_EQ((*job)["recipients"][1]["message"], "Olá {{nome}} da {{empresa}}");
  EXPECT_EQ((*job)["recipients"][1]["fields_json"], "null");

  // A cancelled job can be neither resumed nor paused. Only the start of the pause error is
  // checked, through rfind at position 0.
  EXPECT_EQ(Text(Call("ResumeJob", {id})), "error: job não está pausado (status: cancelled)");
  EXPECT_EQ(Text(Call("PauseJob", {id})).rfind("error: job não está rodando", 0), 0u);
  auto list = Call("ListJobs");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], id);
  ASSERT_EQ(Text(Call("DeleteJob", {id})), "null");
  EXPECT_EQ(Text(Call("ListJobs")), "[]");
  // After deletion, GetJob passes on the storage's "no rows" error under "get job:".
  EXPECT_EQ(Text(Call("GetJob", {id})), "error: get job: sql: no rows in result set");
}

TEST_F(BulkFacade, RefusesWhatThePageGotWrong) {
  // An empty recipient list is refused with its own message, before the config is looked at.
  EXPECT_EQ(Text(Call("CreateJob", {"Oi", base::Json::array(), base::Json::object(), "", "", ""})),
            "error: nenhum destinatário");
  // A string where the list belongs fails argument decoding with kBadArguments.
  auto bad = Call("CreateJob", {"Oi", "5511", base::Json::object(), "", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kBadArguments)) << bad.error().Message();
  // A field value that is not text also fails with kBadArguments.
  auto badField = Call("CreateJob", {"Oi", base::Json::parse(R"([{"phone":"1","fields":{"n":1}}])"),
                                     base::Json::object(), "", "", ""});
  ASSERT_FALSE(badField);
  EXPECT_TRUE(badField.error().Is(kBadArguments)) << badField.error().Message();
}

}  // namespace
}  // namespace vyn::facade
