/*
 * In-memory fakes of the relay's transport, queue and message-sync store, a recorder for the
 * callbacks in RelayOptions, and builders for test enrollments and messages. Each fake keeps its
 * state under its own mutex and notifies its condition variable on every change. A test can then
 * block in Wait until a predicate over that state holds, bounded at 60 seconds. FakeTransport
 * answers acknowledged emits from per-event scripted answers or a default ok reply. FakeQueue
 * records what it is given and returns fixed counts. FakeSyncStore keeps each instance's pending
 * messages oldest first and removes them only on Acknowledge.
 */
#pragma once
// Fakes of the relay's collaborators: the transport, the queue and the message-sync store.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "crm/relay.hpp"

namespace vyn::crm::testing {

// Waits (bounded only against a hang) on a condition over state guarded by mu and signalled on cv.
template <typename Pred>
bool WaitOn(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lk(mu);
  // The predicate is checked under mu; false means 60 seconds passed without it holding.
  return cv.wait_for(lk, std::chrono::seconds(60), pred);
}

class FakeTransport : public RelayTransport {
 public:
  struct Emitted {
    std::string event;
    base::Json payload;
    bool ack = false;
    base::Context ctx;
  };
  // What an event's ack gets: an answer (args), an error, or nothing (nullopt: never answered).
  using Answer = std::function<std::optional<base::Result<base::Json>>(const base::Json& payload)>;

  // With connectError set the call fails before anything is recorded. Otherwise the config and
  // context are recorded, the handlers replaced, and waiters woken.
  base::Status Connect(const base::Context& ctx, const RelayConfig& config, RelayHandlers handlers) override {
    std::lock_guard lk(mu);
    if (connectError) return *connectError;
    configs.push_back(config);
    contexts.push_back(ctx);
    this->handlers = std::move(handlers);
    connected = true;
    cv.notify_all();
    return base::Ok();
  }

  // A context error is checked before the connection, and a failed emit is not recorded. The reply
  // is computed under mu but the ack runs after the lock is released, so the ack can call back
  // into this fake without deadlocking. An answer returning nullopt parks the ack in pendingAcks,
  // which makes an event that is never answered.
  base::Status Emit(const base::Context& ctx, const std::string& event, const base::Json& payload, AckFn ack) override {
    std::optional<base::Result<base::Json>> reply;
    {
      std::lock_guard lk(mu);
      if (auto err = ctx.Err()) return *err;
      if (!connected) return base::Error(std::string(kErrNotConnected));
      emitted.push_back({event, payload, bool(ack), ctx});
      cv.notify_all();
      if (!ack) return base::Ok();
      auto it = answers.find(event);
      if (it == answers.end()) {
        // The default reply for an event without a scripted answer: an array holding one object
        // with ok set to true.
        reply = base::Json::array({base::Json{{"ok", true}}});
      } else {
        reply = it->second(payload);
      }
      if (!reply) {
        pendingAcks.push_back(std::move(ack));
        return base::Ok();
      }
    }
    ack(std::move(*reply));
    return base::Ok();
  }

  base::Status Close() override {
    std::lock_guard lk(mu);
    ++closes;
    connected = false;
    cv.notify_all();
    return base::Ok();
  }

