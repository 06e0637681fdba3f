// The records' JSON made from their field tables: each fixture goes in, becomes the record and
// comes out as the expected text (keys, order, left-out empty fields, defaults for missing keys),
// and the page's TypeScript text follows the same tables.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fields.hpp"
#include "bulk/types.hpp"
#include "contacts/types.hpp"
#include "crm/confirmation.hpp"
#include "crm/enrollment.hpp"
#include "crm/queue.hpp"
#include "crm/service.hpp"
#include "crm/sync_store.hpp"
#include "crm/types.hpp"
#include "instance/search.hpp"
#include "instance/types.hpp"
#include "media/transfer_store.hpp"
#include "whatsapp/account.hpp"
#include "whatsapp/service.hpp"
#include "whatsapp/status_store.hpp"
#include "whatsapp/types.hpp"

namespace vyn {
namespace {

// One fixture: the name labels the trace, the input is JSON text, and the output is the expected
// JSON text.
struct Case {
  const char* name;
  const char* in;
  const char* out;  // nullptr: the same as in
};

// in → record → JSON equals out, and out read back gives out again (what is written is what is read).
template <typename R>
void RoundTrips(std::initializer_list<Case> cases) {
  // Both sides are parsed and dumped again before the comparison, so spacing and line breaks in
  // the raw strings do not count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = base::Json::parse(c.out ? c.out : c.in).dump();
    // get<R> runs the record's from_json, and assigning the record to a base::Json runs its
    // to_json.
    const base::Json got = base::Json::parse(c.in).get<R>();
    EXPECT_EQ(got.dump(), want);
    // A second pass reads the expected text and writes it again. It must come back unchanged, so
    // reading and writing agree on every kept key.
    EXPECT_EQ(base::Json(base::Json::parse(want).get<R>()).dump(), want);
  }
}

// Message: the id, the chat, sender, content, type, timestamp, the from_me and is_read flags,
// delivery_status and is_starred are always written. Other fields, such as sender_name, the media
// keys, caption, reply_to, reactions and the poll keys, are left out when empty, zero or false.
// The timestamp 9007199254740993 is 2^53+1, which a double cannot hold, so it also checks that
// integers stay exact. Null or unknown keys are dropped, and missing ones take defaults.
TEST(RecordJSON, WhatsAppRecords) {
  RoundTrips<whatsapp::Message>({
      {"every key",
       R"({"id":"M2","chat_jid":"c","sender":"s","sender_name":"Ana","content":"x","type":"audio",
           "timestamp":9007199254740993,"from_me":true,"is_read":true,"delivery_status":"read","is_starred":true,
           "is_edited":true,"is_forwarded":true,"reply_to":"M1","media_url":"/media/a","media_mime":"audio/ogg",
           "media_size":12,"media_sha256":"ab","media_file_name":"a.ogg","media_transfer_status":"pending",
           "ptt":true,"caption":"cap","latitude":-23.5,"longitude":46.6,
           "reactions":[{"emoji":"👍","sender":"s2","timestamp":5}],"poll_question":"q?","poll_options":["a","b"]})",
       nullptr},
      {"empty fields left out, false and zero kept where always written",
       R"({"id":"M1","chat_jid":"c","sender":"s","sender_name":"","content":"oi","type":"text","timestamp":0,
           "from_me":false,"is_read":false,"delivery_status":"","is_starred":false,"is_edited":false,
           "media_size":0,"ptt":false,"latitude":0,"reactions":[],"poll_options":[]})",
       R"({"id":"M1","chat_jid":"c","sender":"s","content":"oi","type":"text","timestamp":0,"from_me":false,
           "is_read":false,"delivery_status":"","is_starred":false})"},
      {"an old record without the later keys, nulls and unknown keys",
       R"({"id":"M0","content":"antiga","type":"text","timestamp":1600000000,"caption":null,"old_key":1})",
       R"({"id":"M0","chat_jid":"","sender":"","content":"antiga","type":"text","timestamp":1600000000,
           "from_me":false,"is_read":false,"delivery_status":"","is_starred":false})"},
      {"keys in another order come out in the record's order",
       R"({"type":"text","id":"M3","caption":"c","chat_jid":"j"})",
       R"({"id":"M3","chat_jid":"j","sender":"","content":"","type":"text","timestamp":0,"from_me":false,
           "is_read":false,"delivery_status":"","is_starred":false,"caption":"c"})"},
  });
  // A null or missing last_message is left out, as are an empty phone and avatar. The counter, the
  // flags and the timestamp are always written.
  RoundTrips<whatsapp::Chat>({
      {"every key",
       R"({"jid":"g@g.us","name":"Grupo","phone":"+55","last_message":{"id":"M","chat_jid":"","sender":"",
           "content":"","type":"text","timestamp":0,"from_me":false,"is_read":false,"delivery_status":"",
           "is_starred":false},"unread_count":2,"is_group":true,"is_pinned":true,"is_archived":true,
           "is_muted":true,"avatar":"http://127.0.0.1/a.png","timestamp":7})",
       nullptr},
      {"no last message (null or missing), empty phone and avatar",
       R"({"jid":"g@g.us","name":"Grupo","phone":"","last_message":null,"avatar":""})",
       R"({"jid":"g@g.us","name":"Grupo","unread_count":0,"is_group":false,"is_pinned":false,"is_archived":false,
           "is_muted":false,"timestamp":0})"},
  });
  // A missing actor_jid or content is left out, while the other keys are written with empty or
  // zero values.
  RoundTrips<whatsapp::MessageActivity>({
      {"every key", R"({"chat_jid":"c","message_id":"m","activity":"edited","actor_jid":"a","timestamp":3,
                        "source":"local","content":"antes"})", nullptr},
      {"missing keys", R"({"activity":"read"})",
       R"({"chat_jid":"","message_id":"","activity":"read","timestamp":0,"source":""})"},
  });
  // The statuses list is always written, [] when missing. Inside each status, the media_url and
  // background_color keys are left out when empty, and avatar is too.
  RoundTrips<whatsapp::StatusContact>({
      {"every key", R"({"jid":"a@s.whatsapp.net","name":"Ana","avatar":"x","statuses":[{"id":"S","type":"text",
                        "content":"oi","media_url":"/media/s","timestamp":4,"background_color":"#000"}]})", nullptr},
      {"no statuses: an empty list; empty texts left out",
       R"({"jid":"a","name":"","avatar":"","statuses":[{"id":"S","media_url":"","background_color":""}]})",
       R"({"jid":"a","name":"","statuses":[{"id":"S","type":"","content":"","timestamp":0}]})"},
      {"missing list", R"({"jid":"a"})", R"({"jid":"a","name":"","statuses":[]})"},
  });
  // A null or missing messages list is written as [].
  RoundTrips<whatsapp::PaginatedMessages>({
      {"empty page", R"({})", R"({"messages":[],"has_more":false})"},
      {"null list", R"({"messages":null,"has_more":true})", R"({"messages":[],"has_more":true})"},
  });
  // An empty or null jid and name are left out, leaving only the status.
  RoundTrips<whatsapp::ConnectionStatus>({
      {"connected", R"({"status":"connected","jid":"55@s.whatsapp.net","name":"Loja"})", nullptr},
      {"no account: empty jid and name left out", R"({"status":"disconnected","jid":"","name":null})",
       R"({"status":"disconnected"})"},
  });
  // Every key is always written, even when empty. Unlike most records here, this one uses
  // camelCase keys.
  RoundTrips<whatsapp::DeviceIdentity>({
      {"every key", R"({"os":"Linux","browser":"Chrome","osName":"Ubuntu","selectedAt":"2024-05-01T09:00:00-03:00"})",
       nullptr},
      {"missing keys written empty", R"({"os":"Linux"})", R"({"os":"Linux","browser":"","osName":"","selectedAt":""})"},
  });
  // Description, avatar and an empty participant list are left out. participant_count is a field
  // of its own and is not taken from the list: one participant can sit beside a count of 0.
  RoundTrips<whatsapp::GroupInfo>({
      {"every key",
       R"({"jid":"1@g.us","name":"Loja","description":"d","avatar":"a","participant_count":2,"created_at":1700000000,
           "is_admin":true,"participants":[{"jid":"55@s.whatsapp.net","name":"Ana","phone":"55","is_admin":true,
           "is_super_admin":false}]})",
       nullptr},
      {"no description, avatar or participants: left out",
       R"({"jid":"1@g.us","name":"Loja","description":"","avatar":"","participants":[{"jid":"a"}]})",
       R"({"jid":"1@g.us","name":"Loja","participant_count":0,"created_at":0,"is_admin":false,
           "participants":[{"jid":"a","name":"","phone":"","is_admin":false,"is_super_admin":false}]})"},
      {"an empty participant list left out", R"({"jid":"1@g.us","participants":[]})",
       R"({"jid":"1@g.us","name":"","participant_count":0,"created_at":0,"is_admin":false})"},
  });
  // Avatar and status are left out when empty. Name, phone and is_business are always written.
  RoundTrips<whatsapp::UserInfo>({
      {"every key", R"({"jid":"55@s.whatsapp.net","name":"Loja","phone":"55","avatar":"data:image/jpeg;base64,AA",
                        "status":"oi","is_business":true})", nullptr},
      {"no avatar or status: left out", R"({"jid":"55@s.whatsapp.net","avatar":"","status":""})",
       R"({"jid":"55@s.whatsapp.net","name":"","phone":"","is_business":false})"},
  });
  // Every setting is always written, "" when missing.
  RoundTrips<whatsapp::PrivacySettings>({
      {"every key", R"({"last_seen":"all","profile_pic":"contacts","status":"none","read_receipt":"all",
                        "online":"match_last_seen"})", nullptr},
      {"missing keys written empty", R"({"online":"all"})",
       R"({"last_seen":"","profile_pic":"","status":"","read_receipt":"","online":"all"})"},
  });
}

