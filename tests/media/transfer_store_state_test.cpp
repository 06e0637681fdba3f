// The transfer store's states: which moves it allows, what a transfer must carry to be created
// or moved, and what each move leaves in the row.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "transfer_store_fixture.hpp"

namespace vyn::media {
namespace {

using base::SysTime;
using namespace std::chrono_literals;
using namespace testing;

// Every ordered pair of the six states is tried, each on its own fresh row. Staying in the same
// state and the eight listed moves must succeed. The other 22 pairs must fail with the state
// unchanged.
TEST_F(TransferStoreTest, StateMachine) {
  const std::vector<std::string_view> states = {kStatePendingDownload, kStateCached,       kStatePendingUpload,
                                                kStateUploaded,        kStateSynchronized, kStatePermanentFailed};
  struct Move {
    std::string_view from, to;
  };
  const std::vector<Move> allowed = {
      {kStatePendingDownload, kStateCached},        {kStateCached, kStatePendingUpload},
      {kStatePendingUpload, kStateUploaded},        {kStateUploaded, kStateSynchronized},
      {kStatePendingDownload, kStatePermanentFailed}, {kStateCached, kStatePermanentFailed},
      {kStatePendingUpload, kStatePermanentFailed}, {kStateUploaded, kStatePermanentFailed},
  };
  int n = 0;
  for (auto from : states) {
    for (auto to : states) {
      // A move to the current state counts as allowed, so want starts true on the diagonal.
      bool want = from == to;
      for (const auto& m : allowed) want = want || (m.from == from && m.to == to);
      // Each of the 36 pairs needs its own message ID, m0 to m35, because a moved row cannot be
      // put back for the next pair.
      std::string id = "m" + std::to_string(n++);
      // CreateIn reaches from only through allowed moves, so the starting rows are built the same
      // way real ones are.
      TransferKey key = CreateIn(id, from);
      ASSERT_EQ(MustGet(key).State, from);
      // FullUpdate carries a cache path, size, digest and URL, enough for the targets that demand
      // them. A refusal can then come only from the move itself.
      auto st = store_->Transition(kCtx, key, to, FullUpdate());
      SCOPED_TRACE(std::string(from) + " -> " + std::string(to));
      if (want) {
        EXPECT_TRUE(st) << st.error().Message();
        EXPECT_EQ(MustGet(key).State, to);
      } else {
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().Is(kErrInvalidTransition));
        // The message names both ends of the refused move in the form "from -> to".
        EXPECT_EQ(st.error().Message(),
                  "invalid media transfer transition: " + std::string(from) + " -> " + std::string(to));
        EXPECT_EQ(MustGet(key).State, from);
      }
    }
  }
  // Unknown target and unknown key.
  auto bad = store_->Transition(kCtx, {7, "x@s.whatsapp.net", "m0"}, "done", {});
  // The key (m0 in chat x) does not exist, yet the error is the bare transition error and not
  // not-found. So an unknown target is refused before the row is looked up.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid media transfer transition");
  // With a valid target, a missing row gives the not-found error, which callers can tell apart by
  // Is.
  auto missing = store_->Transition(kCtx, {7, "x@s.whatsapp.net", "nope"}, kStateCached, FullUpdate());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "media transfer not found");
  EXPECT_TRUE(missing.error().Is(kErrTransferNotFound));
}

