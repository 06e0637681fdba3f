/*
 * Checks the contacts Service's create, update, paging, filtering, ordering, tag, list,
 * interaction and delete calls on the Book fixture, which gives each test a fresh database.
 * Contacts are made with the fixture's Add and AddTag helpers. Some tests write updated_at
 * directly into the database to make stamps older or equal. The last test checks that calls on a
 * service without a database return the closed-database message, both before Init and after
 * Detach.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/timefmt.hpp"
#include "book_fixture.hpp"

namespace vyn::contacts {
namespace {

using testing::Book;
using testing::Err;

// Keeps page order, so callers can compare orderings and not just sets.
std::vector<int64_t> Ids(const PaginatedContacts& p) {
  std::vector<int64_t> ids;
  for (const auto& c : p.Contacts) ids.push_back(c.ID);
  return ids;
}

TEST_F(Book, CreateContactNormalisesAndRefuses) {
  auto c = Svc().CreateContact("(11) 98888-7777", "Ana", "ana@x.com", "", "", "", "", "", "", false, {});
  ASSERT_TRUE(c) << c.error().Message();
  // The phone is stored as digits only, the jid is built from it, and the country and source
  // default to BR and manual.
  EXPECT_EQ(c->Phone, "11988887777");
  EXPECT_EQ(c->JID, "11988887777@s.whatsapp.net");
  EXPECT_EQ(c->Country, "BR");
  EXPECT_EQ(c->Source, "manual");
  EXPECT_TRUE(c->IsValidPhone);
  EXPECT_FALSE(c->OptInWhatsApp);
  // Stamps are written in UTC with a Z suffix, and a new contact has equal created and updated
  // stamps.
  EXPECT_TRUE(c->CreatedAt.ends_with("Z")) << c->CreatedAt;
  EXPECT_EQ(c->CreatedAt, c->UpdatedAt);

  // Phones with 6 or 16 digits and an empty phone give the same message as a missing phone. A
  // differently spaced copy of an existing number normalises to it and is refused as a duplicate.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"123456", "phone is required"},
      {"1234567890123456", "phone is required"},
      {"", "phone is required"},
      {"11 98888 7777", "contato com este telefone já existe"},
  };
  for (const auto& [phone, want] : refused)
    EXPECT_EQ(Err(Svc().CreateContact(phone, "", "", "", "", "", "", "", "", true, {})), want) << phone;
  // None of the refused calls stored a row.
  EXPECT_EQ(Svc().GetContactCount(), 1);

  auto pt = Svc().CreateContact("351912345678", "Rui", "", "", "", "", "", "PT", "evento", true, {});
  ASSERT_TRUE(pt);
  EXPECT_EQ(pt->Country, "PT");
  EXPECT_EQ(pt->Source, "evento");
  // A missing id gives the wrapped no-rows error.
  EXPECT_EQ(Err(Svc().GetContact(999)), "get contact: sql: no rows in result set");
}

TEST_F(Book, CreateContactLinksItsTags) {
  int64_t vip = AddTag("vip");
  // The tag list holds vip twice and an id with no tag, yet only one link is made. The color below
  // is the one CreateTag gives when none is passed.
  int64_t id = Add("11988887777", "Ana", {vip, vip, 12345});  // a repeated and a missing tag are skipped
  auto c = Svc().GetContact(id);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Tags.size(), 1u);
  EXPECT_EQ(c->Tags[0].Name, "vip");
  EXPECT_EQ(c->Tags[0].Color, "#128C7E");
}

// An invalid phone used to be stored empty, keeping the old JID; now it is refused and the row
// stays as it was. A valid new phone moves the JID with it.
TEST_F(Book, UpdateContactRefusesAnInvalidPhone) {
  int64_t ana = Add("11988887777", "Ana");
  int64_t bia = Add("11977776666", "Bia");
  // Each invalid phone is refused with the same message, and the row keeps its phone, name and
  // jid.
  for (const char* bad : {"", "123", "1234567890123456"}) {
    EXPECT_EQ(Err(Svc().UpdateContact(ana, bad, "Ana B", "", "", "", "", "", "BR")), "phone is required") << bad;
  }
  auto still = Svc().GetContact(ana);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Phone, "11988887777");
  EXPECT_EQ(still->Name, "Ana");
  EXPECT_EQ(still->JID, "11988887777@s.whatsapp.net");

  // The new phone is normalised, the jid follows it and the source stays manual.
  auto moved = Svc().UpdateContact(ana, "+55 (11) 95555-4444", "Ana B", "a@b.c", "ACME", "nota", "SP", "SP", "BR");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->Phone, "5511955554444");
  EXPECT_EQ(moved->JID, "5511955554444@s.whatsapp.net");
  EXPECT_EQ(moved->Notes, "nota");
  EXPECT_EQ(moved->Source, "manual");

  // Taking another contact's phone surfaces the database's UNIQUE error, wrapped.
  EXPECT_EQ(Err(Svc().UpdateContact(bia, "5511955554444", "Bia", "", "", "", "", "", "BR")),
            "update contact: UNIQUE constraint failed: contacts.phone");
  EXPECT_EQ(Err(Svc().UpdateContact(999, "5511900001111", "X", "", "", "", "", "", "BR")),
            "get contact: sql: no rows in result set");
}

TEST_F(Book, PagesEndExactlyAtTheTotal) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Add("1190000000" + std::to_string(i)));
  std::vector<int64_t> seen;
  for (int page = 1; page <= 3; ++page) {
    auto p = Svc().GetContacts("", {}, "", "", "", "", page, 3);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Total, 6);
    EXPECT_EQ(p->Page, page);
    EXPECT_EQ(p->Limit, 3);
    // HasMore holds while page × limit < total: 1 × 3 < 6 on page 1, but 2 × 3 is not less than 6,
    // and page 3 is empty.
    EXPECT_EQ(p->HasMore, page == 1) << page;  // 2 × 3 == 6: no more after page 2
    auto got = Ids(*p);
    seen.insert(seen.end(), got.begin(), got.end());
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()), std::set<int64_t>(ids.begin(), ids.end()));

  // Page 0 becomes 1 and a limit of 500 falls back to 50.
  auto clamped = Svc().GetContacts("", {}, "", "", "", "", 0, 500);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->Page, 1);
  EXPECT_EQ(clamped->Limit, 50);
  EXPECT_EQ(clamped->Contacts.size(), 6u);
  EXPECT_FALSE(clamped->HasMore);
  // Limits -1, 0 and 201 fall back to 50, while 200 is kept, so the accepted range ends at 200. A
  // negative page does not fail either.
  for (int limit : {-1, 0, 201}) EXPECT_EQ(Svc().GetContacts("", {}, "", "", "", "", -3, limit)->Limit, 50);
  EXPECT_EQ(Svc().GetContacts("", {}, "", "", "", "", 1, 200)->Limit, 200);
}

TEST_F(Book, FiltersCountAContactOnce) {
  int64_t t1 = AddTag("quente"), t2 = AddTag("vip"), t3 = AddTag("frio");
  int64_t both = Add("11911110001", "Ana Lima", {t1, t2});
  int64_t one = Add("11911110002", "Bruno", {t1});
  Add("11911110003", "Carla", {t3});
  Add("11911110004", "axb");

  auto p = Svc().GetContacts("", {t1, t2}, "", "", "", "", 1, 50);
  ASSERT_TRUE(p) << p.error().Message();
  // Ana carries both filter tags, yet she is returned once and Total is 2.
  EXPECT_EQ(p->Total, 2);
  auto ids = Ids(*p);
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()), (std::set<int64_t>{both, one}));
  EXPECT_EQ(ids.size(), 2u);
  for (const auto& c : p->Contacts) EXPECT_EQ(c.Tags.size(), c.ID == both ? 2u : 1u);

  // One per page: still each contact once, and has_more follows the distinct count.
  auto first = Svc().GetContacts("", {t1, t2}, "", "", "", "", 1, 1);
  auto second = Svc().GetContacts("", {t1, t2}, "", "", "", "", 2, 1);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->HasMore);
  EXPECT_FALSE(second->HasMore);
  EXPECT_NE(Ids(*first), Ids(*second));

  struct Case {
    std::string search, source, city, state;
    int64_t total;
  };
  ASSERT_TRUE(Svc().UpdateContact(one, "11911110002", "Bruno", "b@loja.com", "Loja", "", "Recife", "PE", "BR"));
  // Search also matches email and company, and its "_" acts as a pattern character. "1111000"
  // matches all four phones, every contact has source manual, and city and state must both match.
  const std::vector<Case> cases = {
      {"Lima", "", "", "", 1},
      {"a_b", "", "", "", 1},  // "_" is a pattern character: matches "axb"
      {"loja", "", "", "", 1},  // email and company are searched
      {"1111000", "", "", "", 4},
      {"", "manual", "", "", 4},
      {"", "csv", "", "", 0},
      {"", "", "Recife", "PE", 1},
      {"", "", "Recife", "SP", 0},
  };
  for (const auto& c : cases) {
    auto r = Svc().GetContacts(c.search, {}, "", c.source, c.city, c.state, 1, 50);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Total, c.total) << c.search << "/" << c.source << "/" << c.city << "/" << c.state;
    EXPECT_EQ(static_cast<int64_t>(r->Contacts.size()), c.total);
  }
}

// Stamps used to be written in two forms ("…T…Z" and SQLite's "… …"), which sort wrongly against
// each other as text; and equal stamps had no tie-break, so pages could repeat or skip contacts.
TEST_F(Book, RecencyOrderIsNewestFirstAndStable) {
  int64_t older = Add("11922220001", "Older");
  int64_t newer = Add("11922220002", "Newer");
  // Both were touched a second before the interaction below lands on Older.
  std::string before = base::FormatRFC3339(base::Now() - std::chrono::seconds(1));
  // Both contacts are set a second back, so only the interaction below decides which one is newer.
  ASSERT_TRUE(book_.db->Exec("UPDATE contacts SET updated_at = ? WHERE id IN (?, ?)", {before, older, newer}));
  // The interaction sets Older's updated_at and LastInteractionAt to the same stamp, so Older now
  // sorts first.
  ASSERT_TRUE(Svc().AddInteraction(older, "whatsapp", "outbound", "message", "oi"));
  auto c = Svc().GetContact(older);
  ASSERT_TRUE(c);
  EXPECT_TRUE(base::ParseRFC3339(c->UpdatedAt) && c->UpdatedAt.ends_with("Z")) << c->UpdatedAt;
  EXPECT_EQ(c->LastInteractionAt, c->UpdatedAt);
  auto p = Svc().GetContacts("", {}, "", "", "", "", 1, 50);
  ASSERT_TRUE(p);
  EXPECT_EQ(Ids(*p), (std::vector<int64_t>{older, newer}));

  // Twenty contacts with one stamp (as an import writes them): id breaks the tie, pages of 7
  // walk them all once.
  std::string same = "2030-01-01T00:00:00Z";
  std::vector<int64_t> want;
  for (int i = 0; i < 20; ++i) want.push_back(Add("1193333" + std::to_string(1000 + i)));
  // Every contact from the first of the twenty onward gets the same stamp, so id alone decides
  // their order, newest id first, hence the reversal.
  ASSERT_TRUE(book_.db->Exec("UPDATE contacts SET updated_at = ? WHERE id >= ?", {same, want.front()}));
  std::reverse(want.begin(), want.end());
  std::vector<int64_t> walked;
  for (int page = 1; page <= 3; ++page) {
    // The search limits the listing to these twenty. Three pages of 7 cover them, with 6 on the
    // last.
    auto pg = Svc().GetContacts("1193333", {}, "", "", "", "", page, 7);
    ASSERT_TRUE(pg);
    auto ids = Ids(*pg);
    walked.insert(walked.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(walked, want);
}

TEST_F(Book, DeletingCascades) {
  int64_t vip = AddTag("vip"), old = AddTag("antigo");
  int64_t ana = Add("11944440001", "Ana", {vip, old});
  int64_t bia = Add("11944440002", "Bia", {vip});
  auto list = Svc().CreateList("Clientes", "", "", "");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Type, "static");
  ASSERT_TRUE(Svc().AddContactToList(list->ID, ana));
  ASSERT_TRUE(Svc().AddContactToList(list->ID, ana));  // again: ignored
  ASSERT_TRUE(Svc().AddContactToList(list->ID, bia));
  ASSERT_TRUE(Svc().AddInteraction(ana, "whatsapp", "inbound", "message", ""));

  auto tags = Svc().GetTags();
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 2u);
  // Tags come sorted by name, so antigo precedes vip, each with its count of linked contacts.
  EXPECT_EQ((*tags)[0].Name, "antigo");
  EXPECT_EQ((*tags)[0].ContactCount, 1);
  EXPECT_EQ((*tags)[1].ContactCount, 2);
  // Adding Ana twice did not add a second membership, so the list counts 2.
  EXPECT_EQ(Svc().GetLists()->at(0).ContactCount, 2);

  // Deleting a tag removes its links, not the contacts.
  ASSERT_TRUE(Svc().DeleteTag(old));
  EXPECT_EQ(Svc().GetContact(ana)->Tags.size(), 1u);
  EXPECT_EQ(book_.Count("SELECT COUNT(*) FROM contact_tags WHERE tag_id = " + std::to_string(old)), 0);
  EXPECT_EQ(Svc().GetContacts("", {old}, "", "", "", "", 1, 50)->Total, 0);

  // Deleting a contact removes its links, memberships and interactions.
  ASSERT_TRUE(Svc().DeleteContact(ana));
  // Deleting Ana drops vip's count to 1 and the list's to 1, and removes her interaction.
  EXPECT_EQ(Svc().GetTags()->at(0).ContactCount, 1);
  EXPECT_EQ(Svc().GetLists()->at(0).ContactCount, 1);
  EXPECT_EQ(book_.Count("SELECT COUNT(*) FROM interactions"), 0);

  // Deleting a list removes its memberships, not the contacts.
  ASSERT_TRUE(Svc().DeleteList(list->ID));
  EXPECT_EQ(book_.Count("SELECT COUNT(*) FROM list_contacts"), 0);
  EXPECT_TRUE(Svc().GetLists()->empty());
  EXPECT_EQ(Svc().GetContactCount(), 1);
}

TEST_F(Book, TagsAndLists) {
  auto tag = Svc().CreateTag("vip", "");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->Color, "#128C7E");
  // A duplicate tag name surfaces the wrapped UNIQUE error; TagContact with a missing contact
  // gives the foreign key error unwrapped.
  EXPECT_EQ(Err(Svc().CreateTag("vip", "#000")), "create tag: UNIQUE constraint failed: tags.name");
  int64_t ana = Add("11955550001", "Ana");
  ASSERT_TRUE(Svc().TagContact(ana, tag->ID));
  ASSERT_TRUE(Svc().TagContact(ana, tag->ID));  // again: ignored
  EXPECT_EQ(Err(Svc().TagContact(999, tag->ID)), "FOREIGN KEY constraint failed");
  ASSERT_TRUE(Svc().UntagContact(ana, tag->ID));
  EXPECT_TRUE(Svc().GetContact(ana)->Tags.empty());

  // Description, type and the filters JSON are stored as given and read back verbatim.
  auto list = Svc().CreateList("Leads", "da feira", "dynamic", R"({"city":"Recife"})");
  ASSERT_TRUE(list);
  auto lists = Svc().GetLists();
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_EQ((*lists)[0].Description, "da feira");
  EXPECT_EQ((*lists)[0].FiltersJSON, R"({"city":"Recife"})");
  EXPECT_EQ((*lists)[0].Type, "dynamic");

  // Members by name; equal names in id order, so pages of one walk all.
  int64_t z = Add("11955550002", "Zé");
  int64_t b1 = Add("11955550003", "Bia");
  int64_t b2 = Add("11955550004", "Bia");
  // Members are added in a different order from the expected one, so only the name, then the id,
  // can decide the order Ana, Bia, Bia, Zé.
  for (int64_t id : {z, b2, b1, ana}) ASSERT_TRUE(Svc().AddContactToList(list->ID, id));
  std::vector<int64_t> walked;
  for (int page = 1; page <= 4; ++page) {
    auto p = Svc().GetListContacts(list->ID, page, 1);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Total, 4);
    EXPECT_EQ(p->HasMore, page < 4);
    auto ids = Ids(*p);
    walked.insert(walked.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(walked, (std::vector<int64_t>{ana, b1, b2, z}));
  ASSERT_TRUE(Svc().RemoveContactFromList(list->ID, z));
  // Page 0 and limit 0 are clamped, and Total still counts the 3 remaining members.
  EXPECT_EQ(Svc().GetListContacts(list->ID, 0, 0)->Total, 3);
}

TEST_F(Book, Interactions) {
  int64_t ana = Add("11966660001", "Ana");
  // A missing contact gives the foreign key error and leaves no interaction row.
  EXPECT_EQ(Err(Svc().AddInteraction(999, "whatsapp", "outbound", "message", "x")), "FOREIGN KEY constraint failed");
  EXPECT_EQ(book_.Count("SELECT COUNT(*) FROM interactions"), 0);
  ASSERT_TRUE(Svc().AddInteraction(ana, "", "", "", ""));  // empty texts stay empty
  ASSERT_TRUE(Svc().AddInteraction(ana, "email", "inbound", "reply", "obrigado"));
  auto list = Svc().GetInteractions(ana, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Both interactions fall in the same second, so the later id comes first.
  EXPECT_EQ((*list)[0].Channel, "email");  // newest first (same second: the later id)
  EXPECT_EQ((*list)[0].ContentPreview, "obrigado");
  EXPECT_EQ((*list)[1].Channel, "");
  EXPECT_TRUE((*list)[1].CreatedAt.ends_with("Z"));
  // A second argument of 1 returns one interaction, and 0 returned both above.
  EXPECT_EQ(Svc().GetInteractions(ana, 1)->size(), 1u);
}

TEST(BookDetached, EveryCallSaysTheDatabaseIsClosed) {
  auto svc = Service::New();
  const std::string closed = "banco de contatos não está aberto";
  EXPECT_EQ(Err(svc->CreateContact("11988887777", "", "", "", "", "", "", "", "", true, {})), closed);
  EXPECT_EQ(Err(svc->GetContact(1)), closed);
  EXPECT_EQ(Err(svc->UpdateContact(1, "11988887777", "", "", "", "", "", "", "")), closed);
  EXPECT_EQ(Err(svc->GetContacts("", {}, "", "", "", "", 1, 50)), closed);
  // The count returns 0 rather than an error while no database is attached.
  EXPECT_EQ(svc->GetContactCount(), 0);
  EXPECT_EQ(Err(svc->GetTags()), closed);
  EXPECT_EQ(Err(svc->GetLists()), closed);
  EXPECT_EQ(Err(svc->GetListContacts(1, 1, 1)), closed);
  EXPECT_EQ(Err(svc->AddInteraction(1, "", "", "", "")), closed);
  EXPECT_EQ(Err(svc->ImportCSV("phone\n11988887777", {})), closed);
  EXPECT_EQ(Err(svc->ExportCSV()), closed);

  testutil::TempDir tmp;
  {
    testing::OpenBook book(tmp.Path());
    EXPECT_TRUE(book.svc->CreateContact("11988887777", "", "", "", "", "", "", "", "", true, {}));
    // Detach on an open book closes the service at once; the OpenBook destructor calls Detach
    // again afterwards.
    book.svc->Detach();
    EXPECT_EQ(Err(book.svc->GetContact(1)), closed);
  }
}

}  // namespace
}  // namespace vyn::contacts
