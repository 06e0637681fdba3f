#pragma once
// A chat store over a real chats.db in a temporary folder that a test can reopen, and builders of
// the messages it stores.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testutil/tempdir.hpp"
#include "whatsapp/chatstore.hpp"

namespace vyn::whatsapp::testing {

inline Message In(std::string chat, std::string id, int64_t ts) {
  return {.ID = std::move(id), .ChatJID = std::move(chat), .Sender = "p@s.whatsapp.net", .SenderName = "Ana",
          .Content = "oi", .Type = "text", .Timestamp = ts};
}

inline Message Own(std::string chat, std::string id, int64_t ts) {
  Message m = In(std::move(chat), std::move(id), ts);
  m.FromMe = true;
  m.Sender = "me@s.whatsapp.net";
  m.SenderName = "Eu";
  return m;
}

inline std::vector<std::string> IDs(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.ID);
  return out;
}

class ChatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    store_.reset();
    db_.reset();
    auto db = OpenChatDB(tmp_.Path());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    store_ = NewChatStore(db_);
  }
  testutil::TempDir tmp_;
  std::shared_ptr<ChatDB> db_;
  std::unique_ptr<ChatStore> store_;
};

}  // namespace vyn::whatsapp::testing
