/*
 * Tests the contacts facade over the BoundManager fixture, where Call prefixes each method with
 * "contacts.Service.". It checks the order in which the methods are bound and that each call
 * reaches the active instance's own contact book. It checks that a stopped instance's book answers
 * as closed, and that arguments of the wrong type are refused before any work is done. It also
 * checks that CSV import progress reaches the page wrapped in the instance envelope.
 */
#include <gtest/gtest.h>

#include "bound_manager.hpp"

namespace vyn::facade {
namespace {

using testing::Text;

class ContactsFacade : public testing::BoundManager {
 protected:
  ContactsFacade() : BoundManager("contacts.Service") {}
};

TEST_F(ContactsFacade, BindsEveryMethodAfterWhatsApp) {
  const std::vector<std::string> want = {
      "CreateContact", "GetContact",       "UpdateContact",         "DeleteContact",   "GetContacts",
      "GetContactCount", "CreateTag",      "GetTags",               "DeleteTag",       "TagContact",
      "UntagContact",  "CreateList",       "GetLists",              "DeleteList",      "AddContactToList",
      "RemoveContactFromList", "GetListContacts", "AddInteraction", "GetInteractions", "ImportCSV",
      "ExportCSV"};
  const auto& all = r_.Methods();
  // The contacts methods must form one run in the order listed in want, directly after the
  // whatsapp.Service methods.
  auto first = std::find_if(all.begin(), all.end(), [](const std::string& n) { return n.starts_with("contacts."); });
  ASSERT_NE(first, all.end());
  ASSERT_NE(first, all.begin());
  EXPECT_TRUE((first - 1)->starts_with("whatsapp.Service.")) << *(first - 1);
  std::vector<std::string> got;
  for (auto it = first; it != all.end() && it->starts_with("contacts."); ++it) got.push_back(*it);
  std::vector<std::string> expected;
  for (const auto& m : want) expected.push_back("contacts.Service." + m);
  EXPECT_EQ(got, expected);
}

TEST_F(ContactsFacade, ForwardsToTheActiveInstance) {
  auto tag = Call("CreateTag", {"vip", ""});
  ASSERT_TRUE(tag) << tag.error().Message();
  // Arguments 3 to 9 are empty strings, argument 10 is a boolean and argument 11 lists tag ids.
  // The phone "(11) 98888-7777" is stored as the digits 11988887777.
  auto created = Call("CreateContact", {"(11) 98888-7777", "Ana", "", "", "", "", "", "", "", true, {(*tag)["id"]}});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ((*created)["phone"], "11988887777");
  EXPECT_EQ((*created)["tags"][0]["name"], "vip");
  const int64_t id = (*created)["id"];
  // A three-digit phone is refused with the message "phone is required".
  EXPECT_EQ(Text(Call("CreateContact", {"123", "", "", "", "", "", "", "", "", true, base::Json::array()})),
            "error: phone is required");
  EXPECT_EQ(Text(Call("AddInteraction", {id, "whatsapp", "outbound", "message", "oi"})), "null");
  EXPECT_EQ(Call("GetInteractions", {id, 10})->size(), 1u);
  // The search for "Ana" with the vip tag finds one contact, so has_more is false.
  auto page = Call("GetContacts", {"Ana", {(*tag)["id"]}, "", "", "", "", 1, 10});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ((*page)["total"], 1);
  EXPECT_EQ((*page)["has_more"], false);
  // Row numbers count the header line. The data line "123,x" is therefore row 3, and its phone is
  // reported empty with the reason "telefone inválido".
  auto imported = Call("ImportCSV", {"phone,name\n11977776666,Bia\n123,x", base::Json::array()});
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(imported->dump(), R"({"total_rows":2,"imported":1,"duplicates":0,"errors":1,)"
                              R"("error_details":[{"row":3,"phone":"","reason":"telefone inválido"}]})");
  // The count is 2: Ana, created directly, and Bia, imported.
  EXPECT_EQ(Text(Call("GetContactCount")), "2");

  // Another active instance has its own book.
  ASSERT_TRUE(manager_->Create("sales"));
  ASSERT_TRUE(manager_->SetActive("sales"));
  EXPECT_EQ(Text(Call("GetContactCount")), "0");
  EXPECT_EQ(Text(Call("ExportCSV")), R"("phone,name,email,company,city,state,country\n")");
  ASSERT_TRUE(manager_->SetActive("default"));
  EXPECT_EQ(Text(Call("GetContactCount")), "2");

  // A stopped instance's book is closed, and says so.
  ASSERT_TRUE(manager_->Stop("default"));
  EXPECT_EQ(Text(Call("GetTags")), "error: banco de contatos não está aberto");
  EXPECT_EQ(Text(Call("GetContactCount")), "0");
}

TEST_F(ContactsFacade, RefusesArgumentsOfTheWrongType) {
  struct Case {
    std::string method;
    base::Json args;
    std::string want;
  };
  // Ranges follow the parameter type. 9223372036854775807+1 is 2^63, just past int64, and
  // 4294967296 is 2^32, past int32 for argument 8. Arguments and list items are counted from 1, so
  // {1, "2"} fails at item 2.
  const std::vector<Case> cases = {
      {"GetContact", {"1"}, "argument 1 must be an integer, not \"1\""},
      {"GetContact", {1.5}, "argument 1 must be an integer, not 1.5"},
      {"GetContact", base::Json::array(), "expects 1 argument(s), got 0"},
      {"DeleteTag", {9223372036854775807ULL + 1ULL},
       "argument 1 must be an integer from -9223372036854775808 to 9223372036854775807, not 9223372036854775808"},
      {"GetContacts", {"", {1, "2"}, "", "", "", "", 1, 10}, "argument 2 (item 2) must be an integer, not \"2\""},
      {"GetContacts", {"", nullptr, "", "", "", "", 1, 10}, "argument 2 must be a list, not null"},
      {"GetContacts", {"", base::Json::array(), "", "", "", "", 1, 4294967296LL},
       "argument 8 must be an integer from -2147483648 to 2147483647, not 4294967296"},
      {"CreateContact", {"11988887777", "", "", "", "", "", "", "", "", "sim", base::Json::array()},
       "argument 10 must be a boolean, not \"sim\""},
      {"ImportCSV", {"phone\n11988887777"}, "expects 2 argument(s), got 1"},
      {"TagContact", {1, true}, "argument 2 must be an integer, not true"},
  };
  for (const auto& c : cases) {
    // Each error is prefixed with the full method name, for example "contacts.Service.GetContact:
    // ".
    EXPECT_EQ(Text(Call(c.method, c.args)), "error: contacts.Service." + c.method + ": " + c.want)
        << c.method << " " << c.args;
  }
  // No case created a contact, since each one failed while its arguments were decoded.
  EXPECT_EQ(Text(Call("GetContactCount")), "0");  // nothing got through
}

TEST_F(ContactsFacade, ImportProgressReachesThePageInTheEnvelope) {
  std::string text = "phone\n";
  // One row more than a chunk gives exactly two progress events. With a chunk of N rows, the first
  // reports done N of N+1 and the second done N+1 of N+1.
  const int rows = contacts::kImportChunkRows + 1;
  // Each phone is 5521 followed by 90000000+i, so every row is a distinct 12-digit number and none
  // counts as a duplicate.
  for (int i = 0; i < rows; ++i) text += "5521" + std::to_string(90000000 + i) + "\n";
  auto r = Call("ImportCSV", {text, base::Json::array()});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["imported"], rows);
  auto events = emits_.Payloads("contacts:import-progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(), fmt::format(R"({{"instance":"default","payload":{{"done":{},"total":{}}}}})",
                                          contacts::kImportChunkRows, rows));
  EXPECT_EQ(events[1].dump(), fmt::format(R"({{"instance":"default","payload":{{"done":{},"total":{}}}}})", rows, rows));
}

}  // namespace
}  // namespace vyn::facade
