/*
 * Test fixture that opens a TransferStore over an SQLite file in a temporary directory and
 * provides helpers to create, fetch and advance transfers and to read single numbers. Each
 * transfer's descriptor JSON embeds secrets derived from its message ID, so tests can look for
 * those bytes in the raw database files. SetUp calls Open, which opens the file, builds the store
 * over the raw Db pointer and runs Init. A test that needs a different busy timeout calls Open
 * again on the same path.
 */
#pragma once
// A transfer store over a real contacts.db in a temporary folder, and transfers whose download
// secrets are distinctive enough to be searched for in the database's bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "media/transfer_store.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::media::testing {

using base::sqlite::Db;
using base::sqlite::Row;

// Shared by every helper and test that calls the store.
inline const base::Context kCtx = base::Context::Background();

// Download secrets that must leave no trace once erased: distinctive, so that a search of the
// database files' bytes cannot meet them by chance.
struct Secrets {
  std::string directPath;
  std::string mediaKey;
  std::string encSHA256;
};

// The message ID is part of every secret, so the secrets of two transfers in one test differ and a
// search finds only the transfer asked for.
inline Secrets SecretsFor(const std::string& messageID) {
  return {"/mms/image/SECRET-DIRECT-PATH-" + messageID, "MEDIAKEY-" + messageID + std::string(23, 'k'),
          "ENCSHA256-" + messageID + std::string(22, 'e')};
}

// The media key, plain hash and encrypted hash are stored Base64-encoded while the path stays
// text, which is why a byte search must look for the Base64 form.
inline std::string DescriptorJSON(const std::string& kind, const std::string& mime, const Secrets& s,
                                  const std::string& sha, int64_t length) {
  base::Json j = {{"kind", kind},
                  {"mime", mime},
                  {"direct_path", s.directPath},
                  {"media_key", base::Base64Encode(s.mediaKey)},
                  {"file_sha256", base::Base64Encode(sha)},
                  {"file_enc_sha256", base::Base64Encode(s.encSHA256)},
                  {"file_length", length},
                  {"ptt", false}};
  return j.dump();
}

// The expected size and hash on the row are the same values written into the descriptor, so the
// row and its JSON agree.
inline Transfer NewTransfer(const std::string& messageID, const std::string& chat = "5511999990001@s.whatsapp.net",
                            int64_t instance = 7) {
  Transfer t;
  t.Key = {instance, chat, messageID};
  t.State = std::string(kStatePendingDownload);
  t.Kind = "image";
  t.MIME = "image/jpeg";
  t.FileName = "foto.jpg";
  t.ExpectedSize = 1234;
  t.ExpectedSHA256 = std::string(32, 's');
  t.DescriptorJSON = DescriptorJSON(t.Kind, t.MIME, SecretsFor(messageID), t.ExpectedSHA256, t.ExpectedSize);
  return t;
}

// Fills the cache path, size, hash and URL used by the forward transitions in CreateIn and the
// erasure tests.
inline TransitionUpdate FullUpdate() {
  TransitionUpdate u;
  u.CachePath = "/cache/file.jpg";
  u.ActualSize = 1234;
  u.ActualSHA256 = std::string(32, 'a');
  u.CRMURL = "https://crm.quil.example/media/1";
  return u;
}

inline TransitionUpdate Category(const std::string& category, const std::string& cachePath = "") {
  TransitionUpdate u;
  u.LastErrorCategory = category;
  u.CachePath = cachePath;
  return u;
}

class TransferStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  // An ASSERT failure here returns only from Open, so a failed open leaves db_ and store_ unset
  // for the rest of the test.
  void Open(int busyTimeoutMs = 5000) {
    base::sqlite::OpenOptions opts;
    opts.busy_timeout_ms = busyTimeoutMs;
    auto db = Db::Open(Path(), opts);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    store_ = std::make_unique<TransferStore>(db_.get());
    auto st = store_->Init(kCtx);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Always the same file in tmp_, so a second Open reaches the rows the first one wrote.
  std::string Path() const { return tmp_.Join("contacts.db"); }

  void MustCreate(const Transfer& t) {
    auto st = store_->Create(kCtx, t);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // On a lookup error or a missing row, MustGet records a failure and returns a default Transfer
  // instead of aborting, so the test's later checks still run.
  Transfer MustGet(const TransferKey& k) {
    auto got = store_->Get(kCtx, k);
    EXPECT_TRUE(got) << got.error().Message();
    if (!got || !*got) {
      ADD_FAILURE() << "no transfer " << k.MessageID;
      return {};
    }
    return **got;
  }

  // Walks a new transfer forward to state.
  TransferKey CreateIn(const std::string& messageID, std::string_view state) {
    Transfer t = NewTransfer(messageID);
    MustCreate(t);
    // permanent_failed is reached straight from pending_download. Any other target walks cached,
    // pending_upload, uploaded, synchronized in order and stops at the target. For example,
    // pending_upload takes two transitions.
    const std::vector<std::string_view> path =
        state == kStatePermanentFailed
            ? std::vector<std::string_view>{kStatePermanentFailed}
            : std::vector<std::string_view>{kStateCached, kStatePendingUpload, kStateUploaded, kStateSynchronized};
    // The starting state needs no transition.
    if (state == kStatePendingDownload) return t.Key;
    for (auto s : path) {
      auto st = store_->Transition(kCtx, t.Key, s, FullUpdate());
      EXPECT_TRUE(st) << s << ": " << st.error().Message();
      if (s == state) break;
    }
    return t.Key;
  }

  // Returns -1 when the query yields no row, besides reporting a failed query.
  int64_t Int(const std::string& sql) {
    int64_t v = -1;
    auto st = db_->QueryRow(sql, {}, [&](const Row& r) { v = r.Int(0); });
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v;
  }

  testutil::TempDir tmp_;
  std::unique_ptr<Db> db_;
  // Declared after db_, so it is destroyed first and never outlives the Db it points to.
  std::unique_ptr<TransferStore> store_;
};

}  // namespace vyn::media::testing
