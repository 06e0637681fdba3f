// The simulated network's client on the wire: requests and their answers, event dispatch to the
// handlers with acknowledgement, the connection loop with reconnection, pairing, login and the
// handling of incoming frames.
#include "base/crypto.hpp"
#include "wa/sim/client_impl.hpp"
#include "wa/sim/frame.hpp"

namespace vyn::wa::sim::cli {

// ---------------------------------------------------------------- requests

base::Result<int64_t> SimClient::Post(const std::string& op, Json args, std::function<void(base::Result<Json>)> cb,
                                      std::shared_ptr<Pending>& slot, bool needLogin) {
  // mu_ is held from registration through the send, and OnFrame takes mu_ too, so an answer can
  // never arrive before its pending entry exists. Ids count up from 1 per client and are not
  // reused across reconnections.
  std::lock_guard lk(mu_);
  if (!ws_ || !open_ || (needLogin && !loggedIn_)) return NotConnected();
  int64_t id = nextId_++;
  slot = std::make_shared<Pending>();
  slot->callback = std::move(cb);
  pending_[id] = slot;
  ws_->Send(EncodeFrame(Request(id, op, std::move(args))));
  return id;
}

base::Result<Json> SimClient::Call(const base::Context& ctx, const std::string& op, Json args, bool needLogin) {
  std::shared_ptr<Pending> slot;
  auto id = Post(op, std::move(args), nullptr, slot, needLogin);
  if (!id) return std::move(id).error();
  // The callback takes mu_ before notifying. A cancellation that falls between the predicate check
  // and the sleep would otherwise be missed until the deadline.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  // The wait ends at the earlier of requestTimeout and the context's own deadline.
  auto deadline = base::Context::Clock::now() + opts_.requestTimeout;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  bool done = cv_.wait_until(lk, deadline, [&] { return slot->done || ctx.Done(); });
  // Erasing the entry means a late answer finds no id in OnFrame and is dropped.
  if (!slot->done) {
    pending_.erase(*id);
    if (ctx.Done()) return *ctx.Err();
    return base::Error(fmt::format("{}: no answer from the network", op), std::string(kUnanswered));
  }
  (void)done;
  return slot->result;
}

void SimClient::AsyncCall(const std::string& op, Json args, std::function<void(base::Result<Json>)> cb) {
  std::shared_ptr<Pending> slot;
  (void)Post(op, std::move(args), std::move(cb), slot, false);
}

// The whole map is taken out under mu_. Waiting callers are marked done so their wait can end.
// Callbacks run only after the lock is released, because they can take mu_ themselves; OnLogin
// does.
void SimClient::FailPending() {
  std::map<int64_t, std::shared_ptr<Pending>> failed;
  {
    std::lock_guard lk(mu_);
    failed.swap(pending_);
    for (auto& [id, p] : failed) {
      if (p->callback) continue;
      p->done = true;
      p->result = base::Error("connection closed", std::string(kUnanswered));
    }
  }
  cv_.notify_all();
  for (auto& [id, p] : failed)
    if (p->callback) p->callback(base::Error("connection closed", std::string(kUnanswered)));
}

// ---------------------------------------------------------------- events

void SimClient::Emit(Event e, std::optional<int64_t> seq) {
  {
    std::lock_guard lk(evMu_);
    // Emit only queues the event. The connection thread therefore never waits for a handler to
    // finish.
    events_.push_back(Queued{std::move(e), seq});
  }
  evCv_.notify_all();
}

void SimClient::DispatchLoop(const base::Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lk(evMu_);
    evCv_.notify_all();
  });
  for (;;) {
    Queued q;
    std::vector<EventHandler> handlers;
    {
      std::unique_lock lk(evMu_);
      evCv_.wait(lk, [&] { return !events_.empty() || ctx.Done(); });
      // Events still queued are not handled: unacknowledged, the network delivers them again.
      if (ctx.Done()) return;
      q = std::move(events_.front());
      events_.pop_front();
      // Handlers are copied and run outside evMu_, so a handler can call AddEventHandler without
      // deadlocking.
      handlers = handlers_;
    }
    // One failing handler withholds the ack, and the network redelivers the event. Handlers that
    // already succeeded will then see it again.
    bool handled = true;
    for (auto& h : handlers) {
      if (auto st = h(q.event); !st) {
        handled = false;
        log_->Warnf("{} event not handled, left for the network to deliver again: {}", EventTypeName(q.event),
                    st.error().Message());
      }
    }
    // Events emitted locally (Connected, Disconnected, LoggedOut) carry no seq and are never
    // acknowledged.
    if (handled && q.seq) Ack(*q.seq);
  }
}

