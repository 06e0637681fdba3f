/*
 * Declares the records the contact service returns, together with the JSON mapping for each. Every
 * struct is plain data that the service fills from SQL rows. Its JsonFields function gives the
 * JSON key for each member in output order, marked kOmitEmpty where an empty value is left out, or
 * kNullEmpty where it is written as null. types.cpp routes to_json and from_json through these
 * lists, so a member without a Field entry never appears in JSON.
 */
#pragma once
// The contact book's records as the page sees them, with their JSON forms.
#include <cstdint>
#include <string>
#include <vector>

#include "base/fields.hpp"
#include "base/json.hpp"

namespace vyn::contacts {

// A tag as listed or attached. In service.cpp, ContactCount is filled only by GetTags and
// CreatedAt by none of the reads, so both are usually left out of the JSON.
struct Tag {
  int64_t ID = 0;
  std::string Name;
  std::string Color;
  int64_t ContactCount = 0;
  std::string CreatedAt;

  // The defaulted comparison covers all five members, including ContactCount and CreatedAt.
  bool operator==(const Tag&) const = default;
};

// Comes in two shapes. GetContact fills every column it selects plus the tags, while list pages
// fill the fifteen list columns plus the tags and leave Notes and the RFM counters at their
// defaults.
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
  // These default to false, while the schema sets is_valid_phone and opt_in_whatsapp to 1 by
  // default, so a value-initialised record does not match a fresh row.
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
  // Filled by a separate query after the contact row has been read, and included in operator==
  // below.
  std::vector<Tag> Tags;

  bool operator==(const ManagedContact&) const = default;
};

// service.cpp stores and returns FiltersJSON as text without parsing it. ContactCount comes from
// the join in GetLists and stays 0 in the list CreateList returns.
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

// Page and Limit echo the values after clamping, not the values requested.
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

// The JSON keys, in order, and which are left out when empty; the page's types are printed from these.
constexpr auto JsonFields(base::RecordOf<Tag>) {
  using R = Tag;
  using base::kOmitEmpty;
  // contact_count and created_at are marked kOmitEmpty, so a tag from ContactTags serialises with
  // id, name and color only.
  return base::Fields("Tag", base::Field("id", &R::ID), base::Field("name", &R::Name), base::Field("color", &R::Color),
                      base::Field("contact_count", &R::ContactCount, kOmitEmpty),
                      base::Field("created_at", &R::CreatedAt, kOmitEmpty));
}

constexpr auto JsonFields(base::RecordOf<ManagedContact>) {
  using R = ManagedContact;
  using base::kOmitEmpty;
  // is_valid_email is the only boolean marked kOmitEmpty; the other flags carry no mark. tags is
  // left out for a contact that has none.
  return base::Fields(
      "ManagedContact", base::Field("id", &R::ID), base::Field("phone", &R::Phone),
      base::Field("jid", &R::JID, kOmitEmpty), base::Field("name", &R::Name),
      base::Field("email", &R::Email, kOmitEmpty), base::Field("company", &R::Company, kOmitEmpty),
      base::Field("notes", &R::Notes, kOmitEmpty), base::Field("city", &R::City, kOmitEmpty),
      base::Field("state", &R::State, kOmitEmpty), base::Field("country", &R::Country),
      base::Field("source", &R::Source), base::Field("is_valid_phone", &R::IsValidPhone),
      base::Field("is_valid_email", &R::IsValidEmail, kOmitEmpty), base::Field("opt_in_whatsapp", &R::OptInWhatsApp),
      base::Field("opt_in_email", &R::OptInEmail), base::Field("opt_in_sms", &R::OptInSMS),
      base::Field("opt_in_date", &R::OptInDate, kOmitEmpty), base::Field("opt_out_date", &R::OptOutDate, kOmitEmpty),
      base::Field("rfm_recency", &R::RFMRecency, kOmitEmpty),
      base::Field("rfm_frequency", &R::RFMFrequency, kOmitEmpty),
      base::Field("rfm_engagement", &R::RFMEngagement, kOmitEmpty),
      base::Field("rfm_segment", &R::RFMSegment, kOmitEmpty),
      base::Field("last_interaction_at", &R::LastInteractionAt, kOmitEmpty),
      base::Field("created_at", &R::CreatedAt), base::Field("updated_at", &R::UpdatedAt),
      base::Field("tags", &R::Tags, kOmitEmpty));
}