// Optional texts, jid, the rfm numbers, an empty tag list and a false is_valid_email are left out.
// is_valid_phone and the three opt_in flags are always written, even when false.
TEST(RecordJSON, ContactRecords) {
  RoundTrips<contacts::ManagedContact>({
      {"every key",
       R"({"id":7,"phone":"5511988887777","jid":"5511988887777@s.whatsapp.net","name":"Ana","email":"a@b.c",
           "company":"Q","notes":"n","city":"SP","state":"SP","country":"BR","source":"csv","is_valid_phone":true,
           "is_valid_email":true,"opt_in_whatsapp":true,"opt_in_email":true,"opt_in_sms":true,
           "opt_in_date":"2024-01-01","opt_out_date":"2024-02-01","rfm_recency":1,"rfm_frequency":2,
           "rfm_engagement":3,"rfm_segment":"champion","last_interaction_at":"2024-03-01",
           "created_at":"2024-05-01T12:00:00Z","updated_at":"2024-05-02T12:00:00Z",
           "tags":[{"id":1,"name":"vip","color":"#fff","contact_count":4,"created_at":"2024-01-01"}]})",
       nullptr},
      {"empty optional keys left out",
       R"({"id":7,"phone":"55","jid":"","name":"","is_valid_email":false,"rfm_recency":0,"tags":[],
           "country":"BR","source":"manual","created_at":"a","updated_at":"b"})",
       R"({"id":7,"phone":"55","name":"","country":"BR","source":"manual","is_valid_phone":false,
           "opt_in_whatsapp":false,"opt_in_email":false,"opt_in_sms":false,"created_at":"a","updated_at":"b"})"},
  });
  // Description, filters_json and contact_count are left out when missing. Name, type and both
  // dates are written empty.
  RoundTrips<contacts::ContactList>({
      {"every key", R"({"id":4,"name":"Clientes","description":"d","type":"dynamic","filters_json":"{}",
                        "contact_count":9,"created_at":"a","updated_at":"b"})", nullptr},
      {"missing keys", R"({"id":4})", R"({"id":4,"name":"","type":"","created_at":"","updated_at":""})"},
  });
  // content_preview and metadata_json are left out when empty or missing.
  RoundTrips<contacts::Interaction>({
      {"every key", R"({"id":1,"contact_id":2,"channel":"whatsapp","direction":"outbound","type":"message",
                        "content_preview":"oi","metadata_json":"{}","created_at":"t"})", nullptr},
      {"empty preview left out", R"({"id":1,"contact_id":2,"content_preview":""})",
       R"({"id":1,"contact_id":2,"channel":"","direction":"","type":"","created_at":""})"},
  });
  // Even an empty page writes contacts as [], total as 0 and has_more as false.
  RoundTrips<contacts::PaginatedContacts>({
      {"empty page", R"({"page":1,"limit":50})", R"({"contacts":[],"total":0,"page":1,"limit":50,"has_more":false})"},
  });
  // error_details is written as null, not [], whenever it is missing, null or empty. This is the
  // kNullEmpty rule pinned on Sample below.
  RoundTrips<contacts::ImportResult>({
      {"details", R"({"total_rows":1,"imported":0,"duplicates":0,"errors":1,
                      "error_details":[{"row":2,"phone":"","reason":"telefone inválido"}]})", nullptr},
      {"no details: null, whether missing, null or empty",
       R"({"total_rows":3,"imported":3,"error_details":[]})",
       R"({"total_rows":3,"imported":3,"duplicates":0,"errors":0,"error_details":null})"},
  });
}

