#pragma once
// The session part of the WhatsApp service: connecting a paired device or pairing a new one,
// disconnecting, logging out, the connection status and the device identity.
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "wa/client.hpp"
#include "wa/device_store.hpp"
#include "whatsapp/library_log.hpp"
#include "whatsapp/service.hpp"

namespace vyn::whatsapp {

// Thread-safe. opMu_ serialises Connect, Disconnect, Logout and Close, which wait for the network
// and for client threads while holding it; it is the first lock of the service (the client slot's
// and the chat store's come after it) and is never taken by an event handler, so the client's
// events are handled while a Connect waits. GetConnectionStatus and GetDeviceIdentity take no
// part of it and answer at once whatever the connection is doing. The connection's background
// tasks (the pairing-code watcher here, the intake's name passes and group-size fetches) run in
// the client slot's task group, which Connect, Disconnect, Logout and Close cancel and join
// before they touch the client.
class Session {
 public:
  // handler receives every event of every client this session creates.
  Session(Shared& shared, wa::Client::EventHandler handler);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects a paired device or starts a pairing (events "wa:disconnected", then "wa:qr-code"
  // per code). No error and nothing done while connected. Errors: "init store: …",
  // "get device: …", "create client: …", "qr channel: …", "connect: …".
  base::Status Connect();
  void Disconnect();
  // Logs out remotely (failures are logged) and always ends the local session (the chat store is
  // emptied, "wa:logged-out"); never fails.
  base::Status Logout();
  ConnectionStatus GetConnectionStatus() const;
  // From device_fingerprint.json; its read or decode error unchanged.
  base::Result<DeviceIdentity> GetDeviceIdentity() const;

  // Ends the connection's tasks, disconnects the client and destroys it (no event handler runs
  // after this), then closes the device store. The service's shutdown.
  void Close();

 private:
  Shared& s_;
  const wa::Client::EventHandler handler_;

  std::mutex opMu_;
  std::shared_ptr<wa::DeviceStore> container_;  // guarded by opMu_
  std::optional<LibraryLogger> waLog_;          // guarded by opMu_
};

}  // namespace vyn::whatsapp
