/*
 * Keeps one device record with its keys and token, plus contacts and the lid-to-pn map, in a
 * SQLite file. Open restricts the file, creates the schema, adds any missing column and loads the
 * device row into device_, an in-memory copy guarded by mu_. ID, PushName and About read only that
 * copy. Each setter writes the database first and updates the copy only after the write succeeds,
 * so the copy never holds unsaved values. Keys and the token are read from the database on every
 * call.
 */
#include "wa/device_store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/crypto.hpp"
#include "base/files.hpp"

namespace vyn::wa {

namespace {

// The CHECK limits wa_device to the row with id 1, and the closing INSERT OR IGNORE makes that row
// exist, so every "WHERE id = 1" statement finds it. IF NOT EXISTS lets the script run on each
// open.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS wa_device (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  jid TEXT NOT NULL DEFAULT '',
  push_name TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  token BLOB,
  noise_key BLOB,
  identity_key BLOB,
  adv_secret BLOB
);
CREATE TABLE IF NOT EXISTS wa_contacts (
  jid TEXT PRIMARY KEY,
  first_name TEXT NOT NULL DEFAULT '',
  full_name TEXT NOT NULL DEFAULT '',
  push_name TEXT NOT NULL DEFAULT '',
  business_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS wa_lid_map (
  lid TEXT PRIMARY KEY,
  pn TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS wa_lid_map_pn ON wa_lid_map(pn);
INSERT OR IGNORE INTO wa_device (id) VALUES (1);
)sql";

}  // namespace

base::Result<std::shared_ptr<DeviceStore>> DeviceStore::Open(const std::string& path) {
  auto db = base::sqlite::Db::Open(path);
  if (!db) return base::Wrap("open device store", std::move(db).error());
  // The file holds the device's secrets: owner only (SQLite gives its journal files the same mode).
  if (path != ":memory:" && ::chmod(path.c_str(), base::kPrivateFilePerm) != 0)
    return base::Errorf("secure device store: {}", base::ErrnoText(errno));
  std::shared_ptr<DeviceStore> s(new DeviceStore());
  s->path_ = path;
  s->db_ = std::move(*db);
  if (auto st = s->db_->ExecScript(kSchema); !st) return base::Wrap("create device store tables", std::move(st).error());
  // CREATE TABLE IF NOT EXISTS leaves an existing wa_device unchanged, so a table without the
  // about column gets it here. This must come before Load, whose SELECT names that column.
  auto hasAbout = s->db_->HasColumn("wa_device", "about");
  if (!hasAbout) return base::Wrap("create device store tables", std::move(hasAbout).error());
  if (!*hasAbout) {
    if (auto r = s->db_->Exec("ALTER TABLE wa_device ADD COLUMN about TEXT NOT NULL DEFAULT ''"); !r)
      return base::Wrap("create device store tables", std::move(r).error());
  }
  VYN_TRY(s->Load());
  return s;
}

DeviceStore::~DeviceStore() = default;

base::Status DeviceStore::Close() { return db_->Close(); }

// The row is read outside the lock into a local Device and only then moved into device_, so
// readers never see a half-filled record. An empty jid means unpaired and leaves ID absent; a jid
// that fails to parse fails the load and keeps the old copy.
base::Status DeviceStore::Load() {
  Device d;
  std::string jid;
  VYN_TRY(db_->QueryRow("SELECT jid, push_name, platform, about FROM wa_device WHERE id = 1", {},
                        [&](const base::sqlite::Row& r) {
                          jid = r.Text(0);
                          d.PushName = r.Text(1);
                          d.Platform = r.Text(2);
                          d.About = r.Text(3);
                        }));
  if (!jid.empty()) {
    auto j = ParseJIDText(jid);
    if (!j) return base::Wrap("device store identity", std::move(j).error());
    d.ID = *j;
  }
  std::lock_guard lk(mu_);
  device_ = std::move(d);
  return {};
}

// Rereads the row on each call, refreshing the cached copy before returning it.
base::Result<Device> DeviceStore::GetFirstDevice() {
  VYN_TRY(Load());
  std::lock_guard lk(mu_);
  return device_;
}

std::optional<JID> DeviceStore::ID() const {
  std::lock_guard lk(mu_);
  return device_.ID;
}

std::string DeviceStore::PushName() const {
  std::lock_guard lk(mu_);
  return device_.PushName;
}

std::string DeviceStore::About() const {
  std::lock_guard lk(mu_);
  return device_.About;
}

base::Status DeviceStore::SetAbout(const std::string& text) {
  VYN_TRY(db_->Exec("UPDATE wa_device SET about = ? WHERE id = 1", {text}));
  std::lock_guard lk(mu_);
  device_.About = text;
  return {};
}

// All three keys are returned only when each holds 32 bytes. Otherwise, as on first use or after
// ClearIdentity set them to NULL, a new set of three is made and stored together, so one short or
// missing key replaces all three.
base::Result<DeviceKeys> DeviceStore::Keys() {
  DeviceKeys k;
  VYN_TRY(db_->QueryRow("SELECT noise_key, identity_key, adv_secret FROM wa_device WHERE id = 1", {},
                        [&](const base::sqlite::Row& r) {
                          k.NoiseKey = r.Blob(0);
                          k.IdentityKey = r.Blob(1);
                          k.AdvSecret = r.Blob(2);
                        }));
  if (k.NoiseKey.size() == 32 && k.IdentityKey.size() == 32 && k.AdvSecret.size() == 32) return k;
  k = DeviceKeys{base::RandomBytes(32), base::RandomBytes(32), base::RandomBytes(32)};
  VYN_TRY(db_->Exec("UPDATE wa_device SET noise_key = ?, identity_key = ?, adv_secret = ? WHERE id = 1",
                    {base::sqlite::Blob{k.NoiseKey}, base::sqlite::Blob{k.IdentityKey}, base::sqlite::Blob{k.AdvSecret}}));
  return k;
}

base::Result<std::string> DeviceStore::Token() {
  std::string t;
  VYN_TRY(db_->QueryRow("SELECT token FROM wa_device WHERE id = 1", {},
                        [&](const base::sqlite::Row& r) { t = r.Blob(0); }));
  return t;
}

// The token goes only to the database, to be read back through Token. About is left as stored.
base::Status DeviceStore::SaveIdentity(const JID& id, const std::string& pushName, const std::string& platform,
                                       const std::string& token) {
  VYN_TRY(db_->Exec("UPDATE wa_device SET jid = ?, push_name = ?, platform = ?, token = ? WHERE id = 1",
                    {id.String(), pushName, platform, base::sqlite::Blob{token}}));
  std::lock_guard lk(mu_);
  device_.ID = id;
  device_.PushName = pushName;
  device_.Platform = platform;
  return {};
}

base::Status DeviceStore::SetPushName(const std::string& name) {
  VYN_TRY(db_->Exec("UPDATE wa_device SET push_name = ? WHERE id = 1", {name}));
  std::lock_guard lk(mu_);
  device_.PushName = name;
  return {};
}

// All three statements run in one transaction, so a failure leaves the pairing whole. The row is
// blanked, not deleted, which keeps the id 1 row. The copy is reset only after the commit.
base::Status DeviceStore::ClearIdentity() {
  VYN_TRY(db_->InTx([](base::sqlite::Tx& tx) -> base::Status {
    VYN_TRY(tx.Exec(
        "UPDATE wa_device SET jid = '', push_name = '', platform = '', about = '', token = NULL, noise_key = NULL, "
        "identity_key = NULL, adv_secret = NULL WHERE id = 1"));
    VYN_TRY(tx.Exec("DELETE FROM wa_contacts"));
    VYN_TRY(tx.Exec("DELETE FROM wa_lid_map"));
    return {};
  }));
  std::lock_guard lk(mu_);
  device_ = Device{};
  return {};
}

// A contact that is not there is no error: kNoRows gives Found false with empty fields. Rows are
// keyed by the ToNonAD form, so each device address of an account shares one row.
base::Result<ContactInfo> DeviceStore::GetContact(const JID& jid) {
  ContactInfo c;
  auto st = db_->QueryRow("SELECT first_name, full_name, push_name, business_name FROM wa_contacts WHERE jid = ?",
                          {jid.ToNonAD().String()}, [&](const base::sqlite::Row& r) {
                            c.Found = true;
                            c.FirstName = r.Text(0);
                            c.FullName = r.Text(1);
                            c.PushName = r.Text(2);
                            c.BusinessName = r.Text(3);
                          });
  if (!st && !st.error().Is(base::sqlite::kNoRows)) return base::Wrap("get contact", std::move(st).error());
  return c;
}

// On conflict, each column keeps its stored value when the new one is empty. Stored full name "A"
// and push name "B", updated with "" and "C", end as "A" and "C".
base::Status DeviceStore::PutContact(const JID& jid, const ContactInfo& info) {
  auto r = db_->Exec(
      "INSERT INTO wa_contacts (jid, first_name, full_name, push_name, business_name) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(jid) DO UPDATE SET "
      "first_name = CASE WHEN excluded.first_name <> '' THEN excluded.first_name ELSE first_name END, "
      "full_name = CASE WHEN excluded.full_name <> '' THEN excluded.full_name ELSE full_name END, "
      "push_name = CASE WHEN excluded.push_name <> '' THEN excluded.push_name ELSE push_name END, "
      "business_name = CASE WHEN excluded.business_name <> '' THEN excluded.business_name ELSE business_name END",
      {jid.ToNonAD().String(), info.FirstName, info.FullName, info.PushName, info.BusinessName});
  if (!r) return base::Wrap("put contact", std::move(r).error());
  return {};
}

namespace {
// No row gives an empty optional, not an error; a stored value that does not parse as a JID is
// returned as an error.
base::Result<std::optional<JID>> LookupOne(base::sqlite::Db& db, std::string_view sql, const std::string& key) {
  std::string found;
  auto st = db.QueryRow(sql, {key}, [&](const base::sqlite::Row& r) { found = r.Text(0); });
  if (!st) {
    if (st.error().Is(base::sqlite::kNoRows)) return std::optional<JID>();
    return std::move(st).error();
  }
  auto j = ParseJIDText(found);
  if (!j) return std::move(j).error();
  return std::optional<JID>(*j);
}
}  // namespace

base::Result<std::optional<JID>> DeviceStore::GetPNForLID(const JID& lid) {
  return LookupOne(*db_, "SELECT pn FROM wa_lid_map WHERE lid = ?", lid.ToNonAD().String());
}

// pn is not unique, so several lids may match; LIMIT 1 with no ORDER BY returns any one of them.
base::Result<std::optional<JID>> DeviceStore::GetLIDForPN(const JID& pn) {
  return LookupOne(*db_, "SELECT lid FROM wa_lid_map WHERE pn = ? LIMIT 1", pn.ToNonAD().String());
}

// The lid is the key, so mapping a known lid again replaces its pn, while one pn may gain more
// lids.
base::Status DeviceStore::PutLIDMapping(const JID& lid, const JID& pn) {
  auto r = db_->Exec("INSERT INTO wa_lid_map (lid, pn) VALUES (?, ?) ON CONFLICT(lid) DO UPDATE SET pn = excluded.pn",
                     {lid.ToNonAD().String(), pn.ToNonAD().String()});
  if (!r) return base::Wrap("put identity mapping", std::move(r).error());
  return {};
}

}  // namespace vyn::wa