// config is always written as a full object, with zeros for a job stored before it existed. The
// media keys, error, recipients, started_at and completed_at are left out when missing.
TEST(RecordJSON, BulkRecords) {
  RoundTrips<bulk::BulkJob>({
      {"every key",
       R"({"id":"j1","status":"running","template":"Oi {{nome}}","config":{"delay_base":15,"delay_jitter":10,
           "daily_limit":200,"window_start":8,"window_end":20,"typing_sim":true,"fingerprint":true,"dry_run":true,
           "retry_max":2,"retry_backoff":30,"chars_per_sec":3},"media_path":"/m/a.jpg","media_mime":"image/jpeg",
           "media_field":"foto","current_index":1,"total":2,"sent_count":1,"failed_count":0,"skipped_count":0,
           "error":"e","recipients":[{"id":1,"job_id":"j1","phone":"55","status":"sent","message":"Oi",
           "error":"x","sent_at":"t","attempts":1,"fields_json":"{}"}],"created_at":"c","started_at":"s",
           "completed_at":"d"})",
       nullptr},
      {"a job stored before the later keys",
       R"({"id":"j0","status":"completed","template":"t","created_at":"c"})",
       R"({"id":"j0","status":"completed","template":"t","config":{"delay_base":0,"delay_jitter":0,
           "daily_limit":0,"window_start":0,"window_end":0,"typing_sim":false,"fingerprint":false,"dry_run":false,
           "retry_max":0,"retry_backoff":0,"chars_per_sec":0},"current_index":0,"total":0,"sent_count":0,
           "failed_count":0,"skipped_count":0,"created_at":"c"})"},
  });
  // fields is a key-sorted map, so "cidade" comes before "nome" whatever the input order. An empty
  // map is left out.
  RoundTrips<bulk::BulkRecipient>({
      {"fields, written in key order", R"({"phone":"55","fields":{"nome":"Ana","cidade":"SP"}})",
       R"({"phone":"55","fields":{"cidade":"SP","nome":"Ana"}})"},
      {"no fields", R"({"phone":"55","fields":{}})", R"({"phone":"55"})"},
  });
  // current_phone and error are left out when empty, and every counter is always written.
  RoundTrips<bulk::BulkProgress>({
      {"every key", R"({"job_id":"j","status":"running","current_index":1,"total":2,"sent_count":1,
                        "failed_count":0,"skipped_count":0,"current_phone":"55","error":"e"})", nullptr},
      {"empty texts left out", R"({"job_id":"j","status":"paused","current_phone":""})",
       R"({"job_id":"j","status":"paused","current_index":0,"total":0,"sent_count":0,"failed_count":0,
           "skipped_count":0})"},
  });
}