constexpr auto JsonFields(base::RecordOf<ContactList>) {
  using R = ContactList;
  using base::kOmitEmpty;
  return base::Fields("ContactList", base::Field("id", &R::ID), base::Field("name", &R::Name),
                      base::Field("description", &R::Description, kOmitEmpty), base::Field("type", &R::Type),
                      base::Field("filters_json", &R::FiltersJSON, kOmitEmpty),
                      base::Field("contact_count", &R::ContactCount, kOmitEmpty),
                      base::Field("created_at", &R::CreatedAt), base::Field("updated_at", &R::UpdatedAt));
}

constexpr auto JsonFields(base::RecordOf<Interaction>) {
  using R = Interaction;
  using base::kOmitEmpty;
  return base::Fields("Interaction", base::Field("id", &R::ID), base::Field("contact_id", &R::ContactID),
                      base::Field("channel", &R::Channel), base::Field("direction", &R::Direction),
                      base::Field("type", &R::Type), base::Field("content_preview", &R::ContentPreview, kOmitEmpty),
                      base::Field("metadata_json", &R::MetadataJSON, kOmitEmpty),
                      base::Field("created_at", &R::CreatedAt));
}

// No member here carries kOmitEmpty, so the page fields are not marked for omission even at 0,
// false or an empty list.
constexpr auto JsonFields(base::RecordOf<PaginatedContacts>) {
  using R = PaginatedContacts;
  return base::Fields("PaginatedContacts", base::Field("contacts", &R::Contacts), base::Field("total", &R::Total),
                      base::Field("page", &R::Page), base::Field("limit", &R::Limit),
                      base::Field("has_more", &R::HasMore));
}

constexpr auto JsonFields(base::RecordOf<ImportError>) {
  using R = ImportError;
  return base::Fields("ImportError", base::Field("row", &R::Row), base::Field("phone", &R::Phone),
                      base::Field("reason", &R::Reason));
}

constexpr auto JsonFields(base::RecordOf<ImportResult>) {
  using R = ImportResult;
  // error_details uses kNullEmpty instead of kOmitEmpty, so an empty list is written as null
  // rather than left out.
  return base::Fields("ImportResult", base::Field("total_rows", &R::TotalRows), base::Field("imported", &R::Imported),
                      base::Field("duplicates", &R::Duplicates), base::Field("errors", &R::Errors),
                      base::Field("error_details", &R::ErrorDetails, base::kNullEmpty));
}

void to_json(base::Json& j, const Tag& t);
void from_json(const base::Json& j, Tag& t);
void to_json(base::Json& j, const ManagedContact& c);
void from_json(const base::Json& j, ManagedContact& c);
void to_json(base::Json& j, const ContactList& l);
void from_json(const base::Json& j, ContactList& l);
void to_json(base::Json& j, const Interaction& i);
void from_json(const base::Json& j, Interaction& i);
void to_json(base::Json& j, const PaginatedContacts& p);
void from_json(const base::Json& j, PaginatedContacts& p);
void to_json(base::Json& j, const ImportError& e);
void from_json(const base::Json& j, ImportError& e);
void to_json(base::Json& j, const ImportResult& r);
void from_json(const base::Json& j, ImportResult& r);

// The same JSON as a value, for callers that build a result.
template <base::FieldRecord R>
base::Json ToJson(const R& r) {
  // Converts through the to_json overloads above for the record type R.
  return r;
}

}  // namespace vyn::contacts
