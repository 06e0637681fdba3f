/*
 * Drives the life of the connection. Connect, Disconnect, Logout and Close each hold opMu_, so
 * only one at a time changes the slot or the device store kept in container_. Teardown follows one
 * order: stop the task group, take the client out, disconnect it, Drop it once no Ref holds it,
 * then close its store. Connect opens the store, applies a device identity, builds a client
 * through the factory and installs it, pairing by QR code when the store has no device ID; the
 * status reads take no opMu_.
 */
#include "whatsapp/session.hpp"

#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/timefmt.hpp"
#include "whatsapp/fingerprint.hpp"
#include "whatsapp/service_internal.hpp"
#include "whatsapp/service_shared.hpp"

namespace vyn::whatsapp {

// handler_ is attached to every client Connect builds.
Session::Session(Shared& shared, wa::Client::EventHandler handler) : s_(shared), handler_(std::move(handler)) {}

base::Status Session::Connect() {
  std::lock_guard op(opMu_);
  if (s_.client.IsConnected()) return base::Ok();
  // The previous connection's tasks may wait for the slot; they are joined before it is emptied.
  s_.client.StopTasks();
  std::shared_ptr<wa::Client> old;
  // The flag is checked again under the slot's lock because an event handler can set it without
  // opMu_; a client that connected meanwhile is kept as it is.
  if (!s_.client.TakeUnlessConnected(old)) return base::Ok();
  std::shared_ptr<wa::DeviceStore> oldStore = std::move(container_);
  if (old) old->Disconnect();
  s_.client.Drop(std::move(old));
  // The old store closes only after its client is destroyed, so none of that client's events still
  // reaches it.
  if (oldStore) (void)oldStore->Close();

  LibraryLogger waLog("Client", LogLevel::Warn, true);
  wa::CompanionProps props;
  props.RequireFullSync = true;
  props.FullSyncDaysLimit = 3650;
  props.FullSyncSizeMbLimit = 102400;
  props.StorageQuotaMb = 102400;

  auto opened = wa::DeviceStore::Open(s_.dataDir + "/" + kDeviceStoreFile);
  // On any failure from here on nothing is installed and container_ stays null.
  if (!opened) return base::Wrap("init store", std::move(opened).error());
  std::shared_ptr<wa::DeviceStore> store = *opened;

  auto device = store->GetFirstDevice();
  if (!device) {
    (void)store->Close();
    return base::Wrap("get device", std::move(device).error());
  }
  // A device without an ID has never been paired, which selects the QR path below.
  bool newPairing = !device->ID.has_value();

  auto identity = ChooseDeviceIdentity(s_.dataDir, newPairing);
  // A failed identity is only logged; the client is still created, with the props left as they
  // were.
  if (!identity) {
    base::Logf("[FINGERPRINT] failed to apply device identity: {}", identity.error().Message());
  } else {
    const BrowserProfile& p = identity->Profile;
    props.Os = p.Os;
    props.PlatformType = p.Platform;
    props.OsName = p.Os;
    props.OsVersion = p.Version;
    base::Logf("[FINGERPRINT] session identity: {} (browser={} os={} new_pairing={} selected_at={})",
               base::Quote(p.Os), p.Browser, p.OSName, newPairing,
               base::FormatRFC3339In(identity->SelectedAt.time, identity->SelectedAt.offset_seconds));
  }

  if (!s_.opts.clientFactory) {
    (void)store->Close();
    return base::Error("create client: no WhatsApp client backend");
  }
  auto created = s_.opts.clientFactory(store, std::make_shared<LibraryLogger>(waLog));
  if (!created) {
    (void)store->Close();
    return base::Wrap("create client", std::move(created).error());
  }
  std::shared_ptr<wa::Client> client(std::move(*created));
  client->SetCompanionProps(props);
  client->AddEventHandler(handler_);
  auto tasks = std::make_shared<base::TaskGroup>();
  waLog_.emplace(std::move(waLog));
  container_ = store;
  // The client is installed before it connects, so event handlers and status reads already find it
  // in the slot.
  s_.client.Install(client, tasks);

  if (!newPairing) {
    // A failed Connect leaves the client installed but not connected; the next Connect takes it
    // out and builds a new one.
    if (auto st = client->Connect(); !st) return base::Wrap("connect", std::move(st).error());
    return base::Ok();
  }

  s_.wiring.Emit("wa:disconnected", DisconnectedStatus());
  // The channel is obtained before Connect and tied to the task group's context.
  auto qr = client->GetQRChannel(tasks->Ctx());
  if (!qr) return base::Wrap("qr channel", std::move(qr).error());
  if (auto st = client->Connect(); !st) return base::Wrap("connect", std::move(st).error());
  std::shared_ptr<wa::QRChannel> channel = *qr;
  Wiring& wiring = s_.wiring;
  tasks->Go([&wiring, channel](const base::Context& ctx) {
    // Runs until Next yields nothing; items other than "code" and "timeout" are ignored.
    while (auto item = channel->Next(ctx)) {
      if (item->Event == "code") wiring.Emit("wa:qr-code", base::Json{{"code", item->Code}});
      else if (item->Event == "timeout") wiring.Emit("wa:disconnected", DisconnectedStatus());
    }
  });
  return base::Ok();
}

void Session::Disconnect() {
  std::lock_guard op(opMu_);
  s_.client.StopTasks();
  {
    // The hold lasts only for the disconnect call; the client stays in the slot and a later
    // Connect replaces it.
    ClientSlot::Ref client = s_.client.Current();
    if (!client) return;
    client->Disconnect();
  }
  (void)s_.client.SetConnected(false);
}

base::Status Session::Logout() {
  std::lock_guard op(opMu_);
  s_.client.StopTasks();
  std::shared_ptr<wa::Client> old = s_.client.Take();
  std::shared_ptr<wa::DeviceStore> store = std::move(container_);
  if (old) {
    // A failed or timed-out remote logout is only logged: the local teardown and the chat store
    // reset happen regardless.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), s_.opts.logoutTimeout);
    if (auto st = old->Logout(ctx); !st) {
      base::Logf("[LOGOUT] Remote logout error (continuing anyway): {}", st.error().Message());
      old->Disconnect();
    }
    cancel();
  }
  // No event of the old client may land in the store after the reset.
  if (old) old->Disconnect();
  s_.client.Drop(std::move(old));
  if (store) (void)store->Close();
  // Reset comes after the old client is destroyed, so none of its events can write into the
  // emptied store.
  s_.chats->Reset();
  s_.wiring.EmitGuarded("wa:logged-out", base::Json());
  return base::Ok();
}

ConnectionStatus Session::GetConnectionStatus() const {
  ClientSlot::View v = s_.client.Look();
  ConnectionStatus s;
  std::optional<wa::JID> id;
  if (v.client) id = v.client->Store().ID();
  if (v.connected) {
    s.Status = "connected";
    if (id) {
      s.JID = id->String();
      s.Name = v.client->Store().PushName();
    }
  } else {
    // Not connected with a client but no identity means pairing is under way: "qr"; without a
    // client, or with a paired one that is down, "disconnected".
    s.Status = v.client && !id ? "qr" : "disconnected";
  }
  return s;
}

base::Result<DeviceIdentity> Session::GetDeviceIdentity() const {
  auto f = LoadFingerprint(s_.dataDir);
  // A fingerprint that cannot be loaded returns its error unchanged.
  if (!f) return std::move(f).error();
  return DeviceIdentity{.Os = f->Profile.Os,
                        .Browser = f->Profile.Browser,
                        .OSName = f->Profile.OSName,
                        .SelectedAt = base::FormatRFC3339In(f->SelectedAt.time, f->SelectedAt.offset_seconds)};
}

// The same teardown as Logout without the remote logout, the chat store reset or the event; only a
// failed store close is logged.
void Session::Close() {
  std::lock_guard op(opMu_);
  s_.client.StopTasks();
  std::shared_ptr<wa::Client> client = s_.client.Take();
  std::shared_ptr<wa::DeviceStore> store = std::move(container_);
  // The client's event thread writes into chats.db and emits: it ends before either goes away.
  if (client) client->Disconnect();
  s_.client.Drop(std::move(client));
  if (store) {
    if (auto st = store->Close(); !st) base::Logf("[SERVICE] close device store: {}", st.error().Message());
  }
}

}  // namespace vyn::whatsapp
