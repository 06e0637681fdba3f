/*
 * Tests the Registry, which binds typed C++ callables under "<service>.<method>" names and calls
 * them with a JSON array of positional arguments. Method decodes each argument into the callable's
 * parameter type, runs the callable and encodes its result. Plain values and vectors of records
 * come out as JSON, an empty optional as null, void and an ok Status as null, and a failing Result
 * or Status as its own error unchanged. Argument faults become kBadArguments errors prefixed with
 * the full method name, and unknown names fail by name. The registry also keeps binding order and
 * a set of names marked to need no worker.
 */
#include "facade/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vyn::facade {
namespace {

// Records come out in the shape ToJson gives, e.g. {"name":"ab","size":2}, including inside a
// returned vector.
struct Record {
  std::string Name;
  int64_t Size = 0;
};
base::Json ToJson(const Record& r) { return base::Json{{"name", r.Name}, {"size", r.Size}}; }

// Binds five methods under test.Service, one for each kind of result: a plain value, a vector of
// structs, a Result holding an optional, void, and a Status.
Registry Sample() {
  Registry r;
  r.Bind("test.Service",
         {
             {"Add", Method([](int64_t a, int64_t b) { return a + b; })},
             {"Records", Method([](const std::vector<std::string>& names) {
                std::vector<Record> out;
                // size counts the name's bytes, so "ab" gives 2 and "c" gives 1.
                for (const auto& n : names) out.push_back({n, int64_t(n.size())});
                return out;
              })},
             {"Find", Method([](const std::string& name) -> base::Result<std::optional<Record>> {
                // The error carries the kind "io", checked after the table to show the kind
                // survives the call.
                if (name == "bad") return base::Error("lookup failed", "io");
                // An empty optional reaches the caller as JSON null, not as an error.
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
      {"test.Service.Add", {1, "two"}, "error: test.Service.Add: argument 2 must be an integer, not \"two\""},
      {"test.Service.Records", base::Json::array({base::Json::array({"a", 1})}),
       "error: test.Service.Records: argument 1 (item 2) must be a text, not 1"},
      {"test.Service.Nothing", base::Json::array(), "error: test.Service.Nothing: expects 1 argument(s), got 0"},
      {"test.Service.Missing", base::Json::array(), "error: unknown method \"test.Service.Missing\""},
      {"Add", {1, 2}, "error: unknown method \"Add\""},
  };
  for (const auto& c : cases) {
    auto got = r.Call(c.method, c.args);
    // Folds success and failure into one string, in the same way as the other test files' Text.
    std::string text = got ? got->dump() : "error: " + got.error().Message();
    EXPECT_EQ(text, c.want) << c.method << " " << c.args;
  }
  auto bad = r.Call("test.Service.Find", {"bad"});
  // Is("io") holds: the service's error kind passes through, not just its message.
  EXPECT_TRUE(bad.error().Is("io"));
}

// Each argument is taken only in the JSON type it is declared with: no number is cut, parsed from
// text or made from a boolean, and none wraps around the C++ type's range.
TEST(Registry, DecodesArgumentsStrictly) {
  // One method per parameter type, each returning its argument, so a successful decode shows as
  // the value echoed back.
  Registry r;
  r.Bind("t",
         {
             {"Int", Method([](int v) { return v; })},
             {"U32", Method([](uint32_t v) { return v; })},
             {"I64", Method([](int64_t v) { return v; })},
             {"Real", Method([](double v) { return v; })},
             {"Flag", Method([](bool v) { return v; })},
             {"Text", Method([](const std::string& v) { return v; })},
             {"Ids", Method([](const std::vector<int64_t>& v) { return v; })},
             {"Maybe", Method([](const std::optional<int>& v) { return v; })},
         });
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string method;
    base::Json arg;
    std::string want;  // result JSON, or "error: <message>" without the method's prefix
  };
  // Integer bounds are the C++ type's own: int takes -2147483648 to 2147483647, and one past
  // either end is refused with the range named. A whole-valued double such as 2.0 is still no
  // integer, and an overlong value in a message is shortened and ends in an ellipsis.
  const std::vector<Case> cases = {
      {"Int", 3, "3"},
      {"Int", -2147483648LL, "-2147483648"},
      {"Int", 2147483647, "2147483647"},
      {"Int", 1.5, "error: argument 1 must be an integer, not 1.5"},
      {"Int", 2.0, "error: argument 1 must be an integer, not 2.0"},
      {"Int", "3", "error: argument 1 must be an integer, not \"3\""},
      {"Int", true, "error: argument 1 must be an integer, not true"},
      {"Int", nullptr, "error: argument 1 must be an integer, not null"},
      {"Int", 2147483648LL, "error: argument 1 must be an integer from -2147483648 to 2147483647, not 2147483648"},
      {"Int", -2147483649LL, "error: argument 1 must be an integer from -2147483648 to 2147483647, not -2147483649"},
      {"U32", 4294967295ULL, "4294967295"},
      {"U32", -1, "error: argument 1 must be an integer from 0 to 4294967295, not -1"},
      {"U32", 4294967296ULL, "error: argument 1 must be an integer from 0 to 4294967295, not 4294967296"},
      {"I64", 9223372036854775807LL, "9223372036854775807"},
      {"I64", 9223372036854775808ULL,
       "error: argument 1 must be an integer from -9223372036854775808 to 9223372036854775807, not 9223372036854775808"},
      {"Real", 2, "2.0"},
      {"Real", -0.25, "-0.25"},
      {"Real", "1.5", "error: argument 1 must be a finite number, not \"1.5\""},
      {"Real", false, "error: argument 1 must be a finite number, not false"},
      {"Real", inf, "error: argument 1 must be a finite number, not inf"},
      {"Real", std::nan(""), "error: argument 1 must be a finite number, not nan"},
      {"Flag", false, "false"},
      {"Flag", 1, "error: argument 1 must be a boolean, not 1"},
      {"Flag", "true", "error: argument 1 must be a boolean, not \"true\""},
      {"Text", "", "\"\""},
      {"Text", 7, "error: argument 1 must be a text, not 7"},
      {"Text", base::Json::array({std::string(60, 'x')}),
       "error: argument 1 must be a text, not [\"" + std::string(38, 'x') + "\u2026"},
      {"Ids", base::Json::array({1, 2}), "[1,2]"},
      {"Ids", base::Json::array(), "[]"},
      {"Ids", base::Json::array({1, 2.5}), "error: argument 1 (item 2) must be an integer, not 2.5"},
      {"Ids", base::Json::array({1, "2"}), "error: argument 1 (item 2) must be an integer, not \"2\""},
      {"Ids", "1,2", "error: argument 1 must be a list, not \"1,2\""},
      {"Ids", nullptr, "error: argument 1 must be a list, not null"},
      {"Maybe", nullptr, "null"},
      {"Maybe", 4, "4"},
      {"Maybe", 4.5, "error: argument 1 must be an integer, not 4.5"},
  };
  for (const auto& c : cases) {
    // Each case passes its single value as a one-element argument array.
    auto got = r.Call("t." + c.method, base::Json::array({c.arg}));
    std::string text = got ? got->dump() : "error: " + got.error().Message();
    // Adds the "t.<method>: " prefix the table leaves out: "error: argument 1 must be..." for Int
    // becomes "error: t.Int: argument 1 must be...", and substr(7) skips the "error: " already
    // there.
    std::string want = c.want.starts_with("error: ") ? "error: t." + c.method + ": " + c.want.substr(7) : c.want;
    EXPECT_EQ(text, want) << c.method << " " << c.arg;
    if (!got) {
      // Every decoding failure carries the kind kBadArguments, so callers can tell it from a
      // service's own error.
      EXPECT_TRUE(got.error().Is(kBadArguments)) << c.method << " " << c.arg;
    }
  }
}

TEST(Registry, KeepsBindingOrder) {
  auto r = Sample();
  // Names come back in the order they were bound, not sorted.
  EXPECT_EQ(r.Methods(), (std::vector<std::string>{"test.Service.Add", "test.Service.Records", "test.Service.Find",
                                                   "test.Service.Nothing", "test.Service.Check"}));
}

// Only the marked methods skip the workers; marking a name nobody bound fails at once rather
// than leaving a typo (or a renamed method) silently on the worker path.
TEST(Registry, MarksMethodsThatNeedNoWorker) {
  auto r = Sample();
  // The duplicate name in the list is accepted, and marking it twice leaves it marked once.
  r.MarkNoWorker({"test.Service.Add", "test.Service.Check", "test.Service.Add"});
  for (const auto& m : r.Methods()) {
    EXPECT_EQ(r.NeedsNoWorker(m), m == "test.Service.Add" || m == "test.Service.Check") << m;
  }
  // A name that was never bound reports false rather than failing.
  EXPECT_FALSE(r.NeedsNoWorker("test.Service.Missing"));
  // Marking an unbound name throws std::logic_error at once.
  EXPECT_THROW(r.MarkNoWorker({"test.Service.Missing"}), std::logic_error);
  // The throw leaves the missing name unmarked.
  EXPECT_FALSE(r.NeedsNoWorker("test.Service.Missing"));
}

}  // namespace
}  // namespace vyn::facade
