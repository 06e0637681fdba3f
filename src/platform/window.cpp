/*
 * Runs a GTK window holding an ephemeral WebKit view, confined to one origin, with the GTK main
 * loop on the calling thread, and serves native file dialogs to other threads. A dialog caller
 * builds a DialogRequest, queues it under g_dialogs_mu and schedules an idle callback, then blocks
 * on the request's condition variable. The GTK thread shows the chooser, and either the response
 * handler or CloseDialogs at the end of RunWindow answers the request once. QuitWindow only sets a
 * flag and schedules an idle quit, so it works from any thread, even before the loop starts.
 */
#include "platform/window.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "base/strings.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vyn::platform {

namespace {

std::atomic<bool> g_running{false};
// Set by QuitWindow. If it is already set when RunWindow reaches the loop, gtk_main is skipped;
// RunWindow clears it on the way out.
std::atomic<bool> g_quit_requested{false};

struct WindowState {
  std::string origin;
  bool destroyed = false;
};

// Open-dialog requests from other threads. Each is answered exactly once: by the dialog, or with an
// error when the window goes away first.
struct DialogRequest {
  std::string title;
  std::vector<FileFilter> filters;
  bool save = false;
  std::string suggested_name;  // save only
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  base::Result<std::string> result{std::string()};
  GtkFileChooserNative* dialog = nullptr;  // GTK thread only

  // The first result wins; a later call, such as a response arriving after the window has failed
  // the request, changes nothing.
  void Finish(base::Result<std::string> r) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      result = std::move(r);
      done = true;
    }
    cv.notify_all();
  }
};

std::mutex g_dialogs_mu;
// While this is false, AskDialog refuses new requests at once rather than waiting on a loop that
// will not run.
bool g_dialogs_open = false;                               // guarded by g_dialogs_mu
// Holds every request not yet answered, whether shown or not, so CloseDialogs can fail them all.
std::list<std::shared_ptr<DialogRequest>> g_dialogs;       // guarded by g_dialogs_mu
// Requests the GTK thread has not shown yet. They are handed over through this lock, not as the
// idle callback's data: GLib's own locking is invisible to ThreadSanitizer.
std::deque<std::shared_ptr<DialogRequest>> g_to_show;      // guarded by g_dialogs_mu
GtkWindow* g_window = nullptr;                             // GTK thread only

void ForgetDialog(const std::shared_ptr<DialogRequest>& req) {
  std::lock_guard lk(g_dialogs_mu);
  g_dialogs.remove(req);
}

void OnDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  // data is the heap copy of the shared_ptr made in ShowDialog; copying it out before the delete
  // below keeps the request alive to the end.
  auto* holder = static_cast<std::shared_ptr<DialogRequest>*>(data);
  auto req = *holder;
  std::string path;
  // Cancel, or any other response, leaves path empty, and the caller receives that as a successful
  // empty result.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = f;
      g_free(f);
    }
  }
  // dialog is cleared before the request leaves g_dialogs, so CloseDialogs does not hide a dialog
  // that is being released here.
  req->dialog = nullptr;
  ForgetDialog(req);
  req->Finish(path);
  // Releases the reference returned by gtk_file_chooser_native_new.
  g_object_unref(dialog);
  delete holder;
}

void ShowDialog(const std::shared_ptr<DialogRequest>& req) {
  {
    std::lock_guard lk(req->mu);
    if (req->done) return;  // the window closed before the dialog could open
  }
  GtkFileChooserNative* d = gtk_file_chooser_native_new(
      req->title.c_str(), g_window, req->save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      req->save ? "_Salvar" : "_Abrir", "_Cancelar");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  if (req->save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    if (!req->suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), req->suggested_name.c_str());
  }
  for (const auto& f : req->filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Patterns are split on ';' and trimmed, so "*.png; *.jpg" adds two patterns, and empty pieces
    // are skipped.
    for (const auto& pat : base::Split(f.patterns, ';')) {
      std::string p = base::TrimSpace(pat);
      if (!p.empty()) gtk_file_filter_add_pattern(filter, p.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);
  }
  req->dialog = d;
  g_signal_connect(d, "response", G_CALLBACK(OnDialogResponse), new std::shared_ptr<DialogRequest>(req));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

gboolean ShowDialogsIdle(gpointer) {
  std::deque<std::shared_ptr<DialogRequest>> reqs;
  {
    std::lock_guard lk(g_dialogs_mu);
    reqs.swap(g_to_show);
  }
  for (const auto& req : reqs) ShowDialog(req);
  // One-shot: each AskDialog schedules its own idle, so a later idle may find the queue already
  // emptied.
  return G_SOURCE_REMOVE;
}

// When the window goes, every dialog request still waiting fails.
void CloseDialogs() {
  std::list<std::shared_ptr<DialogRequest>> left;
  {
    std::lock_guard lk(g_dialogs_mu);
    g_dialogs_open = false;
    left.swap(g_dialogs);
    // Requests not yet shown are also in g_dialogs, and they fail below with the rest.
    g_to_show.clear();
  }
  for (auto& req : left) {
    if (req->dialog) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(req->dialog));
    req->Finish(base::Error("the window was closed"));
  }
}