// ---------------------------------------------------------------- connection

void SimClient::ConnectionLoop(const base::Context& ctx) {
  // attempt returns to 0 only after a connection that reached login. A connection that opens but
  // fails login keeps the back-off growing.
  int attempt = 0;
  int failed = 0;  // connection attempts in a row that never opened
  while (!ctx.Done()) {
    auto ws = std::shared_ptr<WsClient>(WsClient::New());
    {
      std::lock_guard lk(mu_);
      ws_ = ws;
    }
    // Decided before the run: a store without an identity makes this connection a pairing one.
    bool pairingRun = !store_->ID().has_value();
    std::unique_ptr<base::TaskGroup> pairing;
    auto st = ws->Run(
        ctx, opts_.networkURL, [&] { OnOpen(pairing); },
        [&](std::string text) { OnFrame(text); });
    bool wasConnected, wasOpen;
    {
      // The state is cleared before FailPending so that Post refuses new requests while the old
      // ones are being failed.
      std::lock_guard lk(mu_);
      wasConnected = loggedIn_;
      wasOpen = open_;
      loggedIn_ = false;
      open_ = false;
      ws_.reset();
    }
    pairing.reset();  // joins the code rotation
    FailPending();
    std::string why = st ? std::string("connection closed") : st.error().Message();
    // Disconnected is reported only for a connection that had logged in, and not during shutdown.
    if (wasConnected) {
      attempt = 0;
      if (!ctx.Done()) {
        log_->Warnf("connection to the network lost: {}", why);
        Emit(Disconnected{});
      }
    }
    {
      std::lock_guard lk(mu_);
      // stopReconnect_ is checked before the pairing case. After a pairing timeout, RotateCodes
      // has already ended the queue with "timeout", so no second "error" item is pushed.
      if (stopReconnect_) break;
    }
    if (pairingRun && !store_->ID()) {
      // A pairing is not retried: the queue ends and the user starts again.
      EndPairing({"error", st ? std::string("connection closed") : st.error().Message()});
      break;
    }
    // A draw from 2^20 equal steps in [0, 1): 524288 gives 0.5, the centre of the jitter band.
    double unit = static_cast<double>(base::RandIntn(1 << 20)) / static_cast<double>(1 << 20);
    auto delay = BackoffDelay(opts_.backoff, attempt++, unit);
    failed = wasOpen ? 0 : failed + 1;
    if (!wasOpen && !ctx.Done())
      log_->Warnf("connection attempt {} failed: {}; next in {} ms", failed, why, delay.count());
    // A cancellation during the wait ends the loop.
    if (ctx.WaitFor(delay)) break;
  }
  std::lock_guard lk(mu_);
  // Set last so that Connect can tell a finished loop from a running one.
  loopEnded_ = true;
}

void SimClient::OnOpen(std::unique_ptr<base::TaskGroup>& pairing) {
  {
    std::lock_guard lk(mu_);
    open_ = true;
  }
  auto id = store_->ID();
  // With an identity, this connection logs in. loggedIn_ stays false until OnLogin succeeds, so
  // requests that need a login fail before then.
  if (id) {
    auto token = store_->Token();
    AsyncCall("login", Json{{"jid", id->String()}, {"token", token ? *token : std::string()}},
              [this](base::Result<Json> r) { OnLogin(std::move(r), false); });
    return;
  }
  CompanionProps props;
  {
    std::lock_guard lk(mu_);
    props = props_;
  }
  // The group is owned by ConnectionLoop, which resets it when the connection ends, and that stops
  // the code rotation.
  pairing = std::make_unique<base::TaskGroup>();
  auto* group = pairing.get();
  AsyncCall("pair.start",
            Json{{"os", props.Os},
                 {"platform", props.PlatformType},
                 {"full_sync", props.RequireFullSync},
                 {"full_sync_days", props.FullSyncDaysLimit}},
            [this, group](base::Result<Json> r) {
              if (!r) {
                EndPairing({"error", r.error().Message()});
                return;
              }
              std::vector<std::string> refs;
              // Only string entries count. A missing or non-array "refs" leaves no codes, and
              // RotateCodes goes straight to "timeout".
              if (auto it = r->find("refs"); it != r->end() && it->is_array())
                for (const auto& e : *it)
                  if (e.is_string()) refs.push_back(e.get<std::string>());
              group->Go([this, refs](const base::Context& ctx) { RotateCodes(ctx, refs); });
            });
}

