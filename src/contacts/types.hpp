#pragma once
// The contact book's records as the page sees them, with their JSON forms.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vyn::contacts {

struct Tag {
  int64_t ID = 0;
  std::string Name;
  std::string Color;
  int64_t ContactCount = 0;
  std::string CreatedAt;

  bool operator==(const Tag&) const = default;
};

struct ManagedContact {
  int64_t ID = 0;
  std::string Phone;
  std::string JID;
  std::string Name;
  std::string Email;
  std::string Company;
  std::string Notes;
  std::string City;
  std::string State;
  std::string Country;
  std::string Source;
  bool IsValidPhone = false;
  bool IsValidEmail = false;
  bool OptInWhatsApp = false;
  bool OptInEmail = false;
  bool OptInSMS = false;
  std::string OptInDate;
  std::string OptOutDate;
  int64_t RFMRecency = 0;
  int64_t RFMFrequency = 0;
  int64_t RFMEngagement = 0;
  std::string RFMSegment;
  std::string LastInteractionAt;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::vector<Tag> Tags;

  bool operator==(const ManagedContact&) const = default;
};

struct ContactList {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::string Type;
  std::string FiltersJSON;
  int64_t ContactCount = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct Interaction {
  int64_t ID = 0;
  int64_t ContactID = 0;
  std::string Channel;
  std::string Direction;
  std::string Type;
  std::string ContentPreview;
  std::string MetadataJSON;
  std::string CreatedAt;
};

struct PaginatedContacts {
  std::vector<ManagedContact> Contacts;
  int64_t Total = 0;
  int Page = 0;
  int Limit = 0;
  bool HasMore = false;
};

// One refused row of an import: its line number in the file (the header is line 1).
struct ImportError {
  int Row = 0;
  std::string Phone;
  std::string Reason;

  bool operator==(const ImportError&) const = default;
};

struct ImportResult {
  int TotalRows = 0;
  int Imported = 0;
  int Duplicates = 0;
  int Errors = 0;
  std::vector<ImportError> ErrorDetails;  // "error_details" is null when empty

  bool operator==(const ImportResult&) const = default;
};

base::Json ToJson(const Tag& t);
base::Json ToJson(const ManagedContact& c);
base::Json ToJson(const ContactList& l);
base::Json ToJson(const Interaction& i);
base::Json ToJson(const PaginatedContacts& p);
base::Json ToJson(const ImportError& e);
base::Json ToJson(const ImportResult& r);

}  // namespace vyn::contacts
