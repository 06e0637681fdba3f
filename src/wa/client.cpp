/*
 * Helpers behind the client boundary: making and reading back the HTTP-status error of a media
 * download, the queue that carries pairing codes between threads, and name lookups for media kinds
 * and event types.
 */
#include "wa/client.hpp"

namespace vyn::wa {

base::Error MediaDownloadHTTPError(int status) {
  return base::Error(fmt::format("download media: status {}", status), std::string(kMediaDownloadHTTP));
}

int MediaDownloadHTTPStatus(const base::Error& err) {
  // Wrappers take the cause's kind; the innermost error of the kind is the one made above.
  const base::Error* origin = nullptr;
  for (const base::Error* e = &err; e != nullptr; e = e->Cause())
    if (e->Kind() == kMediaDownloadHTTP) origin = e;
  if (origin == nullptr) return 0;
  std::string_view msg = origin->Message();
  // The status is the text after the last space. For "download media: status 404" the digits build
  // 4, 40, 404; a non-digit or a fifth digit gives 0.
  auto at = msg.rfind(' ');
  int status = 0;
  for (char c : msg.substr(at + 1)) {
    if (c < '0' || c > '9' || status > 999) return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

void QRChannel::Push(QRItem item) {
  {
    std::lock_guard lk(mu_);
    // Items pushed after Close are dropped without notice.
    if (closed_) return;
    items_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void QRChannel::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool QRChannel::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::optional<QRItem> QRChannel::Next(const base::Context& ctx) {
  // Wake on cancellation too: the registration notifies under the lock so no wake-up is lost.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  auto ready = [&] { return !items_.empty() || closed_ || ctx.Done(); };
  if (auto dl = ctx.Deadline()) {
    cv_.wait_until(lk, *dl, ready);
  } else {
    cv_.wait(lk, ready);
  }
  // Queued items are still handed out after Close or cancellation, so the queue drains. Nullopt
  // comes only when it is empty, including when the deadline passed.
  if (items_.empty()) return std::nullopt;
  QRItem it = std::move(items_.front());
  items_.pop_front();
  return it;
}

std::string_view MediaTypeForKind(std::string_view kind) {
  if (kind == "image") return kMediaImage;
  if (kind == "video") return kMediaVideo;
  if (kind == "audio") return kMediaAudio;
  if (kind == "document") return kMediaDocument;
  if (kind == "sticker") return kMediaSticker;
  return {};
}

std::string_view EventTypeName(const Event& e) {
  // std::visit needs an overload for every alternative of Event, so a new event type must be named
  // here before this compiles.
  struct V {
    std::string_view operator()(const Connected&) const { return "Connected"; }
    std::string_view operator()(const Disconnected&) const { return "Disconnected"; }
    std::string_view operator()(const LoggedOut&) const { return "LoggedOut"; }
    std::string_view operator()(const PairSuccess&) const { return "PairSuccess"; }
    std::string_view operator()(const MessageEvent&) const { return "Message"; }
    std::string_view operator()(const ReceiptEvent&) const { return "Receipt"; }
    std::string_view operator()(const HistorySyncEvent&) const { return "HistorySync"; }
    std::string_view operator()(const PushNameEvent&) const { return "PushName"; }
    std::string_view operator()(const PresenceEvent&) const { return "Presence"; }
    std::string_view operator()(const ChatPresenceEvent&) const { return "ChatPresence"; }
    std::string_view operator()(const GroupInfoEvent&) const { return "GroupInfo"; }
  };
  return std::visit(V{}, e);
}

}  // namespace vyn::wa