  // An empty event name returns every recorded emit.
  std::vector<Emitted> Emits(const std::string& event) {
    std::lock_guard lk(mu);
    std::vector<Emitted> out;
    for (const auto& e : emitted)
      if (event.empty() || e.event == event) out.push_back(e);
    return out;
  }
  RelayHandlers Handlers() {
    std::lock_guard lk(mu);
    return handlers;
  }
  template <typename Pred>
  bool Wait(Pred pred) {
    return WaitOn(mu, cv, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> connectError;
  std::vector<RelayConfig> configs;
  std::vector<base::Context> contexts;
  RelayHandlers handlers;
  bool connected = false;
  int closes = 0;
  std::vector<Emitted> emitted;
  std::map<std::string, Answer> answers;
  std::vector<AckFn> pendingAcks;  // never answered (kept so that they are not called)
};

class FakeQueue : public RelayQueue {
 public:
  // With ingestError set nothing is recorded and afterCommit is not called. Otherwise afterCommit
  // runs after the batch is recorded and outside mu.
  base::Status Ingest(const base::Context&, const OutboundBatch& batch, std::function<void()> afterCommit) override {
    {
      std::lock_guard lk(mu);
      if (ingestError) return *ingestError;
      batches.push_back(batch);
      cv.notify_all();
    }
    if (afterCommit) afterCommit();
    return base::Ok();
  }
  base::Status Cancel(const base::Context&, const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu);
    cancelled.insert(cancelled.end(), ids.begin(), ids.end());
    cv.notify_all();
    return base::Ok();
  }
  base::Status LockRevoked(const base::Context&) override {
    std::lock_guard lk(mu);
    ++revocations;
    cv.notify_all();
    return base::Ok();
  }
  base::Result<QueueCounts> Counts(const base::Context&) override {
    std::lock_guard lk(mu);
    return counts;
  }
  template <typename Pred>
  bool Wait(Pred pred) {
    return WaitOn(mu, cv, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> ingestError;
  std::vector<OutboundBatch> batches;
  std::vector<std::string> cancelled;
  int revocations = 0;
  // Returned unchanged by Counts; tests may overwrite it.
  QueueCounts counts{3, 1, 0, 2, 0};
};

// An in-memory outbox: pending messages of each instance, oldest first.
class FakeSyncStore : public MessageSyncStore {
 public:
  base::Status Enqueue(const base::Context&, int64_t instanceId, const SyncMessage& m) override {
    std::lock_guard lk(mu);
    pending[instanceId].push_back(m);
    return base::Ok();
  }
  base::Status EnqueueBackfill(const base::Context& ctx, int64_t instanceId, const std::vector<SyncMessage>& ms) override {
    for (const auto& m : ms) VYN_TRY(Enqueue(ctx, instanceId, m));
    return base::Ok();
  }
  // batchCalls counts every call, empty ones included, and names the batch, so each call's batch
  // id differs. Up to limit of the oldest messages are copied but not removed. A limit of 0 on a
  // non-empty queue gives a batch with no messages, and an empty queue gives nullopt.
  base::Result<std::optional<MessageSyncBatch>> PendingBatch(const base::Context&, int64_t instanceId, int limit) override {
    std::lock_guard lk(mu);
    ++batchCalls;
    cv.notify_all();
    auto& q = pending[instanceId];
    if (q.empty()) return std::optional<MessageSyncBatch>();
    MessageSyncBatch b{std::to_string(instanceId), "batch-" + std::to_string(batchCalls), {}};
    for (size_t i = 0; i < q.size() && int(i) < limit; ++i) b.Messages.push_back(q[i]);
    return std::optional<MessageSyncBatch>(std::move(b));
  }
  // Each id removes the first pending message with that ID. Ids with no match are still recorded
  // as acknowledged, and the full input list is returned as the acknowledged set.
  base::Result<std::vector<std::string>> Acknowledge(const base::Context&, int64_t instanceId, const MessageSyncBatch&,
                                                     const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu);
    auto& q = pending[instanceId];
    for (const auto& id : ids) {
      for (auto it = q.begin(); it != q.end(); ++it) {
        if (it->ID == id) {
          q.erase(it);
          break;
        }
      }
      acknowledged.push_back(id);
    }
    cv.notify_all();
    return ids;
  }
  template <typename Pred>
  bool Wait(Pred pred) {
    return WaitOn(mu, cv, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, std::deque<SyncMessage>> pending;
  std::vector<std::string> acknowledged;
  int batchCalls = 0;
};

// Statuses and page events the relay reported.
struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Status> statuses;
  std::vector<std::pair<std::string, base::Json>> events;
  std::vector<std::pair<int64_t, std::vector<std::string>>> acknowledged;

  // Installs the status, event and acknowledgement callbacks. Each one appends under mu and
  // notifies, so this object must outlive whatever holds the options.
  void Hook(RelayOptions& o) {
    o.OnStatus = [this](const Status& s) {
      std::lock_guard lk(mu);
      statuses.push_back(s);
      cv.notify_all();
    };
    o.Emit = [this](const std::string& name, const base::Json& payload) {
      std::lock_guard lk(mu);
      events.emplace_back(name, payload);
      cv.notify_all();
    };
    o.OnMessageSyncAcknowledged = [this](int64_t id, const std::vector<std::string>& ids) {
      std::lock_guard lk(mu);
      acknowledged.emplace_back(id, ids);
      cv.notify_all();
    };
  }
  bool Saw(std::string_view status) {
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
  }
  template <typename Pred>
  bool Wait(Pred pred) {
    return WaitOn(mu, cv, pred);
  }
};

// An enrollment for tenant 3 and instance 7 at protocol version 2; only the origin can be varied.
inline Enrollment TestEnrollment(std::string origin = "https://crm.test") {
  Enrollment e;
  e.Origin = std::move(origin);
  e.Tenant = {3, "Tenant"};
  e.Instance = {7, "Loja Centro", "5511999990000"};
  e.ProtocolVersion = 2;
  return e;
}

// A live text message in a fixed chat; only its id and timestamp vary.
inline SyncMessage TestMessage(std::string id, int64_t ts) {
  SyncMessage m;
  m.ID = std::move(id);
  m.ChatJID = "5511988887777@s.whatsapp.net";
  m.Content = "oi";
  m.Type = "text";
  m.Timestamp = ts;
  m.SyncKind = "live";
  return m;
}

}  // namespace vyn::crm::testing
