/*
 * Keeps device tokens in the Secret Service through libsecret, keyed by a schema with "service"
 * and "account" attributes; the account comes from VaultAccount. Each OSVault call checks the
 * context, then builds a Cancel so cancelling the context interrupts the blocking libsecret call,
 * and turns any GError into an error through VaultError. MemoryVault keeps the same accounts in a
 * map under one mutex and returns its injected errors only after the context check.
 */
#include "crm/vault.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "base/crypto.hpp"
#include "crm/errors.hpp"

namespace vyn::crm {

namespace {

const SecretSchema* Schema() {
  // Static so the pointer passed to every libsecret call stays valid; the entry with a null name
  // ends the attribute list.
  static const SecretSchema schema = {
      "org.vyn.desktop.CRMDeviceToken",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// A GCancellable cancelled with the context, for the duration of one call.
class Cancel {
 public:
  explicit Cancel(const base::Context& ctx) : c_(g_cancellable_new()) {
    // The callback captures the raw pointer without taking its own reference.
    reg_ = ctx.OnCancel([c = c_] { g_cancellable_cancel(c); });
  }
  ~Cancel() {
    reg_.reset();  // no cancel runs after this
    // The unref comes after the reset because the registered callback still holds the bare
    // pointer.
    g_object_unref(c_);
  }
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  GCancellable* get() const { return c_; }

 private:
  GCancellable* c_;
  std::unique_ptr<base::Context::Registration> reg_;
};

base::Error VaultError(const base::Context& ctx, GError* err) {
  // Takes ownership of err, which is freed when the function returns, after the message has been
  // read.
  std::unique_ptr<GError, decltype(&g_error_free)> owned(err, g_error_free);
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    if (auto e = ctx.Err()) return *e;
  return base::Errorf("credential vault: {}", err->message);
}

const std::string& Service() {
  // Static so that c_str() stays valid during the blocking calls.
  static const std::string s(kVaultService);
  return s;
}

}  // namespace

std::string VaultAccount(std::string_view origin, std::string_view deviceID) {
  std::string data(origin);
  // The zero byte keeps ("ab", "c") and ("a", "bc") from hashing the same data.
  data.push_back('\0');
  data.append(deviceID);
  return "device-" + base::Sha256Hex(data);
}

base::Status OSVault::SaveDeviceToken(const base::Context& ctx, const std::string& origin, const std::string& deviceID,
                                      const std::string& token) {
  if (auto err = ctx.Err()) return *err;
  Cancel cancel(ctx);
  GError* err = nullptr;
  std::string account = VaultAccount(origin, deviceID);
  // Service() serves as both the item label and the "service" attribute; libsecret replaces an
  // item whose attributes match.
  gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, Service().c_str(), token.c_str(),
                                           cancel.get(), &err, "service", Service().c_str(), "account", account.c_str(),
                                           nullptr);
  // A failure that comes without a GError still returns an error.
  if (!ok) return err ? VaultError(ctx, err) : base::Error("credential vault: store failed");
  return base::Ok();
}

base::Result<std::string> OSVault::LoadDeviceToken(const base::Context& ctx, const std::string& origin,
                                                   const std::string& deviceID) {
  if (auto err = ctx.Err()) return *err;
  Cancel cancel(ctx);
  GError* err = nullptr;
  std::string account = VaultAccount(origin, deviceID);
  gchar* pw = secret_password_lookup_sync(Schema(), cancel.get(), &err, "service", Service().c_str(), "account",
                                          account.c_str(), nullptr);
  // An error wins even if a password also came back, and that password is freed here.
  if (err) {
    if (pw) secret_password_free(pw);
    return VaultError(ctx, err);
  }
  // No password and no error means no matching item.
  if (!pw) return CRMError(kErrCredentialNotFound);
  std::string token(pw);
  secret_password_free(pw);  // wipes the copy libsecret held
  return token;
}

base::Status OSVault::DeleteDeviceToken(const base::Context& ctx, const std::string& origin, const std::string& deviceID) {
  if (auto err = ctx.Err()) return *err;
  Cancel cancel(ctx);
  GError* err = nullptr;
  std::string account = VaultAccount(origin, deviceID);
  // False without an error means there was nothing to remove.
  secret_password_clear_sync(Schema(), cancel.get(), &err, "service", Service().c_str(), "account", account.c_str(),
                             nullptr);
  // The boolean result is ignored, so only a GError fails the call.
  if (err) return VaultError(ctx, err);
  return base::Ok();
}

base::Status MemoryVault::SaveDeviceToken(const base::Context& ctx, const std::string& origin, const std::string& deviceID,
                                          const std::string& token) {
  // The context is checked before the lock and before any injected error, so a done context wins
  // over FailSave.
  if (auto err = ctx.Err()) return *err;
  std::lock_guard lk(mu_);
  // An injected error stays in force on every call until FailSave(std::nullopt) clears it.
  if (saveErr_) return *saveErr_;
  tokens_[VaultAccount(origin, deviceID)] = token;
  return base::Ok();
}

base::Result<std::string> MemoryVault::LoadDeviceToken(const base::Context& ctx, const std::string& origin,
                                                       const std::string& deviceID) {
  if (auto err = ctx.Err()) return *err;
  std::lock_guard lk(mu_);
  if (loadErr_) return *loadErr_;
  auto it = tokens_.find(VaultAccount(origin, deviceID));
  // This is the same error OSVault gives, so callers see one "not found" rule.
  if (it == tokens_.end()) return CRMError(kErrCredentialNotFound);
  return it->second;
}

base::Status MemoryVault::DeleteDeviceToken(const base::Context& ctx, const std::string& origin, const std::string& deviceID) {
  if (auto err = ctx.Err()) return *err;
  std::lock_guard lk(mu_);
  if (deleteErr_) return *deleteErr_;
  // Erasing a missing key leaves the map unchanged and still returns Ok.
  tokens_.erase(VaultAccount(origin, deviceID));
  return base::Ok();
}

// Passing std::nullopt turns the failure off.
void MemoryVault::FailSave(std::optional<base::Error> err) {
  std::lock_guard lk(mu_);
  saveErr_ = std::move(err);
}
void MemoryVault::FailLoad(std::optional<base::Error> err) {
  std::lock_guard lk(mu_);
  loadErr_ = std::move(err);
}
void MemoryVault::FailDelete(std::optional<base::Error> err) {
  std::lock_guard lk(mu_);
  deleteErr_ = std::move(err);
}

// Takes no context and ignores the injected errors, so tests can inspect the map directly.
std::optional<std::string> MemoryVault::Token(const std::string& origin, const std::string& deviceID) {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(VaultAccount(origin, deviceID));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

size_t MemoryVault::Size() {
  std::lock_guard lk(mu_);
  return tokens_.size();
}

}  // namespace vyn::crm