// SyncMessage uses camelCase. ptt is left out only when null; false is kept. Of the media keys,
// only mediaMime is always written. caption and replyTo are written even when empty.
TEST(RecordJSON, CrmRecords) {
  RoundTrips<crm::SyncMessage>({
      {"every key",
       R"({"id":"M","chatJid":"c","senderName":"Ana","content":"x","type":"audio","timestamp":5,"fromMe":true,
           "deliveryStatus":"read","mediaMime":"audio/ogg","mediaUrl":"/media/a","mediaFileName":"a.ogg",
           "mediaSize":3,"mediaSha256":"ab","mediaTransferStatus":"ready","ptt":false,"caption":"",
           "replyTo":"","syncKind":"live"})",
       nullptr},
      {"no ptt: left out; media keys left out when empty, the others always written",
       R"({"id":"M","ptt":null,"mediaUrl":""})",
       R"({"id":"M","chatJid":"","senderName":"","content":"","type":"","timestamp":0,"fromMe":false,
           "deliveryStatus":"","mediaMime":"","caption":"","replyTo":"","syncKind":""})"},
  });
  // A null tenant is left out, the queue object is always written, and the instance's empty phone
  // and an empty error are left out.
  RoundTrips<crm::State>({
      {"enrolled", R"({"status":"crm_connected","origin":"https://crm.example","queue":{"waiting":1,"confirmed":0,
                       "sending":0,"sent":2,"failed":0},"tenant":{"id":3,"name":"T"},
                       "instance":{"id":4,"name":"I","phone":"*****1234"},"error":"e"})", nullptr},
      {"not enrolled: no tenant or instance; an empty phone and error left out",
       R"({"status":"crm_disconnected","tenant":null,"instance":{"id":4,"name":"I","phone":""},"error":""})",
       R"({"status":"crm_disconnected","origin":"","queue":{"waiting":0,"confirmed":0,"sending":0,"sent":0,"failed":0},
           "instance":{"id":4,"name":"I"}})"},
  });
  // appVersion is left out when empty. A missing name is written as "".
  RoundTrips<crm::DeviceInfo>({
      {"every key", R"({"name":"pc","platform":"linux","appVersion":"1.0.0"})", nullptr},
      {"absent keys stay empty; no version left out", R"({"platform":"linux","appVersion":""})",
       R"({"name":"","platform":"linux"})"},
  });
  // A null displayName is left out, while phone is always written.
  RoundTrips<crm::WhatsAppIdentity>({
      {"every key", R"({"jid":"55@s.whatsapp.net","phone":"55","displayName":"Loja"})", nullptr},
      {"no display name", R"({"jid":"j","displayName":null})", R"({"jid":"j","phone":""})"},
  });
  RoundTrips<crm::QueueCounts>({{"counts", R"({"waiting":1,"confirmed":2,"sending":3,"sent":4,"failed":5})", nullptr}});
  // tenant and instance are always written as objects, with zeros when null or missing. items is
  // [] when null. An empty instance phone and an empty recipientName are left out, but recipient
  // is written empty.
  RoundTrips<crm::DeliveryPreview>({
      {"every key",
       R"({"deliveryId":"d1","tenant":{"id":3,"name":"T"},"instance":{"id":4,"name":"I","phone":"*****1234"},
           "total":2,"items":[{"clientMessageId":"m1","recipient":"*****1111","recipientName":"Ana","kind":"text",
           "preview":"Oi"}]})",
       nullptr},
      {"no delivery: no phone or recipient name; the items never null",
       R"({"tenant":null,"instance":{"phone":""},"items":[{"clientMessageId":"m2","recipientName":""}]})",
       R"({"deliveryId":"","tenant":{"id":0,"name":""},"instance":{"id":0,"name":""},"total":0,
           "items":[{"clientMessageId":"m2","recipient":"","kind":"","preview":""}]})"},
      {"missing list", R"({"deliveryId":"d1","items":null})",
       R"({"deliveryId":"d1","tenant":{"id":0,"name":""},"instance":{"id":0,"name":""},"total":0,"items":[]})"},
  });
  // The item ids keep the order the page sent them in, and a null list becomes [].
  RoundTrips<crm::ConfirmationRequest>({
      {"items keep the page's order", R"({"deliveryId":"d1","itemIds":["m2","m1"]})", nullptr},
      {"missing keys", R"({"itemIds":null})", R"({"deliveryId":"","itemIds":[]})"},
  });
  RoundTrips<crm::MessageSyncCounts>({
      {"counts", R"({"pending":9,"acknowledged":250})", nullptr},
      {"missing keys", R"({})", R"({"pending":0,"acknowledged":0})"},
  });
  // A batch without messages still writes "messages":[].
  RoundTrips<crm::MessageSyncBatch>({{"empty batch", R"({"instanceId":"7","batchId":"b"})",
                                      R"({"instanceId":"7","batchId":"b","messages":[]})"}});
  RoundTrips<crm::MediaUploadRequest>({{"every key", R"({"instanceId":"7","messageId":"M","mediaType":"image",
                                                         "mimeType":"image/png","size":10,"sha256":"ab",
                                                         "fileName":"a.png"})", nullptr}});
  RoundTrips<crm::MediaUploadCompleteRequest>({{"every key", R"({"instanceId":"7","uploadId":"u"})", nullptr}});
}

