#pragma once
// The client library's own SQLite file: the device's identity and secrets, its push name, the
// contacts the network told it about and the hidden-identity ↔ phone-number map. The program
// opens it through the library and never reads it itself. Thread-safe.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "wa/jid.hpp"

namespace vyn::wa {

// The device record: ID is absent until the device is paired.
struct Device {
  std::optional<JID> ID;
  std::string PushName;
  std::string Platform;
  std::string About;  // the about text last set here or reported by the network
};

struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
};

// Key material the device presents in its pairing codes; created once per device store.
struct DeviceKeys {
  std::string NoiseKey;     // 32 bytes
  std::string IdentityKey;  // 32 bytes
  std::string AdvSecret;    // 32 bytes
};

class DeviceStore {
 public:
  // Opens (creating) the file and its tables.
  static base::Result<std::shared_ptr<DeviceStore>> Open(const std::string& path);
  ~DeviceStore();
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Closes the database; later calls fail with "sql: database is closed".
  base::Status Close();
  const std::string& Path() const { return path_; }

  // Never none: an unpaired store gives a device without ID.
  base::Result<Device> GetFirstDevice();
  std::optional<JID> ID() const;
  std::string PushName() const;

  base::Result<DeviceKeys> Keys();
  // The secret the network gave the device at pairing; empty when unpaired. Never logged.
  base::Result<std::string> Token();
  base::Status SaveIdentity(const JID& id, const std::string& pushName, const std::string& platform,
                            const std::string& token);
  base::Status SetPushName(const std::string& name);
  std::string About() const;
  base::Status SetAbout(const std::string& text);
  // Forgets the pairing: identity, secrets, keys, contacts and the identity map.
  base::Status ClearIdentity();

  base::Result<ContactInfo> GetContact(const JID& jid);
  // Upserts the contact; empty fields keep what is stored.
  base::Status PutContact(const JID& jid, const ContactInfo& info);
  base::Result<std::optional<JID>> GetPNForLID(const JID& lid);
  base::Result<std::optional<JID>> GetLIDForPN(const JID& pn);
  base::Status PutLIDMapping(const JID& lid, const JID& pn);

 private:
  DeviceStore() = default;
  base::Status Load();

  std::string path_;
  std::unique_ptr<base::sqlite::Db> db_;
  mutable std::mutex mu_;
  Device device_;  // guarded by mu_
};

}  // namespace vyn::wa
