#pragma once
// What the parts of the WhatsApp service share: the client of the connection, the wiring set by
// the instance, and the chat and status stores. The parts (Session, Sender, Account, Intake) each
// hold a reference to one Shared, which the Service owns and outlives them all.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "media/cache.hpp"
#include "notify/notifier.hpp"
#include "platform/file_dialog.hpp"
#include "wa/client.hpp"
#include "whatsapp/chatdb.hpp"
#include "whatsapp/chatstore.hpp"
#include "whatsapp/service.hpp"
#include "whatsapp/status_store.hpp"

namespace vyn::whatsapp {

// The client of the current connection, whether it is connected, and the connection's task group.
//
// Thread-safe. mu_ guards the three fields and is held only to read or swap them: never across a
// call into a client, a join, a wait or an emit, and no other lock is taken under it, so status
// reads answer at once whatever the connection is doing. Callers may hold the session's opMu_
// when they take it (opMu_ first). A client is destroyed only by Drop, once no Ref holds it, so
// that it never ends on one of its own event threads; refMu_ only announces released Refs.
class ClientSlot {
 public:
  // A hold on the client for one operation; release it before anything that waits for the
  // connection to end.
  class Ref {
   public:
    Ref() = default;
    Ref(const ClientSlot* s, std::shared_ptr<wa::Client> c) : s_(s), c_(std::move(c)) {}
    Ref(Ref&& o) noexcept : s_(o.s_), c_(std::move(o.c_)) {}
    Ref& operator=(Ref&& o) noexcept;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Release(); }
    explicit operator bool() const { return c_ != nullptr; }
    wa::Client* operator->() const { return c_.get(); }
    wa::Client& operator*() const { return *c_; }

   private:
    void Release();
    const ClientSlot* s_ = nullptr;
    std::shared_ptr<wa::Client> c_;
  };

  // The client and the connected flag read together.
  struct View {
    Ref client;
    bool connected = false;
  };

  ClientSlot() = default;
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;

  // A hold on the client (empty without one), connected or not.
  Ref Current() const;
  // The client while connected, else the "not connected" error.
  base::Result<Ref> Connected() const;
  View Look() const;
  bool IsConnected() const;

  // Puts a new client and its task group in place (the previous ones were taken out).
  void Install(std::shared_ptr<wa::Client> client, std::shared_ptr<base::TaskGroup> tasks);
  // Takes the client out and marks the slot disconnected; the caller disconnects and Drops it.
  std::shared_ptr<wa::Client> Take();
  // The same in one step with the check, unless the client is connected: then false, nothing
  // taken.
  bool TakeUnlessConnected(std::shared_ptr<wa::Client>& out);
  // Sets the connected flag; returns a hold on the client it applies to.
  Ref SetConnected(bool up);

  // The connection's task group; null between connections. ConnectedTasks: only while a client
  // is connected.
  std::shared_ptr<base::TaskGroup> Tasks() const;
  std::shared_ptr<base::TaskGroup> ConnectedTasks() const;
  // Takes the task group out (under mu_) and joins it (outside mu_). Never from one of its tasks.
  void StopTasks();
  // Waits until no Ref holds client, then destroys it (which joins its event threads). Called
  // with no lock of the service held: those threads' handlers take them.
  void Drop(std::shared_ptr<wa::Client> client) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<wa::Client> client_;      // guarded by mu_
  bool connected_ = false;                  // guarded by mu_
  std::shared_ptr<base::TaskGroup> tasks_;  // guarded by mu_

  mutable std::mutex refMu_;  // Ref releases are announced on refCv_
  mutable std::condition_variable refCv_;
};

// What the instance wires into the service, and the event outlet built on it.
//
// Thread-safe. mu_ guards every field and is held only to copy one out: the emitter, observers,
// notifier, pipeline and dialog are always called after it is released. It is a leaf lock:
// callers may hold any other lock of the service, never the chat store's while they emit.
class Wiring {
 public:
  void SetEmitter(EmitFn fn);
  void SetNotifier(std::shared_ptr<notify::Notifier> n);
  void SetConnectionObserver(ConnectionObserver fn);
  void SetMessageObserver(MessageObserver fn);
  void SetMediaPipeline(std::shared_ptr<MediaPipelineLink> pipeline);
  void SetFileDialog(std::shared_ptr<platform::FileDialog> dialog);
  // Stores the application context; guarded events are emitted only from then on.
  void Start(const base::Context& ctx, EmitFn runtimeEmit);

  // To the emitter, or to the runtime emitter once started without one.
  void Emit(const std::string& name, const base::Json& payload) const;
  // Emit, but only once started.
  void EmitGuarded(const std::string& name, const base::Json& payload) const;
  void NotifyConnectionChanged(bool up) const;

  std::shared_ptr<notify::Notifier> Notifier() const;
  std::shared_ptr<MediaPipelineLink> Pipeline() const;
  std::shared_ptr<platform::FileDialog> FileDialog() const;
  MessageObserver MessageStored() const;

 private:
  mutable std::mutex mu_;
  EmitFn emitter_;                                    // guarded by mu_
  EmitFn runtimeEmit_;                                // guarded by mu_
  std::optional<base::Context> ctx_;                  // guarded by mu_
  std::shared_ptr<notify::Notifier> notifier_;        // guarded by mu_
  std::shared_ptr<MediaPipelineLink> pipeline_;       // guarded by mu_
  std::shared_ptr<platform::FileDialog> fileDialog_;  // guarded by mu_
  ConnectionObserver onConnectionChanged_;            // guarded by mu_
  MessageObserver onMessageStored_;                   // guarded by mu_
};

// The state every part reaches. The constant fields are set once; the others are thread-safe on
// their own (each names its lock rules). The chat store's lock is always the last one taken.
struct Shared {
  // Opens chats.db in dataDir (in memory only when that fails, logged) and loads the chat store.
  Shared(std::string dataDir, media::Cache cache, ServiceOptions opts);

  const std::string dataDir;
  const media::Cache mediaCache;
  const ServiceOptions opts;
  Wiring wiring;
  ClientSlot client;
  std::shared_ptr<ChatDB> chatDB;  // null in memory only; closed by OnShutdown
  std::unique_ptr<ChatStore> chats;
  StatusStore statuses;
};

}  // namespace vyn::whatsapp