TEST(RecordJSON, SearchRecords) {
  RoundTrips<instance::SearchPage>({
      {"every key",
       R"({"results":[{"instance":"a","chat_jid":"c","chat_name":"C","message_id":"m","sender":"s",
           "sender_name":"Ana","from_me":true,"timestamp":5,"type":"text","snippet":"\u0002oi\u0003"}],
           "next_cursor":"5:1:a","stopped":["b"],"indexing":[{"instance":"a","pending":3}],
           "errors":[{"instance":"c","error":"disk"}]})",
       nullptr},
      {"empty page: every list written empty", R"({})",
       R"({"results":[],"next_cursor":"","stopped":[],"indexing":[],"errors":[]})"},
  });
  // Every filter is left out when empty or zero, so a page with no filter writes {}.
  RoundTrips<instance::SearchFilters>({
      {"every key", R"({"instance":"a","chat_jid":"c","since":1,"until":2})", nullptr},
      {"no filter", R"({"instance":"","since":0})", R"({})"},
  });
}

// crmInstanceId again uses 2^53+1 to check that integers stay exact. The CRM origin, id, name and
// error are left out when empty or zero. The status strings, epoch and flags are always written.
TEST(RecordJSON, InstanceRecords) {
  RoundTrips<instance::Info>({
      {"linked to a CRM",
       R"({"name":"loja","running":true,"active":true,"epoch":3,"waStatus":"connected","crmStatus":"crm_connected",
           "crmOrigin":"https://crm.example","crmInstanceId":9007199254740993,"crmInstanceName":"Loja",
           "error":"e"})",
       nullptr},
      {"not linked: no origin, id, name or error",
       R"({"name":"loja","crmOrigin":"","crmInstanceId":0,"crmInstanceName":"","error":""})",
       R"({"name":"loja","running":false,"active":false,"epoch":0,"waStatus":"","crmStatus":""})"},
  });
  // payload carries any JSON unchanged, and a missing payload is written as null.
  RoundTrips<instance::Envelope>({
      {"any payload", R"({"instance":"loja","payload":[{"status":"connected"},1,"x"]})", nullptr},
      {"no payload: null", R"({"instance":"loja"})", R"({"instance":"loja","payload":null})"},
  });
}

