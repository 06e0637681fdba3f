/*
 * Implements the contact book's operations over one SQLite connection that the instance attaches
 * and detaches. Each public call starts with Open, which takes mu_ in shared mode and moves that
 * lock into a Session, so Detach, which takes mu_ exclusively, waits until every call in flight
 * has returned. Writes normalise the phone first and bind every value into fixed SQL. Reads fill
 * the records from column positions, and page queries read their rows first and fetch each
 * contact's tags afterwards. A call that ends by rereading a contact through GetContact releases
 * its own session first, because GetContact opens another one.
 */
#include "contacts/service.hpp"

#include <fmt/format.h>

#include "base/timefmt.hpp"
#include "contacts/phone.hpp"
#include "contacts/service_internal.hpp"

namespace vyn::contacts {

using base::sqlite::Params;
using base::sqlite::Row;

namespace internal {

// Every created_at, updated_at and last_interaction_at value this file writes comes from here.
std::string NowText() { return base::FormatRFC3339(base::Now()); }

std::string JIDForPhone(const std::string& phone) { return phone + "@s.whatsapp.net"; }

// Column positions follow kListColumns. Notes is not among those columns, so a listed contact has
// an empty Notes and RFM counters of 0; only GetContact fills those members.
ManagedContact ReadListRow(const Row& r) {
  ManagedContact c;
  c.ID = r.Int(0);
  c.Phone = r.Text(1);
  c.JID = r.Text(2);
  c.Name = r.Text(3);
  c.Email = r.Text(4);
  c.Company = r.Text(5);
  c.City = r.Text(6);
  c.State = r.Text(7);
  c.Country = r.Text(8);
  c.Source = r.Text(9);
  c.IsValidPhone = r.Int(10) != 0;
  c.OptInWhatsApp = r.Int(11) != 0;
  c.RFMSegment = r.Text(12);
  c.CreatedAt = r.Text(13);
  c.UpdatedAt = r.Text(14);
  return c;
}

// Each Tag is built with ContactCount 0 and an empty CreatedAt, so its JSON form leaves out both
// keys.
std::vector<Tag> ContactTags(base::sqlite::Db& db, int64_t contactID) {
  std::vector<Tag> tags;
  auto st = db.Query(
      "SELECT t.id, t.name, t.color FROM tags t JOIN contact_tags ct ON ct.tag_id = t.id WHERE ct.contact_id = ?",
      {contactID}, [&](const Row& r) { tags.push_back(Tag{r.Int(0), r.Text(1), r.Text(2), 0, ""}); });
  if (!st) return {};  // a failed lookup shows the contact without tags
  return tags;
}

// Runs one query per contact after the page's own query has finished, so no result set is open
// while these run; a page of 50 costs 50 more lookups.
void LoadTags(base::sqlite::Db& db, std::vector<ManagedContact>& contacts) {
  for (auto& c : contacts) c.Tags = ContactTags(db, c.ID);
}

}  // namespace internal

using namespace internal;

// The constructor is private, so this is the only way to make a Service, and every instance lives
// in a shared_ptr.
std::shared_ptr<Service> Service::New() { return std::shared_ptr<Service>(new Service()); }

void Service::SetEmitter(EmitFn emit) {
  std::lock_guard lk(emit_mu_);
  emit_ = std::move(emit);
}

// Takes mu_ exclusively, so it waits for any open Session before swapping the pointer.
void Service::Init(base::sqlite::Db* db) {
  std::unique_lock lk(mu_);
  db_ = db;
}

void Service::OnStartup(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  ctx_ = ctx;
}

// The exclusive lock is granted only after every Session's shared lock has been released, so once
// this returns no call still uses the old pointer and the caller may close the database. The
// context is also reset so that a later Open does not carry the old one.
void Service::Detach() {
  std::unique_lock lk(mu_);
  db_ = nullptr;
  ctx_ = base::Context::Background();
}

// The lock is moved into the Session, so the shared hold lasts as long as the returned value, and
// the pointer and context are copied while it is held. A second Open on the same thread while a
// Session is alive would lock the shared_mutex twice, which the standard leaves undefined. That is
// why callers that reread a contact through GetContact release their session first.
base::Result<Service::Session> Service::Open() {
  std::shared_lock lk(mu_);
  if (!db_) return base::Error(std::string(kNotOpen));
  auto* db = db_;
  auto ctx = ctx_;
  return Session{std::move(lk), db, std::move(ctx)};
}

// The emitter is copied under emit_mu_ and called after the lock is released, so a slow or
// reentrant sender never holds emit_mu_ and SetEmitter can run in the meantime.
void Service::Emit(std::string_view event, const base::Json& payload) {
  EmitFn fn;
  {
    std::lock_guard lk(emit_mu_);
    fn = emit_;
  }
  if (fn) fn(std::string(event), payload);
}

base::Result<ManagedContact> Service::CreateContact(const std::string& phone, const std::string& name,
                                                    const std::string& email, const std::string& company,
                                                    const std::string& notes, const std::string& city,
                                                    const std::string& state, const std::string& country,
                                                    const std::string& source, bool optInWhatsApp,
                                                    const std::vector<int64_t>& tagIDs) {
  // For example, "+55 (11) 98765-4321" normalises to "5511987654321". Input with fewer than 7 or
  // more than 15 digits is refused before the database is touched.
  std::string digits = NormalizePhone(phone);
  if (digits.empty()) return base::Error(std::string(kPhoneRequired));
  auto s = Open();
  if (!s) return s.error();
  std::string now = NowText();
  int64_t id = 0;
  // The contact and its tag links land together or not at all.
  auto st = s->db->InTx([&](base::sqlite::Tx& tx) -> base::Status {
    // is_valid_phone is written as 1 because the phone has just normalised. A failure whose
    // message contains "UNIQUE" becomes kDuplicatePhone; any other failure is wrapped.
    auto r = tx.Exec(
        "INSERT INTO contacts (phone, jid, name, email, company, notes, city, state, country, source, "
        "is_valid_phone, opt_in_whatsapp, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?)",
        {digits, JIDForPhone(digits), name, email, company, notes, city, state, country.empty() ? "BR" : country,
         source.empty() ? "manual" : source, optInWhatsApp, now, now});
    if (!r) {
      if (r.error().Message().find("UNIQUE") != std::string::npos) return base::Error(std::string(kDuplicatePhone));
      return base::Wrap("create contact", std::move(r).error());
    }
    // Captured by reference so the contact can be reread after the transaction has committed.
    id = tx.C().LastInsertRowID();
    for (int64_t tag : tagIDs) {
      // A tag that no longer exists is skipped, as the page may hold a stale list.
      (void)tx.Exec("INSERT OR IGNORE INTO contact_tags (contact_id, tag_id) VALUES (?, ?)", {id, tag});
    }
    return base::Ok();
  });
  if (!st) return std::move(st).error();
  // Released here because GetContact opens its own Session on this thread.
  s->lock.unlock();
  return GetContact(id);
}

base::Result<ManagedContact> Service::GetContact(int64_t id) {
  auto s = Open();
  if (!s) return s.error();
  ManagedContact c;
  auto st = s->db->QueryRow(
      "SELECT id, phone, jid, name, email, company, notes, city, state, country, source, is_valid_phone, "
      "opt_in_whatsapp, opt_in_email, opt_in_sms, rfm_recency, rfm_frequency, rfm_engagement, rfm_segment, "
      "last_interaction_at, created_at, updated_at FROM contacts WHERE id = ?",
      {id}, [&](const Row& r) {
        c.ID = r.Int(0);
        c.Phone = r.Text(1);
        c.JID = r.Text(2);
        c.Name = r.Text(3);
        c.Email = r.Text(4);
        c.Company = r.Text(5);
        c.Notes = r.Text(6);
        c.City = r.Text(7);
        c.State = r.Text(8);
        c.Country = r.Text(9);
        c.Source = r.Text(10);
        c.IsValidPhone = r.Int(11) != 0;
        c.OptInWhatsApp = r.Int(12) != 0;
        c.OptInEmail = r.Int(13) != 0;
        c.OptInSMS = r.Int(14) != 0;
        c.RFMRecency = r.Int(15);
        c.RFMFrequency = r.Int(16);
        c.RFMEngagement = r.Int(17);
        c.RFMSegment = r.Text(18);
        c.LastInteractionAt = r.Text(19);
        c.CreatedAt = r.Text(20);
        c.UpdatedAt = r.Text(21);
      });
  // Only a failure of the row query is reported. Tags are read afterwards, and a failed tag lookup
  // still returns the contact.
  if (!st) return base::Wrap("get contact", std::move(st).error());
  c.Tags = ContactTags(*s->db, c.ID);
  return c;
}

base::Result<ManagedContact> Service::UpdateContact(int64_t id, const std::string& phone, const std::string& name,
                                                    const std::string& email, const std::string& company,
                                                    const std::string& notes, const std::string& city,
                                                    const std::string& state, const std::string& country) {
  // An empty phone would hide the contact from sending and block the next such update.
  std::string digits = NormalizePhone(phone);
  if (digits.empty()) return base::Error(std::string(kPhoneRequired));
  {
    // The session is scoped to this block so that its lock is gone before GetContact opens
    // another.
    auto s = Open();
    if (!s) return s.error();
    // A phone that now matches another contact's phone fails on the UNIQUE column and comes back
    // wrapped as "update contact".
    auto r = s->db->Exec(
        "UPDATE contacts SET phone = ?, jid = ?, name = ?, email = ?, company = ?, notes = ?, city = ?, state = ?, "
        "country = ?, updated_at = ? WHERE id = ?",
        {digits, JIDForPhone(digits), name, email, company, notes, city, state, country, NowText(), id});
    if (!r) return base::Wrap("update contact", std::move(r).error());
  }
  return GetContact(id);
}

base::Status Service::DeleteContact(int64_t id) {
  auto s = Open();
  if (!s) return s.error();
  // In the schema, tag links, list memberships and interactions reference the contact with ON
  // DELETE CASCADE.
  auto r = s->db->Exec("DELETE FROM contacts WHERE id = ?", {id});
  if (!r) return std::move(r).error();
  return base::Ok();
}

namespace {

// ReadListRow reads these fifteen columns by position, so the list and that function must change
// together.
constexpr const char* kListColumns =
    "c.id, c.phone, c.jid, c.name, c.email, c.company, c.city, c.state, c.country, c.source, c.is_valid_phone, "
    "c.opt_in_whatsapp, c.rfm_segment, c.created_at, c.updated_at";

// For example, 0 or 201 becomes 50, while 1 and 200 are kept.
int ClampLimit(int limit) { return limit >= 1 && limit <= 200 ? limit : 50; }

}  // namespace

base::Result<PaginatedContacts> Service::GetContacts(const std::string& search, const std::vector<int64_t>& tagIDs,
                                                     const std::string& segment, const std::string& source,
                                                     const std::string& city, const std::string& state, int page,
                                                     int limit) {
  auto s = Open();
  if (!s) return s.error();
  // Raising page to at least 1 keeps the offset below from going negative.
  page = std::max(1, page);
  limit = ClampLimit(limit);
  // The SQL is built from fixed fragments only; every value is bound.
  std::string where = "1=1";
  // Placeholders and args must stay in the same order: the search patterns, then segment, source,
  // city, state, the tag ids, and finally limit and offset.
  Params args;
  if (!search.empty()) {
    where += " AND (c.phone LIKE ? OR c.name LIKE ? OR c.email LIKE ? OR c.company LIKE ?)";
    std::string pattern = "%" + search + "%";
    // One pattern per LIKE column; for example, search "ana" binds "%ana%" four times.
    for (int i = 0; i < 4; ++i) args.emplace_back(pattern);
  }
  // Adds one equality condition and its value, or nothing for an empty filter, so an empty string
  // means any value.
  auto equal = [&](const std::string& v, const char* cond) {
    if (v.empty()) return;
    where += " AND ";
    where += cond;
    args.emplace_back(v);
  };
  equal(segment, "c.rfm_segment = ?");
  equal(source, "c.source = ?");
  equal(city, "c.city = ?");
  equal(state, "c.state = ?");
  std::string join;
  if (!tagIDs.empty()) {
    // A contact matches when it carries any of the tags, and the join yields one row per matching
    // tag. For example, tags {3, 7} add "ct.tag_id IN (?,?)" and bind 3 and 7.
    join = "JOIN contact_tags ct ON ct.contact_id = c.id";
    where += " AND ct.tag_id IN (";
    for (size_t i = 0; i < tagIDs.size(); ++i) {
      where += i ? ",?" : "?";
      args.emplace_back(tagIDs[i]);
    }
    where += ")";
  }

  PaginatedContacts out;
  out.Page = page;
  out.Limit = limit;
  // A failed count leaves the total at 0; the page itself still answers.
  (void)s->db->QueryRow(fmt::format("SELECT COUNT(DISTINCT c.id) FROM contacts c {} WHERE {}", join, where), args,
                        [&](const Row& r) { out.Total = r.Int(0); });

  // Only the tag join can repeat a contact.
  std::string sql = fmt::format("SELECT {}{} FROM contacts c {} WHERE {} ORDER BY c.updated_at DESC, c.id DESC "
                                "LIMIT ? OFFSET ?",
                                join.empty() ? "" : "DISTINCT ", kListColumns, join, where);
  // Appended only after the count query has run, because that query has no LIMIT or OFFSET
  // placeholders. For example, page 3 with limit 20 binds 20 and 40.
  args.emplace_back(limit);
  args.emplace_back(static_cast<int64_t>(page - 1) * limit);
  auto st = s->db->Query(sql, args, [&](const Row& r) { out.Contacts.push_back(ReadListRow(r)); });
  if (!st) return base::Wrap("get contacts", std::move(st).error());
  LoadTags(*s->db, out.Contacts);
  // With page 3, limit 20 and a total of 61, 60 < 61 gives true; with a total of 60 it gives
  // false. A failed count leaves the total at 0, which also gives false.
  out.HasMore = static_cast<int64_t>(page) * limit < out.Total;
  return out;
}

int Service::GetContactCount() {
  auto s = Open();
  // A missing database and a failed query both give 0, because n starts at 0 and the query's
  // status is dropped.
  if (!s) return 0;
  int64_t n = 0;
  (void)s->db->QueryRow("SELECT COUNT(*) FROM contacts", {}, [&](const Row& r) { n = r.Int(0); });
  return static_cast<int>(n);
}

base::Result<Tag> Service::CreateTag(const std::string& name, const std::string& color) {
  auto s = Open();
  if (!s) return s.error();
  // An empty color takes the schema's default value. A repeated name fails on the UNIQUE column
  // and comes back wrapped as "create tag".
  Tag t{0, name, color.empty() ? "#128C7E" : color, 0, ""};
  auto id = s->db->Insert("INSERT INTO tags (name, color, created_at) VALUES (?, ?, ?)", {t.Name, t.Color, NowText()});
  if (!id) return base::Wrap("create tag", std::move(id).error());
  // ContactCount and CreatedAt stay empty in the returned tag, so its JSON carries only id, name
  // and color.
  t.ID = *id;
  return t;
}

base::Result<std::vector<Tag>> Service::GetTags() {
  auto s = Open();
  if (!s) return s.error();
  std::vector<Tag> tags;
  // The LEFT JOIN keeps tags that have no contacts. COUNT over ct.contact_id skips the NULLs such
  // a tag produces, so it counts 0.
  auto st = s->db->Query(
      "SELECT t.id, t.name, t.color, COUNT(ct.contact_id) FROM tags t LEFT JOIN contact_tags ct ON ct.tag_id = t.id "
      "GROUP BY t.id ORDER BY t.name, t.id",
      {}, [&](const Row& r) { tags.push_back(Tag{r.Int(0), r.Text(1), r.Text(2), r.Int(3), ""}); });
  if (!st) return std::move(st).error();
  return tags;
}

namespace {

// Keeps only the error from Exec and drops its success value.
base::Status ExecOnly(base::sqlite::Db& db, std::string_view sql, const Params& args) {
  auto r = db.Exec(sql, args);
  if (!r) return std::move(r).error();
  return base::Ok();
}

}  // namespace

base::Status Service::DeleteTag(int64_t id) {
  auto s = Open();
  if (!s) return s.error();
  return ExecOnly(*s->db, "DELETE FROM tags WHERE id = ?", {id});
}

base::Status Service::TagContact(int64_t contactID, int64_t tagID) {
  auto s = Open();
  if (!s) return s.error();
  // The (contact_id, tag_id) primary key turns a repeated link into a no-op through OR IGNORE, so
  // tagging a contact twice still succeeds.
  return ExecOnly(*s->db, "INSERT OR IGNORE INTO contact_tags (contact_id, tag_id) VALUES (?, ?)", {contactID, tagID});
}

base::Status Service::UntagContact(int64_t contactID, int64_t tagID) {
  auto s = Open();
  if (!s) return s.error();
  return ExecOnly(*s->db, "DELETE FROM contact_tags WHERE contact_id = ? AND tag_id = ?", {contactID, tagID});
}

base::Result<ContactList> Service::CreateList(const std::string& name, const std::string& description,
                                              const std::string& type, const std::string& filtersJSON) {
  auto s = Open();
  if (!s) return s.error();
  ContactList l;
  l.Name = name;
  l.Description = description;
  // Falls back to "static", which is also the schema's default.
  l.Type = type.empty() ? "static" : type;
  l.FiltersJSON = filtersJSON;
  l.CreatedAt = l.UpdatedAt = NowText();
  auto id = s->db->Insert(
      "INSERT INTO lists (name, description, type, filters_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
      {l.Name, l.Description, l.Type, l.FiltersJSON, l.CreatedAt, l.UpdatedAt});
  if (!id) return base::Wrap("create list", std::move(id).error());
  l.ID = *id;
  return l;
}

base::Result<std::vector<ContactList>> Service::GetLists() {
  auto s = Open();
  if (!s) return s.error();
  std::vector<ContactList> lists;
  // As in GetTags, the LEFT JOIN keeps empty lists, and they get a ContactCount of 0.
  auto st = s->db->Query(
      "SELECT l.id, l.name, l.description, l.type, l.filters_json, l.created_at, l.updated_at, "
      "COUNT(lc.contact_id) FROM lists l LEFT JOIN list_contacts lc ON lc.list_id = l.id "
      "GROUP BY l.id ORDER BY l.name, l.id",
      {}, [&](const Row& r) {
        ContactList l;
        l.ID = r.Int(0);
        l.Name = r.Text(1);
        l.Description = r.Text(2);
        l.Type = r.Text(3);
        l.FiltersJSON = r.Text(4);
        l.CreatedAt = r.Text(5);
        l.UpdatedAt = r.Text(6);
        l.ContactCount = r.Int(7);
        lists.push_back(std::move(l));
      });
  if (!st) return std::move(st).error();
  return lists;
}

base::Status Service::DeleteList(int64_t id) {
  auto s = Open();
  if (!s) return s.error();
  return ExecOnly(*s->db, "DELETE FROM lists WHERE id = ?", {id});
}

base::Status Service::AddContactToList(int64_t listID, int64_t contactID) {
  auto s = Open();
  if (!s) return s.error();
  return ExecOnly(*s->db, "INSERT OR IGNORE INTO list_contacts (list_id, contact_id) VALUES (?, ?)",
                  {listID, contactID});
}

base::Status Service::RemoveContactFromList(int64_t listID, int64_t contactID) {
  auto s = Open();
  if (!s) return s.error();
  return ExecOnly(*s->db, "DELETE FROM list_contacts WHERE list_id = ? AND contact_id = ?", {listID, contactID});
}

base::Result<PaginatedContacts> Service::GetListContacts(int64_t listID, int page, int limit) {
  auto s = Open();
  if (!s) return s.error();
  PaginatedContacts out;
  (void)s->db->QueryRow("SELECT COUNT(*) FROM list_contacts WHERE list_id = ?", {listID},
                        [&](const Row& r) { out.Total = r.Int(0); });
  // The total is counted before page and limit are checked, and a failed count leaves it at 0.
  limit = ClampLimit(limit);
  // Same rule as in GetContacts: a page of 0 or below reads as 1.
  if (page <= 0) page = 1;
  out.Page = page;
  out.Limit = limit;
  // The id breaks ties between equal names, so pages neither repeat nor skip a contact.
  auto st = s->db->Query(
      fmt::format("SELECT {} FROM contacts c JOIN list_contacts lc ON lc.contact_id = c.id WHERE lc.list_id = ? "
                  "ORDER BY c.name, c.id LIMIT ? OFFSET ?",
                  kListColumns),
      {listID, limit, static_cast<int64_t>(page - 1) * limit},
      [&](const Row& r) { out.Contacts.push_back(ReadListRow(r)); });
  if (!st) return std::move(st).error();
  LoadTags(*s->db, out.Contacts);
  out.HasMore = static_cast<int64_t>(page) * limit < out.Total;
  return out;
}

base::Status Service::AddInteraction(int64_t contactID, const std::string& channel, const std::string& direction,
                                     const std::string& type, const std::string& contentPreview) {
  auto s = Open();
  if (!s) return s.error();
  // One timestamp serves the interaction row and both contact stamps, so last_interaction_at
  // equals the interaction's created_at.
  std::string now = NowText();
  auto r = s->db->Exec(
      "INSERT INTO interactions (contact_id, channel, direction, type, content_preview, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {contactID, channel, direction, type, contentPreview, now});
  if (!r) return std::move(r).error();
  // The interaction stands even if the contact's stamps cannot be moved.
  (void)s->db->Exec("UPDATE contacts SET last_interaction_at = ?, updated_at = ? WHERE id = ?", {now, now, contactID});
  return base::Ok();
}

base::Result<std::vector<Interaction>> Service::GetInteractions(int64_t contactID, int limit) {
  auto s = Open();
  if (!s) return s.error();
  // Only values of 0 or below are replaced; unlike ClampLimit, there is no upper cap.
  if (limit <= 0) limit = 50;
  std::vector<Interaction> out;
  // When created_at ties, the higher id comes first, so two interactions stamped in the same
  // second come back with the later insert first.
  auto st = s->db->Query(
      "SELECT id, contact_id, channel, direction, type, content_preview, created_at FROM interactions "
      "WHERE contact_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
      {contactID, limit}, [&](const Row& r) {
        Interaction i;
        i.ID = r.Int(0);
        i.ContactID = r.Int(1);
        i.Channel = r.Text(2);
        i.Direction = r.Text(3);
        i.Type = r.Text(4);
        i.ContentPreview = r.Text(5);
        i.CreatedAt = r.Text(6);
        out.push_back(std::move(i));
      });
  if (!st) return std::move(st).error();
  return out;
}

}  // namespace vyn::contacts