// Each case breaks one rule of an otherwise valid pending-download image transfer. All must be
// refused with the same message and none may write a row. Two creates under one key then show that
// the second succeeds without changing the first.
TEST_F(TransferStoreTest, CreateValidatesAndTheFirstRegistrationWins) {
  struct Case {
    const char* name;
    std::function<void(Transfer&)> change;
  };
  // The rules cover the key, the starting state, kind and MIME, size and digest, the descriptor's
  // agreement with those fields and its download secrets, and fields that only later moves may
  // set.
  const std::vector<Case> invalid = {
      {"instance 0", [](Transfer& t) { t.Key.InstanceID = 0; }},
      {"no chat", [](Transfer& t) { t.Key.ChatJID.clear(); }},
      {"no message id", [](Transfer& t) { t.Key.MessageID.clear(); }},
      {"state cached", [](Transfer& t) { t.State = "cached"; }},
      {"kind document", [](Transfer& t) { t.Kind = "document"; }},
      {"no mime", [](Transfer& t) { t.MIME.clear(); }},
      {"size 0", [](Transfer& t) { t.ExpectedSize = 0; }},
      {"no digest", [](Transfer& t) { t.ExpectedSHA256.clear(); }},
      {"descriptor not JSON", [](Transfer& t) { t.DescriptorJSON = "{"; }},
      {"descriptor kind differs",
       [](Transfer& t) { t.DescriptorJSON = DescriptorJSON("video", t.MIME, SecretsFor("a"), t.ExpectedSHA256, 1234); }},
      {"descriptor mime differs in case",
       [](Transfer& t) {
         // Only the letter case differs from t.MIME, and that is enough to refuse, so the MIME is
         // compared exactly.
         t.DescriptorJSON = DescriptorJSON(t.Kind, "image/JPEG", SecretsFor("a"), t.ExpectedSHA256, 1234);
       }},
      {"descriptor length differs",
       [](Transfer& t) { t.DescriptorJSON = DescriptorJSON(t.Kind, t.MIME, SecretsFor("a"), t.ExpectedSHA256, 1235); }},
      {"descriptor digest differs",
       [](Transfer& t) {
         // 32 'z' bytes differ from the 32 's' bytes in ExpectedSHA256 while the length still
         // matches.
         t.DescriptorJSON = DescriptorJSON(t.Kind, t.MIME, SecretsFor("a"), std::string(32, 'z'), 1234);
       }},
      {"descriptor without direct path",
       [](Transfer& t) {
         Secrets s = SecretsFor("a");
         s.directPath.clear();
         t.DescriptorJSON = DescriptorJSON(t.Kind, t.MIME, s, t.ExpectedSHA256, 1234);
       }},
      {"descriptor without media key",
       [](Transfer& t) {
         Secrets s = SecretsFor("a");
         s.mediaKey.clear();
         t.DescriptorJSON = DescriptorJSON(t.Kind, t.MIME, s, t.ExpectedSHA256, 1234);
       }},
      {"cache path set", [](Transfer& t) { t.CachePath = "/x"; }},
      {"attempts set", [](Transfer& t) { t.Attempts = 1; }},
      {"next attempt set", [](Transfer& t) { t.NextAttemptAt = base::Now(); }},
      {"category set", [](Transfer& t) { t.LastErrorCategory = "cdn_5xx"; }},
      {"cached time set", [](Transfer& t) { t.CachedAt = base::Now(); }},
  };
  for (const auto& c : invalid) {
    Transfer t = NewTransfer("a");
    c.change(t);
    auto st = store_->Create(kCtx, t);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "invalid media transfer") << c.name;
    EXPECT_TRUE(st.error().Is(kErrInvalidTransfer)) << c.name;
  }
  // No refused case left a row behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM media_transfers"), 0);

  Transfer first = NewTransfer("dup");
  // A creation time with a 123 ms part checks that the stored time round-trips exactly.
  first.CreatedAt = SysTime{} + std::chrono::seconds(1'700'000'000) + 123ms;
  MustCreate(first);
  // Same key, different file name and time. Create still succeeds, but it keeps the first
  // registration untouched.
  Transfer second = NewTransfer("dup");
  second.FileName = "other.jpg";
  second.CreatedAt = first.CreatedAt + 1h;
  MustCreate(second);
  Transfer got = MustGet(first.Key);
  EXPECT_EQ(got.FileName, "foto.jpg");
  EXPECT_EQ(got.CreatedAt, first.CreatedAt);
  EXPECT_EQ(got.UpdatedAt, first.CreatedAt);  // zero update time takes the creation time
  EXPECT_EQ(got.ExpectedSHA256, first.ExpectedSHA256);
  EXPECT_EQ(got.DescriptorJSON, first.DescriptorJSON);
  // A new row has no next attempt time.
  EXPECT_FALSE(got.NextAttemptAt);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM media_transfers"), 1);
}