// null or missing counter lists become [], and the totals are always written.
TEST(RecordJSON, MediaRecords) {
  RoundTrips<media::MetricsSnapshot>({
      {"every key",
       R"({"attempts":[{"phase":"download","kind":"image","count":3}],
           "outcomes":[{"phase":"upload","kind":"video","outcome":"ok","count":1,"bytes":2048}],
           "pending":1,"retrying":2,"permanent_failed":3,"oldest_pending_age_seconds":60})",
       nullptr},
      {"no counters: empty lists", R"({"attempts":null})",
       R"({"attempts":[],"outcomes":[],"pending":0,"retrying":0,"permanent_failed":0,"oldest_pending_age_seconds":0})"},
  });
}

// A value of the wrong type is refused rather than read as a default; a bulk config or recipient
// (and search filters) that is not an object is refused too (other records take a non-object as
// one with no keys).
TEST(RecordJSON, RefusesWrongTypes) {
  // Each reader lambda calls one record's from_json, so the check applies to that record's own
  // field table.
  auto throws = [](auto read, const char* text) {
    SCOPED_TRACE(text);
    EXPECT_ANY_THROW(read(base::Json::parse(text)));
  };
  throws([](const base::Json& j) { return j.get<whatsapp::Message>(); }, R"({"timestamp":"1"})");
  throws([](const base::Json& j) { return j.get<whatsapp::Message>(); }, R"({"reactions":[{"emoji":1}]})");
  throws([](const base::Json& j) { return j.get<whatsapp::Chat>(); }, R"({"last_message":{"id":1}})");
  throws([](const base::Json& j) { return j.get<contacts::ManagedContact>(); }, R"({"tags":{}})");
  throws([](const base::Json& j) { return j.get<crm::SyncMessage>(); }, R"({"ptt":"yes"})");
  throws([](const base::Json& j) { return j.get<crm::ConfirmationRequest>(); }, R"({"itemIds":"m1"})");
  // A bulk config that is not an object is an error. A non-object message activity is not, as the
  // last line of this test shows.
  throws([](const base::Json& j) { return j.get<bulk::BulkConfig>(); }, R"([1])");
  throws([](const base::Json& j) { return j.get<bulk::BulkRecipient>(); }, R"("55")");
  throws([](const base::Json& j) { return j.get<bulk::BulkRecipient>(); }, R"({"fields":{"a":1}})");
  throws([](const base::Json& j) { return j.get<instance::SearchFilters>(); }, R"("a")");
  throws([](const base::Json& j) { return j.get<instance::SearchFilters>(); }, R"({"since":"1"})");
  // An array read as a record with no keys gives all defaults here, with no exception.
  EXPECT_EQ(base::Json::parse("[]").get<whatsapp::MessageActivity>().Activity, "");
}

