#include "facade/registry.hpp"

#include <gtest/gtest.h>

namespace vyn::facade {
namespace {

struct Record {
  std::string Name;
  int64_t Size = 0;
};
base::Json ToJson(const Record& r) { return base::Json{{"name", r.Name}, {"size", r.Size}}; }

Registry Sample() {
  Registry r;
  r.Bind("test.Service",
         {
             {"Add", Method([](int64_t a, int64_t b) { return a + b; })},
             {"Records", Method([](const std::vector<std::string>& names) {
                std::vector<Record> out;
                for (const auto& n : names) out.push_back({n, int64_t(n.size())});
                return out;
              })},
             {"Find", Method([](const std::string& name) -> base::Result<std::optional<Record>> {
                if (name == "bad") return base::Error("lookup failed", "io");
                if (name.empty()) return std::optional<Record>{};
                return std::optional<Record>(Record{name, 1});
              })},
             {"Nothing", Method([](bool) {})},
             {"Check", Method([](bool ok) { return ok ? base::Ok() : base::Status(base::Error("not ok")); })},
         });
  return r;
}

TEST(Registry, DecodesArgumentsAndEncodesResults) {
  auto r = Sample();
  struct Case {
    std::string method;
    base::Json args;
    std::string want;  // result JSON, or "error: <message>"
  };
  std::vector<Case> cases = {
      {"test.Service.Add", {2, 40}, "42"},
      {"test.Service.Records", base::Json::array({base::Json::array({"ab", "c"})}), R"([{"name":"ab","size":2},{"name":"c","size":1}])"},
      {"test.Service.Find", {"x"}, R"({"name":"x","size":1})"},
      {"test.Service.Find", {""}, "null"},
      {"test.Service.Nothing", {true}, "null"},
      {"test.Service.Check", {true}, "null"},
      // The services' own errors pass unchanged.
      {"test.Service.Find", {"bad"}, "error: lookup failed"},
      {"test.Service.Check", {false}, "error: not ok"},
      // Argument errors name the method.
      {"test.Service.Add", {1}, "error: test.Service.Add: expects 2 argument(s), got 1"},
      {"test.Service.Add", {1, 2, 3}, "error: test.Service.Add: expects 2 argument(s), got 3"},
      {"test.Service.Add", {1, "two"}, "error: test.Service.Add: argument 2 has the wrong type"},
      {"test.Service.Records", base::Json::array({base::Json::array({"a", 1})}), "error: test.Service.Records: argument 1 has the wrong type"},
      {"test.Service.Nothing", base::Json::array(), "error: test.Service.Nothing: expects 1 argument(s), got 0"},
      {"test.Service.Missing", base::Json::array(), "error: unknown method \"test.Service.Missing\""},
      {"Add", {1, 2}, "error: unknown method \"Add\""},
  };
  for (const auto& c : cases) {
    auto got = r.Call(c.method, c.args);
    std::string text = got ? got->dump() : "error: " + got.error().Message();
    EXPECT_EQ(text, c.want) << c.method << " " << c.args;
  }
  auto bad = r.Call("test.Service.Find", {"bad"});
  EXPECT_TRUE(bad.error().Is("io"));
}

TEST(Registry, KeepsBindingOrder) {
  auto r = Sample();
  EXPECT_EQ(r.Methods(), (std::vector<std::string>{"test.Service.Add", "test.Service.Records", "test.Service.Find",
                                                   "test.Service.Nothing", "test.Service.Check"}));
}

}  // namespace
}  // namespace vyn::facade
