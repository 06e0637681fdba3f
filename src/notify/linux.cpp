// The Linux display of notifications, through libnotify over the session bus.
#include <mutex>
#include <optional>

#include <libnotify/notify.h>

#include "notify/notifier.hpp"

namespace vyn::notify {
namespace {

// libnotify keeps one process-wide connection that it sets up lazily without locking.
std::mutex& LibnotifyMu() {
  static std::mutex mu;
  return mu;
}

struct GCharFree {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GCharFree>;

// Whether the notification server reads markup in bodies. Asked once per process (a D-Bus round
// trip), on the first notification the server answers; no answer (no server yet) is not kept,
// so the next notification asks again. Call with LibnotifyMu() held.
bool ServerReadsMarkup() {
  static std::optional<bool> known;  // guarded by LibnotifyMu()
  if (known) return *known;
  GList* caps = notify_get_server_caps();
  if (caps == nullptr) return false;
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  known = markup;
  return markup;
}

}  // namespace

base::Status SendLinux(const std::string& title, const std::string& body) {
  std::lock_guard lock(LibnotifyMu());
  if (!notify_is_initted()) {
    // libnotify warns on stderr at every failed attempt; the notifier reports failures itself, once.
    g_log_set_handler("libnotify", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    if (!notify_init("Vyn Desktop")) return base::Error("libnotify: init failed");
  }
  // D-Bus strings must be valid UTF-8; message texts from the network need not be.
  GText summary(g_utf8_make_valid(title.data(), static_cast<gssize>(title.size())));
  GText text(g_utf8_make_valid(body.data(), static_cast<gssize>(body.size())));
  if (ServerReadsMarkup()) text.reset(g_markup_escape_text(text.get(), -1));

  NotifyNotification* n = notify_notification_new(summary.get(), text.get(), nullptr);
  GError* err = nullptr;
  gboolean shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!shown) {
    std::string msg = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    return base::Error("show notification: " + msg);
  }
  return base::Ok();
}

}  // namespace vyn::notify
