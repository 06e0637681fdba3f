#pragma once
// The enrollment table of the instance database: at most one row (singleton_id 1) with the
// non-secret enrollment metadata. The device token never lands here (see vault.hpp).
#include <functional>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "crm/types.hpp"

namespace vyn::crm {

class EnrollmentStore {
 public:
  virtual ~EnrollmentStore() = default;
  // Creates the tables when missing.
  virtual base::Status Init(const base::Context& ctx) = 0;
  // The stored enrollment, or none when not enrolled.
  virtual base::Result<std::optional<Enrollment>> LoadEnrollment(const base::Context& ctx) = 0;
  // Inserts or replaces the row. EnrolledAt is kept when set (a caller that loaded the row
  // passes it back), now otherwise; UpdatedAt is always now.
  virtual base::Status SaveEnrollment(const base::Context& ctx, const Enrollment& e) = 0;
  // Deleting a missing row is no error.
  virtual base::Status DeleteEnrollment(const base::Context& ctx) = 0;
};

// Over the instance database (contacts.db). Any thread may call; each call is one statement on
// the database's single connection. The caller keeps db open for the store's lifetime.
class Store : public EnrollmentStore {
 public:
  // Run by Init after the enrollment table exists (the outbound queue's tables); its error is
  // returned unchanged.
  using SchemaStep = std::function<base::Status(const base::Context&)>;

  explicit Store(base::sqlite::Db& db, SchemaStep afterInit = {});

  base::Status Init(const base::Context& ctx) override;
  base::Result<std::optional<Enrollment>> LoadEnrollment(const base::Context& ctx) override;
  base::Status SaveEnrollment(const base::Context& ctx, const Enrollment& e) override;
  base::Status DeleteEnrollment(const base::Context& ctx) override;

 private:
  base::sqlite::Db& db_;
  SchemaStep afterInit_;
};

}  // namespace vyn::crm