void OnDestroy(GtkWidget*, gpointer data) {
  // Tells RunWindow not to destroy the window a second time.
  static_cast<WindowState*>(data)->destroyed = true;
  gtk_main_quit();
}

gboolean QuitIdle(gpointer) {
  // Quits only when a main loop is running; the idle may fire during the event drain after
  // gtk_main has returned.
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Only the page's own origin is shown; any other navigation (a link, a redirect, a new window)
// is refused.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  const std::string& origin = static_cast<const WindowState*>(data)->origin;
  std::string_view u = uri ? uri : "";
  bool same = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
              (u == origin || (u.starts_with(origin) && u.size() > origin.size() && u[origin.size()] == '/'));
  if (same) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

base::Status RunWindow(const WindowConfig& config, const std::string& url, const std::function<void()>& on_ready) {
  if (!gtk_init_check(nullptr, nullptr)) return base::Error("cannot open the display");
  if (!config.program_name.empty()) g_set_prgname(config.program_name.c_str());
  g_set_application_name(config.title.c_str());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);

  // Ephemeral: the session cookie and any page data live only as long as this window.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  GdkRGBA bg{config.bg_r / 255.0, config.bg_g / 255.0, config.bg_b / 255.0, config.bg_a / 255.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  // state lives on this stack frame, which outlasts the window: the window is destroyed before
  // RunWindow returns.
  WindowState state{config.origin};
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), &state);
  gtk_container_add(GTK_CONTAINER(window), view);

  gulong destroy_handler = g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), &state);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);

  g_window = GTK_WINDOW(window);
  {
    std::lock_guard lk(g_dialogs_mu);
    g_dialogs_open = true;
  }
  g_running = true;
  // on_ready may call QuitWindow, which sets g_quit_requested; the check below then skips the
  // loop.
  if (on_ready) on_ready();
  if (!g_quit_requested) gtk_main();
  g_running = false;
  g_quit_requested = false;
  // The loop has ended, so every dialog request still open fails with "the window was closed".
  CloseDialogs();
  g_window = nullptr;

  // Closed by the user the window is gone already; after QuitWindow it is destroyed here.
  if (!state.destroyed) {
    // The destroy handler is disconnected first, because OnDestroy would call gtk_main_quit with
    // no loop running.
    g_signal_handler_disconnect(window, destroy_handler);
    gtk_widget_destroy(window);
  }
  while (gtk_events_pending()) gtk_main_iteration();
  return base::Ok();
}

namespace {

base::Result<std::string> AskDialog(std::shared_ptr<DialogRequest> req) {
  {
    std::lock_guard lk(g_dialogs_mu);
    if (!g_dialogs_open) return base::Error("no window is open");
    g_dialogs.push_back(req);
    g_to_show.push_back(req);
  }
  // The idle is added after the lock is released; the wait below ends only when Finish sets done.
  g_idle_add(ShowDialogsIdle, nullptr);
  std::unique_lock lk(req->mu);
  req->cv.wait(lk, [&] { return req->done; });
  return req->result;
}

}  // namespace

base::Result<std::string> OpenFileDialog(const std::string& title, const std::vector<FileFilter>& filters) {
  auto req = std::make_shared<DialogRequest>();
  req->title = title;
  req->filters = filters;
  return AskDialog(std::move(req));
}

base::Result<std::string> SaveFileDialog(const std::string& title, const std::string& suggested_name,
                                         const std::vector<FileFilter>& filters) {
  auto req = std::make_shared<DialogRequest>();
  req->title = title;
  req->filters = filters;
  req->save = true;
  req->suggested_name = suggested_name;
  return AskDialog(std::move(req));
}

void QuitWindow() {
  g_quit_requested = true;
  // With no loop running, nothing is scheduled here.
  if (g_running) g_idle_add(QuitIdle, nullptr);
}

}  // namespace vyn::platform
