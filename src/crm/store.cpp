/*
 * Keeps the single CRM enrollment record in one SQLite table whose check constraint allows only
 * singleton_id 1, so every load, save and delete targets that one row. Init must run first to
 * create the table and then the optional follow-up schema step. Each other call runs one statement
 * and fails early when the context is already done. Timestamps are stored as RFC 3339 text with
 * nanoseconds and read back leniently.
 */
#include "crm/store.hpp"

#include "base/timefmt.hpp"

namespace vyn::crm {

namespace {

// The CHECK on singleton_id makes a second row impossible; SaveEnrollment relies on it by always
// inserting id 1 and updating on conflict. instance_phone defaults to the empty string.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS crm_enrollments (
  singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
  origin TEXT NOT NULL,
  device_uuid TEXT NOT NULL,
  tenant_id INTEGER NOT NULL,
  tenant_name TEXT NOT NULL,
  instance_id INTEGER NOT NULL,
  instance_name TEXT NOT NULL,
  instance_phone TEXT NOT NULL DEFAULT '',
  protocol_version INTEGER NOT NULL,
  connection_status TEXT NOT NULL,
  enrolled_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// Unparseable or empty text yields the zero time rather than an error, so a damaged timestamp
// never fails a load. SaveEnrollment treats a zero EnrolledAt as unset, so loading such a row and
// saving it back stamps enrolled_at with the current time.
base::SysTime TimeOrZero(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::SysTime{};
}

}  // namespace

// An empty afterInit means Init only creates the enrollment table.
Store::Store(base::sqlite::Db& db, SchemaStep afterInit) : db_(db), afterInit_(std::move(afterInit)) {}

base::Status Store::Init(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Wrap("initialize CRM metadata", *err);
  if (auto st = db_.ExecScript(kSchema); !st) return base::Wrap("initialize CRM metadata", std::move(st).error());
  // The step's status is passed through without the prefix applied to the table creation.
  if (afterInit_) return afterInit_(ctx);
  return base::Ok();
}

base::Result<std::optional<Enrollment>> Store::LoadEnrollment(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Wrap("load CRM enrollment", *err);
  // Stays empty when no row matches, which is how "not enrolled" is reported; the primary key
  // means the callback runs at most once.
  std::optional<Enrollment> out;
  auto st = db_.Query(
      "SELECT origin, device_uuid, tenant_id, tenant_name, instance_id, instance_name, instance_phone, protocol_version, "
      "connection_status, enrolled_at, updated_at FROM crm_enrollments WHERE singleton_id = 1",
      {}, [&](const base::sqlite::Row& r) {
        Enrollment e;
        e.Origin = r.Text(0);
        e.DeviceUUID = r.Text(1);
        e.Tenant.ID = r.Int(2);
        e.Tenant.Name = r.Text(3);
        e.Instance.ID = r.Int(4);
        e.Instance.Name = r.Text(5);
        e.Instance.Phone = r.Text(6);
        // The column is read as a 64-bit integer and narrowed to int.
        e.ProtocolVersion = int(r.Int(7));
        e.ConnectionStatus = r.Text(8);
        e.EnrolledAt = TimeOrZero(r.TextView(9));
        e.UpdatedAt = TimeOrZero(r.TextView(10));
        out = std::move(e);
      });
  if (!st) return base::Wrap("load CRM enrollment", std::move(st).error());
  return out;
}

base::Status Store::SaveEnrollment(const base::Context& ctx, const Enrollment& e) {
  if (auto err = ctx.Err()) return base::Wrap("save CRM enrollment", *err);
  const base::SysTime now = base::Now();
  // A zero EnrolledAt means first enrollment: it takes the same now as updated_at, so both columns
  // are equal on a new row.
  const base::SysTime enrolledAt = e.EnrolledAt == base::SysTime{} ? now : e.EnrolledAt;
  // Insert-or-update on the fixed key 1: every column except singleton_id is overwritten, so the
  // row mirrors e entirely apart from the two timestamps computed above.
  auto r = db_.Exec(
      "INSERT INTO crm_enrollments (singleton_id, origin, device_uuid, tenant_id, tenant_name, instance_id, instance_name, "
      "instance_phone, protocol_version, connection_status, enrolled_at, updated_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(singleton_id) DO UPDATE SET origin = excluded.origin, device_uuid = excluded.device_uuid, "
      "tenant_id = excluded.tenant_id, tenant_name = excluded.tenant_name, instance_id = excluded.instance_id, "
      "instance_name = excluded.instance_name, instance_phone = excluded.instance_phone, "
      "protocol_version = excluded.protocol_version, connection_status = excluded.connection_status, "
      "enrolled_at = excluded.enrolled_at, updated_at = excluded.updated_at",
      {e.Origin, e.DeviceUUID, e.Tenant.ID, e.Tenant.Name, e.Instance.ID, e.Instance.Name, e.Instance.Phone,
       int64_t(e.ProtocolVersion), e.ConnectionStatus, base::FormatRFC3339Nano(enrolledAt), base::FormatRFC3339Nano(now)});
  if (!r) return base::Wrap("save CRM enrollment", std::move(r).error());
  return base::Ok();
}

base::Status Store::DeleteEnrollment(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Wrap("delete CRM enrollment", *err);
  // Removing a row that does not exist affects nothing and still reports success.
  auto r = db_.Exec("DELETE FROM crm_enrollments WHERE singleton_id = 1");
  if (!r) return base::Wrap("delete CRM enrollment", std::move(r).error());
  return base::Ok();
}

}  // namespace vyn::crm
