/*
 * Keeps one relay connection per Start and runs every "vyn:" exchange over it. Start swaps in a
 * new cancelable context and config under mu_, closes any previous transport outside the lock,
 * connects with handlers bound to that Conn snapshot and starts a pull loop task. Handlers
 * subscribe, pull and request a drain on connect, feed batches into the queue, and lock the queue
 * and close the transport on revocation or auth errors. Message-sync drains run under syncMu_ and
 * repeat while the store yields batches the CRM accepts. Requests block in Await until their ack
 * or the end of the context, and each caller reads the first ack argument its own way.
 */
#include "crm/relay.hpp"

#include <condition_variable>

#include "base/log.hpp"

namespace vyn::crm {

namespace {

// Used when the configured pull interval is zero or negative.
constexpr std::chrono::seconds kDefaultPullInterval{30};

base::Error Unavailable() { return CRMError(kErrUnavailable); }

// Outcome of a request that waits for its acknowledgement.
struct Reply {
  // MediaRequest maps each failure kind to its own upload error code, while Request collapses all
  // of them into the carried error.
  enum Kind { Answer, EmitFailed, CtxEnded, AckFailed } kind = Answer;
  base::Json args;  // Answer: the ack's arguments (an array)
  base::Error err;  // otherwise: why
};

// Reasons for which the CRM refuses a media upload for good.
bool FinalMediaRefusal(const std::string& code) {
  // Matching is exact and case-sensitive, so an empty or unknown code is not final and the media
  // calls report it as retryable.
  for (std::string_view c : {"forbidden", "unauthorized", "media_too_large", "invalid_media_mime", "invalid_media_upload",
                             "media_upload_expired", "media_upload_verification_failed"})
    if (code == c) return true;
  return false;
}

// Reads key into out when present and not null; false when it has another type.
template <typename T>
bool Get(const base::Json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  }
  out = it->get<T>();
  return true;
}

struct MediaAnswer {
  bool ok = false;
  std::string error, uploadId, putUrl, mediaProxyUrl;
  std::map<std::string, std::string> requiredHeaders;
  bool alreadyUploaded = false;
};

std::optional<MediaAnswer> DecodeMediaAnswer(const base::Json& v) {
  if (!v.is_object()) return std::nullopt;
  MediaAnswer a;
  if (!Get(v, "ok", a.ok) || !Get(v, "error", a.error) || !Get(v, "uploadId", a.uploadId) || !Get(v, "putUrl", a.putUrl) ||
      !Get(v, "mediaProxyUrl", a.mediaProxyUrl) || !Get(v, "alreadyUploaded", a.alreadyUploaded))
    return std::nullopt;
  // An absent or null header map stays empty, but a single non-string value rejects the whole
  // answer.
  if (auto h = v.find("requiredHeaders"); h != v.end() && !h->is_null()) {
    if (!h->is_object()) return std::nullopt;
    for (const auto& [k, val] : h->items()) {
      if (!val.is_string()) return std::nullopt;
      a.requiredHeaders[k] = val.get<std::string>();
    }
  }
  return a;
}

}  // namespace

Relay::Relay(std::shared_ptr<RelayQueue> queue, std::shared_ptr<RelayTransport> transport, RelayOptions options)
    : queue_(std::move(queue)), messageSyncStore_(options.MessageSyncStore), transport_(std::move(transport)), options_(std::move(options)) {
  // For example, a zero interval becomes 30 seconds.
  if (options_.PullInterval < std::chrono::nanoseconds(1)) options_.PullInterval = kDefaultPullInterval;
  if (options_.AppVersion.empty()) options_.AppVersion = "1.0.0";
}

// Stop cancels the connection context first, which ends PullLoop's wait, so joining the tasks
// afterwards cannot hang on the loop.
Relay::~Relay() {
  (void)Stop();
  tasks_.Stop();
}

// Returns a copy of the context and config, or nullopt before the first Start; after Stop it still
// returns the ended context.
std::optional<Relay::Conn> Relay::Current() {
  std::lock_guard lk(mu_);
  if (!started_) return std::nullopt;
  return Conn{ctx_, config_};
}

bool Relay::Paused() {
  std::lock_guard lk(mu_);
  return paused_;
}

void Relay::Report(std::string_view status) {
  if (options_.OnStatus) options_.OnStatus(Status(status));
}