// A record of every kind of member, to pin the rules the tables follow on both sides.
struct Inner {
  std::string Name;
};
// Each member below gets one field option or member kind, so each rule of the table is pinned once
// on both the JSON and the TypeScript side.
struct Sample {
  std::string Text;
  int64_t Count = 0;
  double Ratio = 0;
  bool Flag = false;
  std::optional<int> Maybe;
  std::optional<Inner> Child;
  std::vector<Inner> List;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> Nullable;
  std::string Status;
};
// The base::RecordOf tag picks the overload for each record. The first argument to Fields is the
// name TypeScript uses, so Inner shows up as SampleInner.
constexpr auto JsonFields(base::RecordOf<Inner>) { return base::Fields("SampleInner", base::Field("name", &Inner::Name)); }
constexpr auto JsonFields(base::RecordOf<Sample>) {
  using R = Sample;
  using base::kOmitEmpty;
  // kOmitEmpty drops the key when the value is empty, zero or false. A member with no option is
  // always written. An optional member is written whenever it holds a value, even 0. kNullEmpty
  // writes null in place of an empty list. kPageOptional always writes the key but marks it
  // optional for the page. The fourth argument is a doc note for TypeScript.
  return base::Fields("Sample", base::Field("text", &R::Text, kOmitEmpty, "a note"), base::Field("count", &R::Count),
                      base::Field("ratio", &R::Ratio, kOmitEmpty), base::Field("flag", &R::Flag, kOmitEmpty),
                      base::Field("maybe", &R::Maybe), base::Field("child", &R::Child),
                      base::Field("list", &R::List), base::Field("labels", &R::Labels, kOmitEmpty),
                      base::Field("nullable", &R::Nullable, base::kNullEmpty),
                      base::Field("status", &R::Status, base::kPageOptional));
}
// These overloads are what Json's get<R> and its constructor call. They simply walk the field
// table.
void to_json(base::Json& j, const Inner& r) { base::WriteFields(j, r); }
void from_json(const base::Json& j, Inner& r) { base::ReadFields(j, r); }
void to_json(base::Json& j, const Sample& r) { base::WriteFields(j, r); }
void from_json(const base::Json& j, Sample& r) { base::ReadFields(j, r); }

// The second fixture shows which empty values survive: count, list, nullable (as null) and status
// are written, and the other members are left out.
TEST(FieldTable, EveryKindOfMember) {
  RoundTrips<Sample>({
      {"all set", R"({"text":"t","count":-1,"ratio":0.5,"flag":true,"maybe":0,"child":{"name":"c"},
                      "list":[{"name":"a"}],"labels":{"k":"v"},"nullable":["x"],"status":"s"})", nullptr},
      {"all empty: an optional zero is still written, an absent one is not",
       R"({"text":"","ratio":0,"flag":false,"child":null,"labels":{},"nullable":[]})",
       R"({"count":0,"list":[],"nullable":null,"status":""})"},
  });
  // The interface comes from the same table. Omitted-when-empty, optional and kPageOptional
  // members get "?", kNullEmpty adds "| null", both integer and double map to number, a string map
  // maps to Record<string, string>, and a nested record uses its table name.
  EXPECT_EQ(base::TypeScriptInterface<Sample>(),
            "export interface Sample {\n"
            "  /** a note */\n"
            "  text?: string;\n"
            "  count: number;\n"
            "  ratio?: number;\n"
            "  flag?: boolean;\n"
            "  maybe?: number;\n"
            "  child?: SampleInner;\n"
            "  list: SampleInner[];\n"
            "  labels?: Record<string, string>;\n"
            "  nullable: string[] | null;\n"
            "  status?: string;\n"
            "}\n");
}

}  // namespace
}  // namespace vyn
