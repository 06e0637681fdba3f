#include "wa/client.hpp"

namespace vyn::wa {

void QRChannel::Push(QRItem item) {
  {
    std::lock_guard lk(mu_);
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