// A non-null cancel_ means an earlier Start was never stopped, so only that case closes the old
// transport.
base::Status Relay::Start(const base::Context& ctx, const Enrollment& enrollment, const std::string& token) {
  Conn conn;
  bool hadConnection = false;
  {
    std::lock_guard lk(mu_);
    if (cancel_) {
      cancel_();
      hadConnection = true;
    }
    auto [c, cancel] = base::Context::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    paused_ = false;
    started_ = true;
    // Reset first so nothing from an earlier enrollment carries into the new config.
    config_ = RelayConfig{};
    config_.Origin = enrollment.Origin;
    config_.Token = token;
    config_.AppVersion = options_.AppVersion;
    config_.InstanceID = enrollment.Instance.ID;
    config_.TenantID = enrollment.Tenant.ID;
    conn = Conn{ctx_, config_};
  }
  // Closed outside mu_: closing joins the connection thread, whose handlers take mu_.
  if (hadConnection) (void)transport_->Close();
  // On failure, started_ and the new context stay set, so Current still returns this connection.
  if (auto st = transport_->Connect(conn.ctx, conn.config, Handlers(conn)); !st) {
    base::Logf("[CRM-RELAY] {}", st.error().Message());
    return Unavailable();
  }
  // The loop holds its own Conn copy; a later Start cancels that context, and the old loop then
  // ends by itself.
  if (!tasks_.Go([this, conn](const base::Context&) { PullLoop(conn); })) return Unavailable();
  return base::Ok();
}

RelayHandlers Relay::Handlers(const Conn& c) {
  RelayHandlers h;
  // Each handler captures the Conn by value, so transport events act on the connection they were
  // made for, not on a newer one.
  h.OnConnected = [this, c] {
    Report(kCrmConnected);
    (void)SubscribeAndPull(c);
    RequestDrain(c);
  };
  h.OnDisconnected = [this] { Report(kCrmDisconnected); };
  h.OnBatch = [this, c](const OutboundBatch& b) -> base::Status {
    // A batch for another instance or tenant is rejected before the queue sees it.
    if (b.InstanceID != c.config.InstanceID || b.TenantID != c.config.TenantID) return base::Error("relay batch identity mismatch");
    if (!queue_) return base::Error("CRM queue is not initialized");
    // The callback passed to Ingest announces the delivery id and then the fresh queue counts;
    // when it runs is up to the queue.
    return queue_->Ingest(c.ctx, b, [this, c, key = b.DeliveryID] {
      if (!options_.Emit) return;
      options_.Emit("crm:work-available", base::Json{{"deliveryId", key}});
      if (auto counts = queue_->Counts(c.ctx)) options_.Emit("crm:queue", base::Json(*counts));
    });
  };
  h.OnCancel = [this, c](const std::vector<std::string>& ids) -> base::Status {
    if (!queue_) return base::Error("CRM queue is not initialized");
    return queue_->Cancel(c.ctx, ids);
  };
  // A failure to lock the queue is only logged, so the status is still reported and the transport
  // still closed.
  auto revoke = [this, c] {
    if (queue_) {
      if (auto st = queue_->LockRevoked(c.ctx); !st) base::Logf("[CRM-RELAY] lock the queue after revocation: {}", st.error().Message());
    }
    Report(kCrmRevoked);
    (void)transport_->Close();
  };
  h.OnRevoked = revoke;
  h.OnAuthError = revoke;
  h.OnError = [this] { Report(kCrmError); };
  return h;
}

// Clearing cancel_ stops a later Start from cancelling and closing again; Close runs outside mu_
// for the same reason as in Start and runs even when nothing was started.
base::Status Relay::Stop() {
  {
    std::lock_guard lk(mu_);
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;  // the ended context stays: Resume then fails with its error
    }
  }
  return transport_->Close();
}

// Only the flag changes: the pull loop keeps ticking but skips, and SubscribeAndPull and DrainOnce
// return early.
base::Status Relay::Pause() {
  std::lock_guard lk(mu_);
  paused_ = true;
  return base::Ok();
}

base::Status Relay::Resume() {
  {
    std::lock_guard lk(mu_);
    paused_ = false;
  }
  auto c = Current();
  // Before any Start there is nothing to subscribe to, so resuming succeeds without I/O.
  if (!c) return base::Ok();
  VYN_TRY(SubscribeAndPull(*c));
  // Messages written while paused go out now, not at the next pull tick.
  RequestDrain(*c);
  return base::Ok();
}

