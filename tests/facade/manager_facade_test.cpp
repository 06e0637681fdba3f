/*
 * Checks the application's method registry as the page sees it: which manager and crm methods are
 * bound and in what order, that manager calls reach the instance manager, where each instance's
 * data lands under the base directory, and how OnActive forwards a call to whichever instance is
 * active. Each test builds its own App over a temporary directory and calls Startup before any
 * call that needs a running instance, then Shutdown at the end. Results are compared as text
 * through Text, so an error and a JSON value can sit in one expectation.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app.hpp"
#include "database/database.hpp"
#include "facade/facade.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::facade {
namespace {

// Turns a call's result into one comparable string: the dumped JSON on success, else "error: " and
// the message. A JSON string therefore shows with its quotes, and an empty result shows as null.
std::string Text(const base::Result<base::Json>& r) { return r ? r->dump() : "error: " + r.error().Message(); }

TEST(ManagerFacade, BindsEveryMethod) {
  testutil::TempDir tmp;
  App app("default", tmp.Path());
  std::vector<std::string> want = {"manager.Service.List",   "manager.Service.ActiveName", "manager.Service.SingleMode",
                                   "manager.Service.SetActive", "manager.Service.Create",  "manager.Service.Start",
                                   "manager.Service.Stop",   "manager.Service.Remove",     "manager.Service.Delete"};
  // The manager facade is bound last of the five, after the whatsapp facade; the window's runtime
  // methods are no facade and stand apart, and the search facade comes after the five.
  std::vector<std::string> bound;
  // Methods() lists names in binding order; dropping the runtime and search names leaves only the
  // facades, so the head and tail positions checked below are stable.
  for (const auto& name : app.Methods().Methods())
    if (!name.starts_with("runtime.") && !name.starts_with("search.")) bound.push_back(name);
  ASSERT_GE(bound.size(), want.size());
  // The last nine names must be exactly the manager methods in this order; with 40 names left, for
  // example, the slice compared is names 32 to 40.
  EXPECT_EQ(std::vector<std::string>(bound.end() - static_cast<std::ptrdiff_t>(want.size()), bound.end()), want);
  EXPECT_EQ(bound.front(), "whatsapp.Service.Connect");
  // The crm facade comes right before it, in its own order.
  const std::vector<std::string> crm = {
      "crm.Service.GetState",       "crm.Service.SetOrigin",          "crm.Service.ConfirmOriginChange",
      "crm.Service.Enroll",         "crm.Service.Disconnect",         "crm.Service.Pause",
      "crm.Service.Resume",         "crm.Service.ConfirmDelivery",    "crm.Service.RejectDelivery",
      "crm.Service.GetDeliveryPreview", "crm.Service.GetNextDeliveryPreview"};
  // crmEnd is where the manager block begins, so the crm block is the slice that ends there.
  auto crmEnd = bound.end() - static_cast<std::ptrdiff_t>(want.size());
  // Guards the slice below from starting before the first name.
  ASSERT_GE(crmEnd - bound.begin(), static_cast<std::ptrdiff_t>(crm.size()));
  EXPECT_EQ(std::vector<std::string>(crmEnd - static_cast<std::ptrdiff_t>(crm.size()), crmEnd), crm);
  // Without Startup no instance is registered, so a crm call fails in the forwarding step rather
  // than reaching any service.
  EXPECT_EQ(Text(app.Methods().Call("crm.Service.GetState", base::Json::array())), "error: no instance is registered");
}

TEST(ManagerFacade, CallsReachTheManager) {
  testutil::TempDir tmp;
  App app("default", tmp.Path());
  // Startup registers the default instance; the calls below need it.
  app.Startup(base::Context::Background());
  const auto& m = app.Methods();
  auto call = [&](const std::string& method, base::Json args = base::Json::array()) {
    return m.Call("manager.Service." + method, args);
  };

  auto list = call("List");
  ASSERT_TRUE(list) << list.error().Message();
  // Right after start-up the list holds the one default entry, running and active.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["name"], "default");
  EXPECT_EQ((*list)[0]["running"], true);
  EXPECT_EQ((*list)[0]["active"], true);

  // An App over the profile "default" is not in single mode; an App named "solo" over the same
  // directory answers true at the end of this test.
  EXPECT_EQ(Text(call("SingleMode")), "false");
  auto created = call("Create", {"Sales"});
  ASSERT_TRUE(created) << created.error().Message();
  // Create lowercases the name it is given: "Sales" comes back as "sales", so creating "sales"
  // next fails as a duplicate.
  EXPECT_EQ((*created)["name"], "sales");
  EXPECT_EQ(Text(call("Create", {"sales"})), "error: instância \"sales\" já existe");
  EXPECT_EQ(Text(call("SetActive", {"sales"})), "null");
  EXPECT_EQ(Text(call("ActiveName")), "\"sales\"");
  EXPECT_EQ(Text(call("Stop", {"sales"})), "null");
  // A stopped instance stays listed, as the second entry, with running false.
  EXPECT_EQ(call("List")->at(1)["running"], false);
  EXPECT_EQ(Text(call("Start", {"sales"})), "null");
  // Delete's second argument must repeat the instance name exactly; "other" for "sales" is
  // refused.
  EXPECT_EQ(Text(call("Delete", {"sales", "other", false})),
            "error: digite o nome exato da instância para confirmar a exclusão");
  // After Remove the list is back to the default instance alone.
  EXPECT_EQ(Text(call("Remove", {"sales"})), "null");
  EXPECT_EQ(call("List")->size(), 1u);
  EXPECT_FALSE(call("SetActive", {"nope"}));
  // The registry counts arguments before the manager sees the call, so the message carries the
  // full method name.
  EXPECT_EQ(Text(call("Delete", {"default", "default"})), "error: manager.Service.Delete: expects 3 argument(s), got 2");
  app.Shutdown();

  App single("solo", tmp.Path());
  // SingleMode is answered here without Startup.
  EXPECT_EQ(Text(single.Methods().Call("manager.Service.SingleMode", base::Json::array())), "true");
}

// An App over a base directory keeps every instance's data in it, as the data folder beside the
// executable would be laid out; a delete through the App removes only what is there.
TEST(AppData, EveryInstanceLivesUnderTheBaseDirectory) {
  testutil::TempDir tmp;
  // The data folder a "default" profile would use outside the base directory; whether it existed
  // beforehand is recorded so the end of the test can tell whether this run created it.
  const std::string beside = database::DataDirForProfile("default");
  const bool besideBefore = std::filesystem::exists(beside);
  {
    App app("default", tmp.Path());
    app.Startup(base::Context::Background());
    auto call = [&](const std::string& method, base::Json args) { return app.Methods().Call("manager.Service." + method, args); };
    // Create answers with a JSON object; only its opening brace is checked.
    ASSERT_EQ(Text(call("Create", {"sales"})).substr(0, 1), "{");
    ASSERT_EQ(Text(call("Start", {"sales"})), "null");
    // The default instance keeps its data in the base directory itself, while any other instance
    // is placed under profiles/<name>.
    EXPECT_EQ(app.Manager().Lookup("default")->DataDir(), tmp.Path());
    EXPECT_EQ(app.Manager().Lookup("sales")->DataDir(), tmp.Join("profiles/sales"));
    // Both instances' databases and the shared instances.json are on disk under the base
    // directory.
    for (const char* f : {"contacts.db", "chats.db", "instances.json", "profiles/sales/contacts.db"}) {
      EXPECT_TRUE(std::filesystem::exists(tmp.Join(f))) << f;
    }
    // Delete with the matching name and true removes the instance's folder, and the default
    // instance's database stays.
    ASSERT_EQ(Text(call("Delete", {"sales", "sales", true})), "null");
    EXPECT_FALSE(std::filesystem::exists(tmp.Join("profiles/sales")));
    EXPECT_TRUE(std::filesystem::exists(tmp.Join("contacts.db")));
    app.Shutdown();
  }
  {
    App single("solo", tmp.Path());
    single.Startup(base::Context::Background());
    // In single mode the sole instance, although it carries the profile's name, is placed under
    // profiles/<name> and not at the base.
    EXPECT_EQ(single.Manager().Lookup("solo")->DataDir(), tmp.Join("profiles/solo"));
    EXPECT_TRUE(std::filesystem::exists(tmp.Join("profiles/solo/contacts.db")));
    single.Shutdown();
  }
  // Only checked when the folder was absent before, since something other than this test may have
  // made it.
  if (!besideBefore) {
    EXPECT_FALSE(std::filesystem::exists(beside)) << beside;
  }
}

TEST(Forwarding, GoesToTheActiveInstanceOrFailsWithoutOne) {
  testutil::TempDir tmp;
  App app("default", tmp.Path());
  Registry r;
  // OnActive wraps the callable so each call runs on the manager's active instance at call time;
  // its remaining parameter is decoded from the arguments, so one argument is expected.
  r.Bind("probe.Service", {{"Name", OnActive(app.Manager(), [](instance::Instance& in, const std::string& suffix) {
                              return in.Name() + suffix;
                            })}});
  // Before start-up no instance is registered in normal mode.
  EXPECT_EQ(Text(r.Call("probe.Service.Name", {"!"})), "error: no instance is registered");

  app.Startup(base::Context::Background());
  // After start-up the default instance is active and gets the call.
  EXPECT_EQ(Text(r.Call("probe.Service.Name", {"!"})), "\"default!\"");
  ASSERT_TRUE(app.Manager().Create("sales"));
  ASSERT_TRUE(app.Manager().SetActive("sales"));
  // SetActive retargets the same binding, and nothing is bound again.
  EXPECT_EQ(Text(r.Call("probe.Service.Name", {"?"})), "\"sales?\"");
  // Argument count is still checked by the registry, and the message names the probe method.
  EXPECT_EQ(Text(r.Call("probe.Service.Name", base::Json::array())),
            "error: probe.Service.Name: expects 1 argument(s), got 0");
  app.Shutdown();
}

}  // namespace
}  // namespace vyn::facade