// A move that lacks a field its target needs is refused with the invalid-transfer message. The
// row's state, descriptor and update time must stay as they were, so no part of the refused move
// is written.
TEST_F(TransferStoreTest, MovesCheckTheirUpdateAndLeaveTheRowAsItWas) {
  TransferKey key = CreateIn("u1", kStatePendingDownload);
  struct Case {
    const char* name;
    std::function<void(TransitionUpdate&)> change;
  };
  const std::vector<Case> cases = {
      {"no cache path", [](TransitionUpdate& u) { u.CachePath.clear(); }},
      {"size 0", [](TransitionUpdate& u) { u.ActualSize = 0; }},
      {"no digest", [](TransitionUpdate& u) { u.ActualSHA256.clear(); }},
  };
  Transfer before = MustGet(key);
  for (const auto& c : cases) {
    // Each case starts from the full update and removes one field, so only that field can cause
    // the refusal.
    TransitionUpdate u = FullUpdate();
    c.change(u);
    auto st = store_->Transition(kCtx, key, kStateCached, u);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "invalid media transfer") << c.name;
    Transfer after = MustGet(key);
    EXPECT_EQ(after.State, kStatePendingDownload);
    EXPECT_EQ(after.DescriptorJSON, before.DescriptorJSON);
    EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  }
  TransferKey up = CreateIn("u2", kStatePendingUpload);
  // The move to uploaded needs the URL. Without it the row stays pending upload.
  TransitionUpdate noURL = FullUpdate();
  noURL.CRMURL.clear();
  auto st = store_->Transition(kCtx, up, kStateUploaded, noURL);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid media transfer");
  EXPECT_EQ(MustGet(up).State, kStatePendingUpload);
}

// Moving to cached clears the temporary path, the next attempt time and the error category, but
// keeps the attempt count. It stamps the cached time as the update time and rewrites the
// descriptor without its download secrets.
TEST_F(TransferStoreTest, CachedMoveScrubsTheDescriptorAndSetsTheColumns) {
  Transfer t = NewTransfer("c1");
  t.TemporaryPath = "/cache/.download-1";
  MustCreate(t);
  // The retry gives the row one attempt, a next attempt time and a category. The move must clear
  // the last two and keep the count at 1.
  ASSERT_TRUE(store_->ScheduleRetry(kCtx, t.Key, base::Now() - 1s, "cdn_5xx"));
  auto st = store_->Transition(kCtx, t.Key, kStateCached, FullUpdate());
  ASSERT_TRUE(st) << st.error().Message();
  Transfer got = MustGet(t.Key);
  EXPECT_EQ(got.State, kStateCached);
  EXPECT_EQ(got.TemporaryPath, "");
  EXPECT_EQ(got.CachePath, "/cache/file.jpg");
  EXPECT_EQ(got.ActualSize, 1234);
  EXPECT_EQ(got.ActualSHA256, std::string(32, 'a'));
  EXPECT_EQ(got.Attempts, 1);
  EXPECT_FALSE(got.NextAttemptAt);
  EXPECT_EQ(got.LastErrorCategory, "");
  ASSERT_TRUE(got.CachedAt);
  EXPECT_FALSE(got.FailedAt);
  EXPECT_EQ(got.UpdatedAt, *got.CachedAt);
  // direct_path becomes an empty string while media_key and file_enc_sha256 become null.
  // file_sha256, file_length and ptt keep their values.
  auto j = nlohmann::json::parse(got.DescriptorJSON);
  EXPECT_EQ(j["direct_path"], "");
  EXPECT_TRUE(j["media_key"].is_null());
  EXPECT_TRUE(j["file_enc_sha256"].is_null());
  EXPECT_EQ(j["file_sha256"], base::Base64Encode(t.ExpectedSHA256));
  EXPECT_EQ(j["file_length"], 1234);
  EXPECT_EQ(j["ptt"], false);
  // Keys in sorted order.
  EXPECT_EQ(got.DescriptorJSON.find("\"direct_path\""), got.DescriptorJSON.find('"'));
  // The marker is back to 0 once the call returns successfully, so the erase it tracks finished
  // within the move.
  EXPECT_EQ(Int("SELECT secure_erase_pending FROM media_transfers WHERE message_id = 'c1'"), 0);

  // The same state again changes nothing.
  ASSERT_TRUE(store_->Transition(kCtx, t.Key, kStateCached, Category("", "/elsewhere")));
  // The repeated move ignores the different cache path in its update and leaves the update time as
  // it was.
  EXPECT_EQ(MustGet(t.Key).CachePath, "/cache/file.jpg");
  EXPECT_EQ(MustGet(t.Key).UpdatedAt, got.UpdatedAt);

  // A failure records the normalised category; a later path keeps the cache columns.
  TransferKey f = CreateIn("c2", kStatePendingUpload);
  ASSERT_TRUE(store_->Transition(kCtx, f, kStatePermanentFailed, Category("boom")));
  Transfer failed = MustGet(f);
  EXPECT_EQ(failed.LastErrorCategory, "unknown");
  EXPECT_EQ(failed.CachePath, "/cache/file.jpg");
  EXPECT_TRUE(failed.FailedAt);
  TransferKey g = CreateIn("c3", kStatePendingDownload);
  ASSERT_TRUE(store_->Transition(kCtx, g, kStatePermanentFailed, Category("cdn_timeout")));
  EXPECT_EQ(MustGet(g).LastErrorCategory, "cdn_timeout");
  // Failing straight from pending download also scrubs the descriptor: media_key is null
  // afterwards.
  EXPECT_TRUE(nlohmann::json::parse(MustGet(g).DescriptorJSON)["media_key"].is_null());
}

