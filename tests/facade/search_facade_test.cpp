#include <gtest/gtest.h>

#include "app.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::facade {
namespace {

std::string Text(const base::Result<base::Json>& r) { return r ? r->dump() : "error: " + r.error().Message(); }

// The page's search call: positional text, filters, limit and cursor; a page of results back, and
// wrong arguments refused by the registry before any database is asked.
TEST(SearchFacade, SearchMessagesOverTheRunningInstances) {
  testutil::TempDir tmp;
  App app("default", tmp.Path());
  app.Startup(base::Context::Background());
  const auto& m = app.Methods();
  auto call = [&](base::Json args) { return m.Call("search.Service.SearchMessages", args); };

  auto page = call({"\"", base::Json::object(), 50, ""});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->dump(), R"({"results":[],"next_cursor":"","stopped":[],"indexing":[],"errors":[]})");
  EXPECT_EQ(Text(call({"rua", {{"instance", "nope"}}, 50, ""})), "error: unknown instance");
  EXPECT_EQ(Text(call({"rua", {{"since", "ontem"}}, 50, ""})),
            "error: search.Service.SearchMessages: argument 2 must be an object, not {\"since\":\"ontem\"}");
  EXPECT_EQ(Text(call({"rua", base::Json::object(), 50})),
            "error: search.Service.SearchMessages: expects 4 argument(s), got 3");
  EXPECT_EQ(Text(call({"rua", base::Json::object(), 50, "x"})), "error: invalid cursor");
  app.Shutdown();
}

}  // namespace
}  // namespace vyn::facade