void SimClient::RotateCodes(const base::Context& ctx, const std::vector<std::string>& refs) {
  auto keys = store_->Keys();
  if (!keys) {
    EndPairing({"error", keys.error().Message()});
    return;
  }
  // The defaults show 6 codes: 60 s for the first and 20 s for each later one, 160 s in all before
  // the timeout.
  int n = std::min<int>(opts_.codeCount, static_cast<int>(refs.size()));
  for (int i = 0; i < n; ++i) {
    std::string code = refs[static_cast<size_t>(i)] + "," + base::Base64Encode(keys->NoiseKey) + "," +
                       base::Base64Encode(keys->IdentityKey) + "," + base::Base64Encode(keys->AdvSecret);
    // The network must know the code before anyone can be shown it.
    auto known = Call(ctx, "pair.code", Json{{"code", code}}, false);
    if (!known) {
      // A cancellation means the connection ended, and ConnectionLoop reports that itself.
      if (!ctx.Done()) EndPairing({"error", known.error().Message()});
      return;
    }
    {
      std::lock_guard lk(mu_);
      if (qr_) qr_->Push({"code", code});
    }
    if (ctx.WaitFor(i == 0 ? opts_.firstCodeTTL : opts_.nextCodeTTL)) return;
    // A successful scan shows up as the identity saved by OnEvent.
    if (store_->ID()) return;
  }
  AsyncCall("pair.stop", Json::object(), [](base::Result<Json>) {});
  EndPairing({"timeout", ""});
  // Nobody scanned: the connection ends here, the client stays for a later Connect.
  std::lock_guard lk(mu_);
  stopReconnect_ = true;
  if (ws_) ws_->Close();
}

// qr_ is kept after Close so that GetQRChannel sees it closed and makes a new one. Without a
// channel, nothing is reported.
void SimClient::EndPairing(QRItem last) {
  std::shared_ptr<QRChannel> qr;
  {
    std::lock_guard lk(mu_);
    qr = qr_;
  }
  if (!qr) return;
  qr->Push(std::move(last));
  qr->Close();
}

void SimClient::OnLogin(base::Result<Json> r, bool afterPairing) {
  if (!r) {
    // The network's exact "logged out" text is the only failure that drops the identity and stops
    // reconnection. Any other failure closes the socket so the loop retries with back-off.
    if (r.error().Message() == "logged out") {
      (void)store_->ClearIdentity();
      {
        std::lock_guard lk(mu_);
        stopReconnect_ = true;
        if (ws_) ws_->Close();
      }
      Emit(LoggedOut{true, "the network no longer knows this device"});
    } else {
      log_->Warnf("login failed: {}", r.error().Message());
      std::lock_guard lk(mu_);
      if (ws_) ws_->Close();
    }
    return;
  }
  std::string push = JStr(*r, "push_name");
  // The name and about text are written only when they differ from the stored ones. Store failures
  // are ignored.
  if (!push.empty() && push != store_->PushName()) (void)store_->SetPushName(push);
  if (auto about = r->find("about"); about != r->end() && about->is_string() && *about != store_->About())
    (void)store_->SetAbout(about->get<std::string>());
  {
    std::lock_guard lk(mu_);
    loggedIn_ = true;
  }
  Emit(Connected{});
  // After pairing, the account's own name is reported with an empty previous name.
  if (afterPairing && store_->ID()) Emit(PushNameEvent{store_->ID()->ToNonAD(), "", push});
}

void SimClient::Ack(int64_t seq) {
  std::lock_guard lk(mu_);
  if (ws_) ws_->Send(EncodeFrame(EventFrame("ack", Json{{"seqs", Json::array({seq})}})));
}

