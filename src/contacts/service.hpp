#pragma once
// The contact book of one instance: contacts, tags, lists, interactions, CSV import and export,
// all in the instance's contacts.db.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "contacts/types.hpp"

namespace vyn::contacts {

// Sends an event to the page (the instance wraps it in its envelope). May be called from any thread.
using EmitFn = std::function<void(const std::string& event, const base::Json& payload)>;

// The error of every call while no database is attached (before Start, after Stop).
inline constexpr std::string_view kNotOpen = "banco de contatos não está aberto";
inline constexpr std::string_view kPhoneRequired = "phone is required";
inline constexpr std::string_view kDuplicatePhone = "contato com este telefone já existe";

// Import progress: {"done": rows handled, "total": data rows}, sent after every chunk of an
// import longer than one chunk; the last one has done == total.
inline constexpr std::string_view kImportProgressEvent = "contacts:import-progress";
// Rows per import transaction: a crash loses at most one chunk, another call waits at most one
// chunk, and a stopping instance ends an import at the next chunk boundary.
inline constexpr int kImportChunkRows = 500;

class Service {
 public:
  // Created with the instance, without a database: calls fail with kNotOpen until Init.
  static std::shared_ptr<Service> New();

  // The event sender for import progress; empty drops events.
  void SetEmitter(EmitFn emit);
  // Attaches the database. The caller keeps it open until Detach has returned.
  void Init(base::sqlite::Db* db);
  // The instance context: an import in progress ends at its next chunk once it is cancelled.
  void OnStartup(const base::Context& ctx);
  // Detaches the database after the calls in flight have ended; later calls fail with kNotOpen.
  void Detach();

  // Any thread may call the operations below, several at once; the single connection serialises
  // their statements, and no result set is held open while another statement runs.

  base::Result<ManagedContact> CreateContact(const std::string& phone, const std::string& name,
                                             const std::string& email, const std::string& company,
                                             const std::string& notes, const std::string& city,
                                             const std::string& state, const std::string& country,
                                             const std::string& source, bool optInWhatsApp,
                                             const std::vector<int64_t>& tagIDs);
  base::Result<ManagedContact> GetContact(int64_t id);
  // Refuses a phone that does not normalise (kPhoneRequired) and leaves the row as it was; the JID
  // follows the new phone.
  base::Result<ManagedContact> UpdateContact(int64_t id, const std::string& phone, const std::string& name,
                                             const std::string& email, const std::string& company,
                                             const std::string& notes, const std::string& city,
                                             const std::string& state, const std::string& country);
  base::Status DeleteContact(int64_t id);
  // Newest first (updated_at, then id, both descending). page < 1 reads as 1; limit outside 1..200
  // as 50. A contact carrying several of the tags is listed and counted once.
  base::Result<PaginatedContacts> GetContacts(const std::string& search, const std::vector<int64_t>& tagIDs,
                                              const std::string& segment, const std::string& source,
                                              const std::string& city, const std::string& state, int page,
                                              int limit);
  // 0 on failure.
  int GetContactCount();

  base::Result<Tag> CreateTag(const std::string& name, const std::string& color);
  base::Result<std::vector<Tag>> GetTags();
  base::Status DeleteTag(int64_t id);
  base::Status TagContact(int64_t contactID, int64_t tagID);
  base::Status UntagContact(int64_t contactID, int64_t tagID);

  base::Result<ContactList> CreateList(const std::string& name, const std::string& description,
                                       const std::string& type, const std::string& filtersJSON);
  base::Result<std::vector<ContactList>> GetLists();
  base::Status DeleteList(int64_t id);
  base::Status AddContactToList(int64_t listID, int64_t contactID);
  base::Status RemoveContactFromList(int64_t listID, int64_t contactID);
  // By name, then id.
  base::Result<PaginatedContacts> GetListContacts(int64_t listID, int page, int limit);

  base::Status AddInteraction(int64_t contactID, const std::string& channel, const std::string& direction,
                              const std::string& type, const std::string& contentPreview);
  // Newest first; limit <= 0 reads as 50.
  base::Result<std::vector<Interaction>> GetInteractions(int64_t contactID, int limit);

  // Imports RFC 4180 text (csv_import.cpp). Per-row problems are counted, never fatal; each row is
  // atomic with its tag links. Fails for a text without data rows or phone column, and when the
  // instance stops during the import (the chunks already committed stay).
  base::Result<ImportResult> ImportCSV(const std::string& text, const std::vector<int64_t>& tagIDs);
  // Every contact by name, as RFC 4180 text with the header "phone,name,email,company,city,state,country".
  base::Result<std::string> ExportCSV();

 private:
  Service() = default;

  // One call's hold on the database: the shared lock keeps Detach waiting until the call ends.
  struct Session {
    std::shared_lock<std::shared_mutex> lock;
    base::sqlite::Db* db;
    base::Context ctx;
  };
  base::Result<Session> Open();
  void Emit(std::string_view event, const base::Json& payload);

  std::shared_mutex mu_;  // shared by calls, exclusive for Init, OnStartup and Detach
  base::sqlite::Db* db_ = nullptr;  // guarded by mu_
  base::Context ctx_;               // guarded by mu_

  std::mutex emit_mu_;
  EmitFn emit_;  // guarded by emit_mu_
};

}  // namespace vyn::contacts
