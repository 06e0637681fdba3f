// What the page sees of the queue: masked recipients, preview items and the delivery previews.
#include "crm/queue.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "crm/queue_internal.hpp"

namespace vyn::crm {
namespace {

using namespace internal;
using base::sqlite::Row;

// The first n code points of UTF-8 text; a byte that starts no valid sequence counts as one.
std::string_view PrefixRunes(std::string_view s, size_t n) {
  // Counts code points until n are reached; i is the byte offset of the next code point.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Length comes from the lead byte: below 0x80 is one byte, 110xxxxx starts two, 1110xxxx
    // three, 11110xxx four; any other byte counts alone.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text counts as one byte, so the check below never reads
    // past s.
    if (i + len > s.size()) len = 1;
    // If any following byte is not 10xxxxxx, only the lead is consumed and scanning resumes at the
    // next byte.
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    i += len;
    ++count;
  }
  // Text with fewer than n code points comes back whole.
  return s.substr(0, i);
}

std::string StringField(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

PreviewItem MakePreviewItem(std::string id, std::string_view destination, std::string name, std::string_view content) {
  // The masked recipient is always filled; Kind and Preview stay empty when content is not a JSON
  // object.
  PreviewItem p{std::move(id), MaskRecipient(destination), std::move(name), {}, {}};
  auto j = base::ParseJson(content);
  if (!j || !j->is_object()) return p;
  p.Kind = StringField(*j, "kind");
  // Media items report their mediaType instead, which is empty when that field is missing or is
  // not a string.
  if (p.Kind == "media") p.Kind = StringField(*j, "mediaType");
  std::string text = StringField(*j, "body");
  if (text.empty()) text = StringField(*j, "caption");
  constexpr size_t kPreviewRunes = 160;
  // Text over 160 code points keeps its first 160 plus an ellipsis; exactly 160 is kept whole.
  if (base::RuneCount(text) > kPreviewRunes) text = std::string(PrefixRunes(text, kPreviewRunes)) + "…";
  p.Preview = std::move(text);
  return p;
}

}  // namespace

std::string MaskRecipient(std::string_view destination) {
  std::string digits;
  for (char c : destination)
    if (c >= '0' && c <= '9') digits += c;
  // Example: "+1 (555) 123-4567" keeps 15551234567 and becomes "*****4567"; four digits or fewer
  // come back unmasked, and no digits gives "".
  if (digits.size() <= 4) return digits;
  return "*****" + digits.substr(digits.size() - 4);
}

void to_json(base::Json& j, const PreviewItem& p) { base::WriteFields(j, p); }
void from_json(const base::Json& j, PreviewItem& p) { base::ReadFields(j, p); }
void to_json(base::Json& j, const DeliveryPreview& p) { base::WriteFields(j, p); }
void from_json(const base::Json& j, DeliveryPreview& p) { base::ReadFields(j, p); }

base::Result<DeliveryPreview> Queue::GetDeliveryPreview(const base::Context& ctx, const std::string& deliveryId,
                                                        const TenantIdentity& tenant, const InstanceIdentity& instance) {
  VYN_TRY(CtxErr(ctx));
  DeliveryPreview p{deliveryId, tenant, instance, 0, {}};
  // QueryRow fails when no batch row exists, so an unknown delivery gives an error, not an empty
  // preview.
  VYN_TRY(db_->QueryRow("SELECT total FROM crm_queue_batches WHERE delivery_id = ?", {deliveryId},
                        [&](const Row& r) { p.Total = r.Int(0); }));
  // Items whose reservation has run out are left off: confirming one would fail the whole
  // confirmation as stale.
  VYN_TRY(db_->Query(
      "SELECT client_message_id, destination, recipient_name, content_json FROM crm_queue_items "
      "WHERE delivery_id = ? AND status = 'received' AND reservation_expires_at > ? ORDER BY rowid",
      {deliveryId, QueueTime(base::Now())}, [&](const Row& r) {
        p.Items.push_back(MakePreviewItem(r.Text(0), r.TextView(1), r.Text(2), r.TextView(3)));
      }));
  return p;
}

base::Result<std::string> Queue::NextPendingDeliveryID(const base::Context& ctx) {
  VYN_TRY(CtxErr(ctx));
  std::string id;
  // Uses the same reservation bound as the preview, so a delivery whose received items have all
  // run out is not offered.
  auto st = db_->Query(
      "SELECT b.delivery_id FROM crm_queue_batches b WHERE EXISTS (SELECT 1 FROM crm_queue_items i "
      "WHERE i.delivery_id = b.delivery_id AND i.status = 'received' AND i.reservation_expires_at > ?) "
      "ORDER BY b.rowid LIMIT 1",
      {QueueTime(base::Now())}, [&](const Row& r) { id = r.Text(0); });
  if (!st) return base::Wrap("select next pending CRM delivery", st.error());
  return id;
}

}  // namespace vyn::crm
