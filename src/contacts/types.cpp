#include "contacts/types.hpp"

namespace vyn::contacts {

base::Json ToJson(const Tag& t) {
  base::Json j = base::Json::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["color"] = t.Color;
  base::PutIfNotZero(j, "contact_count", t.ContactCount);
  base::PutIfNotEmpty(j, "created_at", t.CreatedAt);
  return j;
}

base::Json ToJson(const ManagedContact& c) {
  base::Json j = base::Json::object();
  j["id"] = c.ID;
  j["phone"] = c.Phone;
  base::PutIfNotEmpty(j, "jid", c.JID);
  j["name"] = c.Name;
  base::PutIfNotEmpty(j, "email", c.Email);
  base::PutIfNotEmpty(j, "company", c.Company);
  base::PutIfNotEmpty(j, "notes", c.Notes);
  base::PutIfNotEmpty(j, "city", c.City);
  base::PutIfNotEmpty(j, "state", c.State);
  j["country"] = c.Country;
  j["source"] = c.Source;
  j["is_valid_phone"] = c.IsValidPhone;
  base::PutIfTrue(j, "is_valid_email", c.IsValidEmail);
  j["opt_in_whatsapp"] = c.OptInWhatsApp;
  j["opt_in_email"] = c.OptInEmail;
  j["opt_in_sms"] = c.OptInSMS;
  base::PutIfNotEmpty(j, "opt_in_date", c.OptInDate);
  base::PutIfNotEmpty(j, "opt_out_date", c.OptOutDate);
  base::PutIfNotZero(j, "rfm_recency", c.RFMRecency);
  base::PutIfNotZero(j, "rfm_frequency", c.RFMFrequency);
  base::PutIfNotZero(j, "rfm_engagement", c.RFMEngagement);
  base::PutIfNotEmpty(j, "rfm_segment", c.RFMSegment);
  base::PutIfNotEmpty(j, "last_interaction_at", c.LastInteractionAt);
  j["created_at"] = c.CreatedAt;
  j["updated_at"] = c.UpdatedAt;
  if (!c.Tags.empty()) {
    base::Json tags = base::Json::array();
    for (const auto& t : c.Tags) tags.push_back(ToJson(t));
    j["tags"] = std::move(tags);
  }
  return j;
}

base::Json ToJson(const ContactList& l) {
  base::Json j = base::Json::object();
  j["id"] = l.ID;
  j["name"] = l.Name;
  base::PutIfNotEmpty(j, "description", l.Description);
  j["type"] = l.Type;
  base::PutIfNotEmpty(j, "filters_json", l.FiltersJSON);
  base::PutIfNotZero(j, "contact_count", l.ContactCount);
  j["created_at"] = l.CreatedAt;
  j["updated_at"] = l.UpdatedAt;
  return j;
}

base::Json ToJson(const Interaction& i) {
  base::Json j = base::Json::object();
  j["id"] = i.ID;
  j["contact_id"] = i.ContactID;
  j["channel"] = i.Channel;
  j["direction"] = i.Direction;
  j["type"] = i.Type;
  base::PutIfNotEmpty(j, "content_preview", i.ContentPreview);
  base::PutIfNotEmpty(j, "metadata_json", i.MetadataJSON);
  j["created_at"] = i.CreatedAt;
  return j;
}

base::Json ToJson(const PaginatedContacts& p) {
  base::Json j = base::Json::object();
  base::Json list = base::Json::array();
  for (const auto& c : p.Contacts) list.push_back(ToJson(c));
  j["contacts"] = std::move(list);
  j["total"] = p.Total;
  j["page"] = p.Page;
  j["limit"] = p.Limit;
  j["has_more"] = p.HasMore;
  return j;
}

base::Json ToJson(const ImportError& e) {
  base::Json j = base::Json::object();
  j["row"] = e.Row;
  j["phone"] = e.Phone;
  j["reason"] = e.Reason;
  return j;
}

base::Json ToJson(const ImportResult& r) {
  base::Json j = base::Json::object();
  j["total_rows"] = r.TotalRows;
  j["imported"] = r.Imported;
  j["duplicates"] = r.Duplicates;
  j["errors"] = r.Errors;
  if (r.ErrorDetails.empty()) {
    j["error_details"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const auto& e : r.ErrorDetails) list.push_back(ToJson(e));
    j["error_details"] = std::move(list);
  }
  return j;
}

}  // namespace vyn::contacts