void SimClient::OnFrame(const std::string& text) {
  auto f = DecodeFrame(text);
  if (!f) {
    log_->Warnf("refused a frame from the network: {}", f.error().Message());
    return;
  }
  try {
    // Answers to requests that are no longer pending (timed out or failed) are ignored, and
    // network-initiated requests get no reply. The callback runs outside mu_ for the same reason
    // as in FailPending.
    switch (f->kind) {
      case FrameKind::Response: {
        std::shared_ptr<Pending> p;
        {
          std::lock_guard lk(mu_);
          auto it = pending_.find(f->id);
          if (it == pending_.end()) return;
          p = it->second;
          pending_.erase(it);
          if (!p->callback) {
            p->done = true;
            p->result = f->error.empty() ? base::Result<Json>(f->body) : base::Result<Json>(base::Error(f->error));
          }
        }
        if (p->callback) {
          p->callback(f->error.empty() ? base::Result<Json>(f->body) : base::Result<Json>(base::Error(f->error)));
        } else {
          cv_.notify_all();
        }
        return;
      }
      case FrameKind::Error:
        log_->Warnf("the network refused a frame: {}", f->error);
        return;
      case FrameKind::Request:
        return;
      case FrameKind::Event:
        OnEvent(f->name, f->body);
        return;
    }
  } catch (const std::exception& e) {
    log_->Warnf("dropped a malformed {} frame: {}", f->name, e.what());
  }
}

void SimClient::OnEvent(const std::string& name, const Json& d) {
  auto dec = DecodeEvent(name, d);
  if (!dec) {
    log_->Warnf("ignored event {}", name);
    // nothing to keep: acknowledged so the network stops resending it
    if (auto seq = EventSeq(d)) Ack(*seq);
    return;
  }
  // If saving the identity fails, the event is neither applied nor acknowledged, so the network
  // sends it again.
  if (dec->saveIdentity) {
    const IdentityToSave& id = *dec->saveIdentity;
    if (auto st = store_->SaveIdentity(id.jid, id.pushName, id.platform, id.token); !st) {
      log_->Errorf("save identity: {}", st.error().Message());
      return;
    }
    EndPairing({"success", ""});
  }
  if (dec->clearIdentity) {
    (void)store_->ClearIdentity();
    std::lock_guard lk(mu_);
    stopReconnect_ = true;
  }
  // Store changes are applied before the event is queued, so handlers already see the updated
  // contacts and names.
  for (const auto& c : dec->changes) Apply(c);
  if (dec->event) {
    Emit(std::move(*dec->event), dec->seq);
  } else if (auto seq = EventSeq(d)) {
    // Malformed: nothing to keep, and left unacknowledged it would come back on every login
    // and hold up the network's queue behind it.
    log_->Warnf("dropped a malformed {} event", name);
    Ack(*seq);
  }
  // The login runs after the event is queued and uses the token from that event.
  if (dec->saveIdentity)
    AsyncCall("login", Json{{"jid", dec->saveIdentity->jid.String()}, {"token", dec->saveIdentity->token}},
              [this](base::Result<Json> r) { OnLogin(std::move(r), true); });
}

void SimClient::Apply(const StoreChange& change) {
  if (const auto* c = std::get_if<PutContact>(&change)) {
    (void)store_->PutContact(c->jid, c->info);
  } else if (const auto* m = std::get_if<PutLIDMapping>(&change)) {
    (void)store_->PutLIDMapping(m->lid, m->pn);
  } else if (const auto* p = std::get_if<PushNameChange>(&change)) {
    auto own = store_->ID();
    // The own account matches on user and server alone, so a push name from any of its devices
    // updates the stored name. Store failures are ignored.
    if (own && p->jid.User == own->User && p->jid.Server == own->Server) {
      (void)store_->SetPushName(p->name);
    } else if (!p->jid.User.empty()) {
      JID who = p->jid.ToNonAD();
      // A hidden-user JID is stored under the phone JID when the store knows the mapping, and
      // under the hidden-user JID otherwise.
      if (who.Server == kHiddenUserServer)
        if (auto pn = store_->GetPNForLID(who); pn && *pn) who = **pn;
      (void)store_->PutContact(who, {true, "", "", p->name, ""});
    }
  }
}

}  // namespace vyn::wa::sim::cli
