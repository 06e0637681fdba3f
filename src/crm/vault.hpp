#pragma once
// The device token's only home: the operating system's credential vault (the Secret Service,
// through libsecret), one entry per origin and device identifier.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vyn::crm {

inline constexpr std::string_view kVaultService = "Quil CRM - Vyn Desktop";

// "device-" + lower-case hex SHA-256 of origin, one zero byte, device identifier.
std::string VaultAccount(std::string_view origin, std::string_view deviceID);

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  // Stores the token, replacing any earlier one of the same entry.
  virtual base::Status SaveDeviceToken(const base::Context& ctx, const std::string& origin, const std::string& deviceID,
                                       const std::string& token) = 0;
  // The stored token; kErrCredentialNotFound when there is none, other vault errors unchanged.
  virtual base::Result<std::string> LoadDeviceToken(const base::Context& ctx, const std::string& origin,
                                                    const std::string& deviceID) = 0;
  // Removing a missing entry is success.
  virtual base::Status DeleteDeviceToken(const base::Context& ctx, const std::string& origin,
                                         const std::string& deviceID) = 0;
};

// The Secret Service of the session bus. Every call first fails with the context's error when it
// is already done, and a cancellation interrupts a call in flight. Without a session bus or a
// Secret Service every call fails (the token is never written anywhere else). No state; any
// thread may call; each call blocks until the service answers.
class OSVault : public CredentialVault {
 public:
  base::Status SaveDeviceToken(const base::Context& ctx, const std::string& origin, const std::string& deviceID,
                               const std::string& token) override;
  base::Result<std::string> LoadDeviceToken(const base::Context& ctx, const std::string& origin,
                                            const std::string& deviceID) override;
  base::Status DeleteDeviceToken(const base::Context& ctx, const std::string& origin, const std::string& deviceID) override;
};

// An in-memory vault for unit tests of the vault's users, with injectable failures. Thread-safe
// (one mutex, mu).
class MemoryVault : public CredentialVault {
 public:
  base::Status SaveDeviceToken(const base::Context& ctx, const std::string& origin, const std::string& deviceID,
                               const std::string& token) override;
  base::Result<std::string> LoadDeviceToken(const base::Context& ctx, const std::string& origin,
                                            const std::string& deviceID) override;
  base::Status DeleteDeviceToken(const base::Context& ctx, const std::string& origin, const std::string& deviceID) override;

  // Failures to return instead of acting (none: act).
  void FailSave(std::optional<base::Error> err);
  void FailLoad(std::optional<base::Error> err);
  void FailDelete(std::optional<base::Error> err);
  // The stored token of an entry, if any.
  std::optional<std::string> Token(const std::string& origin, const std::string& deviceID);
  size_t Size();

 private:
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;  // by VaultAccount
  std::optional<base::Error> saveErr_, loadErr_, deleteErr_;
};

}  // namespace vyn::crm