// The empty callback sends without waiting for an ack; a failed subscribe emit returns before the
// pull is sent.
base::Status Relay::SubscribeAndPull(const Conn& c) {
  if (Paused()) return base::Ok();
  base::Json payload{{"instanceId", std::to_string(c.config.InstanceID)}};
  VYN_TRY(transport_->Emit(c.ctx, "vyn:subscribe", payload, {}));
  return transport_->Emit(c.ctx, "vyn:pull", payload, {});
}

void Relay::PullLoop(Conn c) {
  const auto interval = std::chrono::duration_cast<base::Context::Clock::duration>(options_.PullInterval);
  // Each tick pulls and then drains inline on this thread; the emit result is ignored, so a failed
  // pull is simply retried on the next tick.
  while (!c.ctx.WaitFor(interval)) {
    if (Paused()) continue;
    (void)transport_->Emit(c.ctx, "vyn:pull", base::Json{{"instanceId", std::to_string(c.config.InstanceID)}}, {});
    if (options_.OnPull) options_.OnPull();
    Drain(c);
  }
}

void Relay::RequestDrain(const Conn& c) {
  if (!messageSyncStore_ || c.ctx.Done()) return;
  // exchange returns the old value, so only the first of many requests starts a task; the rest are
  // absorbed by it.
  if (drainPending_.exchange(true)) return;
  // The task drains the connection current when it begins.
  if (!tasks_.Go([this](const base::Context&) {
        // Taking syncMu_ waits out any running drain before the flag clears, so requests made
        // during that drain merge into this task.
        std::unique_lock lk(syncMu_);
        drainPending_.store(false);
        lk.unlock();
        if (auto cur = Current()) Drain(*cur);
      }))
    drainPending_.store(false);
}

void Relay::Drain(const Conn& c) {
  if (!messageSyncStore_) return;
  // The lock serializes pull-loop drains and background drains, so a pending batch is never sent
  // twice at once.
  std::lock_guard g(syncMu_);
  for (bool more = true; more;) {
    if (auto st = DrainOnce(c, &more); !st) {
      base::Logf("[CRM-SYNC] drain stopped: {}", st.error().Message());
      return;
    }
  }
}

// Sets *more only after a batch was accepted, and Drain keeps calling while it is set: 100 rows
// with 100 accepted ask again, while an empty store or a pause ends the loop quietly.
base::Status Relay::DrainOnce(const Conn& c, bool* more) {
  *more = false;
  const int64_t id = c.config.InstanceID;
  if (Paused() || id <= 0) return base::Ok();
  auto batch = messageSyncStore_->PendingBatch(c.ctx, id, kSyncBatchLimit);
  if (!batch) return std::move(batch).error();
  if (!*batch) return base::Ok();
  auto r = Request(c.ctx, "vyn:message-sync", base::Json(**batch));
  // A failed request or a malformed answer returns before the store is told anything, so nothing
  // is acknowledged.
  if (!r || r->empty() || !(*r)[0].is_object()) return Unavailable();
  const auto& answer = (*r)[0];
  bool ok = false;
  if (!Get(answer, "ok", ok) || !ok) return Unavailable();
  std::vector<std::string> accepted;
  if (auto it = answer.find("acceptedMessageIds"); it != answer.end() && !it->is_null()) {
    if (!it->is_array()) return Unavailable();
    for (const auto& v : *it) {
      if (!v.is_string()) return Unavailable();
      accepted.push_back(v.get<std::string>());
    }
  }
  // The store hears of refusals too, so a batch refused whole is deferred instead of blocking.
  auto acked = messageSyncStore_->Acknowledge(c.ctx, id, **batch, accepted);
  if (!acked) return std::move(acked).error();
  // An empty acceptance ends the drain with an error instead of immediately asking for the same
  // work again.
  if (accepted.empty()) return Unavailable();
  if (options_.OnMessageSyncAcknowledged && !acked->empty()) options_.OnMessageSyncAcknowledged(id, *acked);
  *more = true;
  return base::Ok();
}

