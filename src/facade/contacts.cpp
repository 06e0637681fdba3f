// "contacts.Service": the active instance's contact book as the page sees it.
#include <cstdint>
#include <string>
#include <vector>

#include "contacts/service.hpp"
#include "facade/facade.hpp"

namespace vyn::facade {

namespace {

using instance::Instance;
using std::string;
using IDs = std::vector<int64_t>;

// The call keeps the service it started with.
std::shared_ptr<contacts::Service> C(Instance& in) { return in.Contacts(); }

}  // namespace

// Registers "contacts.Service" with one entry per contacts-service method of the same name. Each
// lambda takes the Instance from OnActive, then the page's arguments in the service method's
// order, and forwards them without checking or changing them.
void BindContacts(Registry& r, instance::Manager& m) {
  r.Bind("contacts.Service",
         {
             {"CreateContact",
              OnActive(m, [](Instance& in, const string& phone, const string& name, const string& email,
                             const string& company, const string& notes, const string& city, const string& state,
                             const string& country, const string& source, bool optIn, const IDs& tags) {
                // Ten strings and flags, then the tag IDs, forwarded in CreateContact's order;
                // optIn is the only bool.
                return C(in)->CreateContact(phone, name, email, company, notes, city, state, country, source, optIn,
                                            tags);
              })},
             {"GetContact", OnActive(m, [](Instance& in, int64_t id) { return C(in)->GetContact(id); })},
             {"UpdateContact",
              OnActive(m, [](Instance& in, int64_t id, const string& phone, const string& name, const string& email,
                             const string& company, const string& notes, const string& city, const string& state,
                             const string& country) {
                // Unlike CreateContact, this takes no source, optIn or tags.
                return C(in)->UpdateContact(id, phone, name, email, company, notes, city, state, country);
              })},
             {"DeleteContact", OnActive(m, [](Instance& in, int64_t id) { return C(in)->DeleteContact(id); })},
             {"GetContacts",
              OnActive(m, [](Instance& in, const string& search, const IDs& tags, const string& segment,
                             const string& source, const string& city, const string& state, int page, int limit) {
                // The filters and paging pass straight through; page and limit are not
                // range-checked here.
                return C(in)->GetContacts(search, tags, segment, source, city, state, page, limit);
              })},
             {"GetContactCount", OnActive(m, [](Instance& in) { return C(in)->GetContactCount(); })},
             {"CreateTag", OnActive(m, [](Instance& in, const string& name, const string& color) {
                // Name and colour go through as given.
                return C(in)->CreateTag(name, color);
              })},
             {"GetTags", OnActive(m, [](Instance& in) { return C(in)->GetTags(); })},
             {"DeleteTag", OnActive(m, [](Instance& in, int64_t id) { return C(in)->DeleteTag(id); })},
             {"TagContact", OnActive(m, [](Instance& in, int64_t contactID, int64_t tagID) {
                // Contact ID comes first, then tag ID, matching UntagContact.
                return C(in)->TagContact(contactID, tagID);
              })},
             {"UntagContact", OnActive(m, [](Instance& in, int64_t contactID, int64_t tagID) {
                return C(in)->UntagContact(contactID, tagID);
              })},
             {"CreateList",
              OnActive(m, [](Instance& in, const string& name, const string& description, const string& type,
                             const string& filters) { return C(in)->CreateList(name, description, type, filters); })},
             {"GetLists", OnActive(m, [](Instance& in) { return C(in)->GetLists(); })},
             {"DeleteList", OnActive(m, [](Instance& in, int64_t id) { return C(in)->DeleteList(id); })},
             {"AddContactToList", OnActive(m, [](Instance& in, int64_t listID, int64_t contactID) {
                // List ID comes first here, unlike TagContact's contact-first order.
                return C(in)->AddContactToList(listID, contactID);
              })},
             {"RemoveContactFromList", OnActive(m, [](Instance& in, int64_t listID, int64_t contactID) {
                return C(in)->RemoveContactFromList(listID, contactID);
              })},
             {"GetListContacts", OnActive(m, [](Instance& in, int64_t listID, int page, int limit) {
                // The list ID, then the same paging pair as GetContacts.
                return C(in)->GetListContacts(listID, page, limit);
              })},
             {"AddInteraction",
              OnActive(m, [](Instance& in, int64_t contactID, const string& channel, const string& direction,
                             const string& type, const string& preview) {
                // The contact ID, then four strings in AddInteraction's order.
                return C(in)->AddInteraction(contactID, channel, direction, type, preview);
              })},
             {"GetInteractions", OnActive(m, [](Instance& in, int64_t contactID, int limit) {
                // Only a limit, no page, unlike the list queries.
                return C(in)->GetInteractions(contactID, limit);
              })},
             {"ImportCSV", OnActive(m, [](Instance& in, const string& text, const IDs& tags) {
                // The CSV text and the tag IDs are passed unchanged; what ImportCSV does with them
                // is the service's concern.
                return C(in)->ImportCSV(text, tags);
              })},
             {"ExportCSV", OnActive(m, [](Instance& in) { return C(in)->ExportCSV(); })},
         });
}

}  // namespace vyn::facade