// MarkSynchronizedByMessage moves every uploaded row of the given instance with that message ID,
// across chats. Rows in other states, and the same message under another instance, stay as they
// were.
TEST_F(TransferStoreTest, MarkSynchronizedByMessageMovesOnlyUploadedRows) {
  const std::vector<std::string> chats = {"a@s.whatsapp.net", "b@lid", "c@s.whatsapp.net"};
  for (const auto& chat : chats) {
    Transfer t = NewTransfer("same", chat);
    MustCreate(t);
  }
  // Only chats a and b are walked up to uploaded; chat c stays pending download.
  for (const auto& chat : {chats[0], chats[1]})
    for (auto s : {kStateCached, kStatePendingUpload, kStateUploaded})
      ASSERT_TRUE(store_->Transition(kCtx, {7, chat, "same"}, s, FullUpdate()));
  // Same chat and message ID under instance 8, which the call for instance 7 must not touch.
  Transfer elsewhere = NewTransfer("same", chats[0], 8);  // another instance
  MustCreate(elsewhere);

  ASSERT_TRUE(store_->MarkSynchronizedByMessage(kCtx, 7, "same"));
  EXPECT_EQ(MustGet({7, chats[0], "same"}).State, kStateSynchronized);
  EXPECT_TRUE(MustGet({7, chats[0], "same"}).SynchronizedAt);
  EXPECT_EQ(MustGet({7, chats[1], "same"}).State, kStateSynchronized);
  EXPECT_EQ(MustGet({7, chats[2], "same"}).State, kStatePendingDownload);
  EXPECT_EQ(MustGet(elsewhere.Key).State, kStatePendingDownload);
  // Nothing to do, or already done: no error.
  EXPECT_TRUE(store_->MarkSynchronizedByMessage(kCtx, 7, "same"));
  // Instance 0 and an empty message ID match no row, and they are not refused as invalid either.
  EXPECT_TRUE(store_->MarkSynchronizedByMessage(kCtx, 0, "same"));
  EXPECT_TRUE(store_->MarkSynchronizedByMessage(kCtx, 7, ""));
}

// Twenty rounds race a move to synchronized against a move to failed, both from uploaded. Exactly
// one must commit; the other must fail as an invalid transition instead of overwriting the
// winner's state.
TEST_F(TransferStoreTest, ConcurrentMovesFromOneStateLetExactlyOneWin) {
  for (int round = 0; round < 20; ++round) {
    TransferKey key = CreateIn("race" + std::to_string(round), kStateUploaded);
    // Each thread increments go and spins until both have, so the two calls start as close
    // together as possible.
    std::atomic<int> go = 0;
    base::Status results[2];
    const std::string_view targets[2] = {kStateSynchronized, kStatePermanentFailed};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
      ts.emplace_back([&, i] {
        ++go;
        while (go < 2) std::this_thread::yield();
        // The empty update is enough for both targets, since neither needs a path, size, digest or
        // URL.
        results[i] = store_->Transition(kCtx, key, targets[i], {});
      });
    for (auto& t : ts) t.join();
    const Transfer got = MustGet(key);
    // The winner is read from the row, because either thread may commit first.
    const int winner = got.State == kStateSynchronized ? 0 : 1;
    ASSERT_EQ(got.State, targets[winner]);
    EXPECT_TRUE(results[winner]) << results[winner].error().Message();
    ASSERT_FALSE(results[1 - winner]);
    EXPECT_TRUE(results[1 - winner].error().Is(kErrInvalidTransition));
  }
}

}  // namespace
}  // namespace vyn::media
