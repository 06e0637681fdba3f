#include <gtest/gtest.h>

#include "app.hpp"
#include "facade/facade.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::facade {
namespace {

std::string Text(const base::Result<base::Json>& r) { return r ? r->dump() : "error: " + r.error().Message(); }

TEST(ManagerFacade, BindsEveryMethod) {
  testutil::TempDir tmp;
  App app("default", tmp.Path());
  std::vector<std::string> want = {"manager.Service.List",   "manager.Service.ActiveName", "manager.Service.SingleMode",
                                   "manager.Service.SetActive", "manager.Service.Create",  "manager.Service.Start",
                                   "manager.Service.Stop",   "manager.Service.Remove",     "manager.Service.Delete"};
  // The manager facade is bound last, after the whatsapp facade; the window's runtime methods are
  // no facade and stand apart.
  std::vector<std::string> bound;
  for (const auto& name : app.Methods().Methods())
    if (!name.starts_with("runtime.")) bound.push_back(name);
  ASSERT_GE(bound.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(bound.end() - static_cast<std::ptrdiff_t>(want.size()), bound.end()), want);
  EXPECT_EQ(bound.front(), "whatsapp.Service.Connect");
  // Facades built by later work are not bound yet and say so.
  EXPECT_EQ(Text(app.Methods().Call("contacts.Service.GetContactCount", base::Json::array())),
            "error: unknown method \"contacts.Service.GetContactCount\"");
}

TEST(ManagerFacade, CallsReachTheManager) {
  testutil::TempDir tmp;
  App app("default", tmp.Path());
  app.Startup(base::Context::Background());
  const auto& m = app.Methods();
  auto call = [&](const std::string& method, base::Json args = base::Json::array()) {
    return m.Call("manager.Service." + method, args);
  };

  auto list = call("List");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["name"], "default");
  EXPECT_EQ((*list)[0]["running"], true);
  EXPECT_EQ((*list)[0]["active"], true);

  EXPECT_EQ(Text(call("SingleMode")), "false");
  auto created = call("Create", {"Sales"});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ((*created)["name"], "sales");
  EXPECT_EQ(Text(call("Create", {"sales"})), "error: instância \"sales\" já existe");
  EXPECT_EQ(Text(call("SetActive", {"sales"})), "null");
  EXPECT_EQ(Text(call("ActiveName")), "\"sales\"");
  EXPECT_EQ(Text(call("Stop", {"sales"})), "null");
  EXPECT_EQ(call("List")->at(1)["running"], false);
  EXPECT_EQ(Text(call("Start", {"sales"})), "null");
  EXPECT_EQ(Text(call("Delete", {"sales", "other", false})),
            "error: digite o nome exato da instância para confirmar a exclusão");
  EXPECT_EQ(Text(call("Remove", {"sales"})), "null");
  EXPECT_EQ(call("List")->size(), 1u);
  EXPECT_FALSE(call("SetActive", {"nope"}));
  EXPECT_EQ(Text(call("Delete", {"default", "default"})), "error: manager.Service.Delete: expects 3 argument(s), got 2");
  app.Shutdown();

  App single("solo", tmp.Path());
  EXPECT_EQ(Text(single.Methods().Call("manager.Service.SingleMode", base::Json::array())), "true");
}

TEST(Forwarding, GoesToTheActiveInstanceOrFailsWithoutOne) {
  testutil::TempDir tmp;
  App app("default", tmp.Path());
  Registry r;
  r.Bind("probe.Service", {{"Name", OnActive(app.Manager(), [](instance::Instance& in, const std::string& suffix) {
                              return in.Name() + suffix;
                            })}});
  // Before start-up no instance is registered in normal mode.
  EXPECT_EQ(Text(r.Call("probe.Service.Name", {"!"})), "error: no instance is registered");

  app.Startup(base::Context::Background());
  EXPECT_EQ(Text(r.Call("probe.Service.Name", {"!"})), "\"default!\"");
  ASSERT_TRUE(app.Manager().Create("sales"));
  ASSERT_TRUE(app.Manager().SetActive("sales"));
  EXPECT_EQ(Text(r.Call("probe.Service.Name", {"?"})), "\"sales?\"");
  EXPECT_EQ(Text(r.Call("probe.Service.Name", base::Json::array())),
            "error: probe.Service.Name: expects 1 argument(s), got 0");
  app.Shutdown();
}

}  // namespace
}  // namespace vyn::facade