namespace {

// Waits for the ack of one emit or the end of ctx; the ack may come later and is then dropped.
struct AckWait {
  // Held through a shared_ptr so an ack arriving after Await returned still writes into live
  // memory.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<base::Json>> result;
};

Reply Await(RelayTransport& t, const base::Context& ctx, const std::string& event, const base::Json& payload) {
  auto w = std::make_shared<AckWait>();
  auto st = t.Emit(ctx, event, payload, [w](base::Result<base::Json> r) {
    std::lock_guard lk(w->mu);
    // Only the first ack is kept; later calls only notify.
    if (!w->result) w->result.emplace(std::move(r));
    w->cv.notify_all();
  });
  if (!st) return Reply{Reply::EmitFailed, {}, std::move(st).error()};
  // Wakes the waiter when ctx is cancelled; taking w->mu first means a cancel between the
  // predicate check and the wait is not lost.
  auto reg = ctx.OnCancel([w] {
    std::lock_guard lk(w->mu);
    w->cv.notify_all();
  });
  std::unique_lock lk(w->mu);
  auto ready = [&] { return w->result.has_value() || ctx.Done(); };
  if (auto deadline = ctx.Deadline()) {
    w->cv.wait_until(lk, *deadline, ready);
  } else {
    w->cv.wait(lk, ready);
  }
  // The fallback error covers a wait that ended at the deadline before ctx reported an error.
  if (!w->result) return Reply{Reply::CtxEnded, {}, ctx.Err().value_or(base::Error(std::string(base::kCanceled)))};
  if (!w->result->has_value()) return Reply{Reply::AckFailed, {}, w->result->error()};
  return Reply{Reply::Answer, w->result->value(), {}};
}

}  // namespace

base::Result<base::Json> Relay::Request(const base::Context& ctx, const std::string& event, const base::Json& payload) {
  Reply r = Await(*transport_, ctx, event, payload);
  if (r.kind != Reply::Answer) return std::move(r.err);
  return std::move(r.args);
}

// A transport failure or empty ack gives Unavailable, whereas an answer that is not {"ok": true}
// gives the stale-confirmation error; for example [{"ok": false}] is stale and [] is Unavailable.
base::Status Relay::PositiveAck(const base::Context& ctx, const std::string& event, const base::Json& payload) {
  auto r = Request(ctx, event, payload);
  if (!r || r->empty()) return Unavailable();
  bool ok = false;
  if (!(*r)[0].is_object() || !Get((*r)[0], "ok", ok) || !ok) return CRMError(kErrStaleConfirmation);
  return base::Ok();
}

base::Status Relay::Confirm(const base::Context& ctx, const std::string& clientMessageId, const std::string& desktopConfirmationId) {
  return PositiveAck(ctx, "vyn:confirm", base::Json{{"clientMessageId", clientMessageId}, {"desktopConfirmationId", desktopConfirmationId}});
}

// On failure only a fixed category and "redacted" go out; providerMessageId is added only when
// non-empty.
base::Status Relay::Ack(const base::Context& ctx, const OutboundItem& item, const std::string& providerMessageId, const base::Error* sendError) {
  base::Json p{{"clientMessageId", item.ClientMessageID}, {"desktopConfirmationId", item.ConfirmationID}};
  if (!sendError) {
    p["status"] = "sent";
    base::PutIfNotEmpty(p, "providerMessageId", providerMessageId);
  } else {
    p["status"] = "failed";
    p["failureCategory"] = "send_failed";
    p["failureDetail"] = "redacted";
  }
  return PositiveAck(ctx, "vyn:ack", p);
}

// The instance id is read under mu_ from the current config; a wrongly typed "ok" or "error"
// counts as Unavailable.
base::Status Relay::Unenroll(const base::Context& ctx, const std::string& confirmName) {
  int64_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = config_.InstanceID;
  }
  auto r = Request(ctx, "vyn:delete-instance", base::Json{{"instanceId", std::to_string(id)}, {"confirmName", confirmName}});
  if (!r || r->empty() || !(*r)[0].is_object()) return Unavailable();
  bool ok = false;
  std::string error;
  if (!Get((*r)[0], "ok", ok) || !Get((*r)[0], "error", error)) return Unavailable();
  if (ok || error == "not_found") return base::Ok();
  if (error == "name_mismatch") return CRMError(kErrNameMismatch);
  return Unavailable();
}

