#pragma once
// A contact book over a real contacts.db in a temporary directory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/sqlite.hpp"
#include "contacts/schema.hpp"
#include "contacts/service.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::contacts::testing {

// One open book: the database file in dir and the service attached to it.
struct OpenBook {
  std::unique_ptr<base::sqlite::Db> db;
  std::shared_ptr<Service> svc = Service::New();

  explicit OpenBook(const std::string& dir, const base::Context& ctx = base::Context::Background()) {
    auto opened = base::sqlite::Db::Open(dir + "/contacts.db");
    if (!opened) throw std::runtime_error(opened.error().Message());
    db = std::move(*opened);
    if (auto st = InitSchema(*db); !st) throw std::runtime_error(st.error().Message());
    svc->Init(db.get());
    svc->OnStartup(ctx);
  }
  ~OpenBook() { svc->Detach(); }

  // A text column of every contact in id order, e.g. Column("phone").
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto st = db->Query(sql, {}, [&](const base::sqlite::Row& r) { out.push_back(r.Text(0)); });
    if (!st) out.push_back("error: " + st.error().Message());
    return out;
  }
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    (void)db->QueryRow(sql, {}, [&](const base::sqlite::Row& r) { n = r.Int(0); });
    return n;
  }
};

class Book : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  OpenBook book_{tmp_.Path()};
  Service& Svc() { return *book_.svc; }

  // A new contact's id; fails the test when it cannot be created.
  int64_t Add(const std::string& phone, const std::string& name = "", const std::vector<int64_t>& tags = {}) {
    auto c = Svc().CreateContact(phone, name, "", "", "", "", "", "", "", true, tags);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? c->ID : 0;
  }
  int64_t AddTag(const std::string& name) {
    auto t = Svc().CreateTag(name, "");
    EXPECT_TRUE(t) << t.error().Message();
    return t ? t->ID : 0;
  }
};

inline std::string Err(const base::Status& st) { return st ? "ok" : st.error().Message(); }
template <typename T>
std::string Err(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

}  // namespace vyn::contacts::testing