base::Result<base::Json> Relay::MediaRequest(const base::Context& ctx, const std::string& event, const base::Json& payload) {
  // An already ended ctx fails before anything is emitted.
  if (auto err = ctx.Err()) return MediaUploadError("relay_cancelled", true, *err);
  Reply r = Await(*transport_, ctx, event, payload);
  // Every failure is marked retryable: emit and ack failures as relay_unavailable, an ended ctx as
  // relay_cancelled.
  switch (r.kind) {
    case Reply::EmitFailed:
      return MediaUploadError("relay_unavailable", true, std::move(r.err));
    case Reply::CtxEnded:
      return MediaUploadError("relay_cancelled", true, std::move(r.err));
    case Reply::AckFailed:
      return MediaUploadError("relay_unavailable", true, std::move(r.err));
    case Reply::Answer:
      break;
  }
  if (r.args.empty()) return MediaUploadError("relay_unavailable", true, Unavailable());
  return std::move(r.args[0]);
}

base::Result<MediaUploadGrant> Relay::InitMediaUpload(const base::Context& ctx, const MediaUploadRequest& request) {
  auto v = MediaRequest(ctx, "vyn:media-upload:init", base::Json(request));
  if (!v) return std::move(v).error();
  auto a = DecodeMediaAnswer(*v);
  if (!a) return MediaUploadError("relay_unavailable", true, base::Error("undecodable media upload answer"));
  if (!a->ok) return MediaUploadError("relay_init_rejected", !FinalMediaRefusal(a->error));
  MediaUploadGrant g;
  // An already uploaded file needs a valid proxy URL and no upload slot; otherwise the upload id,
  // URL and headers are passed on without checks here.
  if (a->alreadyUploaded) {
    if (!ValidMediaProxyURL(a->mediaProxyUrl)) return MediaUploadError("relay_init_invalid", true);
    g.AlreadyUploaded = true;
    g.MediaProxyURL = a->mediaProxyUrl;
    return g;
  }
  g.UploadID = a->uploadId;
  g.PutURL = a->putUrl;
  g.RequiredHeaders = a->requiredHeaders;
  return g;
}

base::Result<MediaUploadResult> Relay::CompleteMediaUpload(const base::Context& ctx, const MediaUploadCompleteRequest& request) {
  auto v = MediaRequest(ctx, "vyn:media-upload:complete", base::Json(request));
  if (!v) return std::move(v).error();
  auto a = DecodeMediaAnswer(*v);
  if (!a) return MediaUploadError("relay_unavailable", true, base::Error("undecodable media upload answer"));
  if (!a->ok) return MediaUploadError("relay_complete_rejected", !FinalMediaRefusal(a->error));
  // Completion is accepted only with a valid proxy URL.
  if (!ValidMediaProxyURL(a->mediaProxyUrl)) return MediaUploadError("relay_complete_invalid", true);
  return MediaUploadResult{a->mediaProxyUrl};
}

base::Status Relay::EnqueueSyncMessage(const base::Context& ctx, int64_t instanceId, const SyncMessage& message) {
  if (!messageSyncStore_) return base::Error(std::string(kErrSyncNotInitialized));
  VYN_TRY(messageSyncStore_->Enqueue(ctx, instanceId, message));
  // The message stays stored when disconnected, paused or connected for another instance and goes
  // out with a later drain.
  if (auto c = Current(); c && !Paused() && c->config.InstanceID == instanceId) RequestDrain(*c);
  return base::Ok();
}

base::Status Relay::EnqueueSyncBackfill(const base::Context& ctx, int64_t instanceId, const std::vector<SyncMessage>& messages) {
  if (!messageSyncStore_) return base::Error(std::string(kErrSyncNotInitialized));
  VYN_TRY(messageSyncStore_->EnqueueBackfill(ctx, instanceId, messages));
  if (auto c = Current(); c && !Paused() && c->config.InstanceID == instanceId) RequestDrain(*c);
  return base::Ok();
}

std::unique_ptr<Relay> NewRelay(std::shared_ptr<RelayQueue> queue, RelayOptions options, SocketIOTransportOptions transport) {
  return std::make_unique<Relay>(std::move(queue), std::make_shared<SocketIOTransport>(std::move(transport)), std::move(options));
}

}  // namespace vyn::crm
