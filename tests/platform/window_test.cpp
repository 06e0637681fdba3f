// The real window under Xvfb: it opens the bridge's first URL, trades the secret for the cookie and
// runs the page's script, which reports back through the bridge.
#include "platform/window.hpp"

#include <array>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>

#include "platform/bridge_server.hpp"

namespace vyn::platform {
namespace {

constexpr std::string_view kPage = R"(<!doctype html>
<html><head><title>Vyn Desktop</title></head><body><div id="root"></div>
<script>
const ws = new WebSocket(`ws://${location.host}/bridge`);
ws.onopen = () => ws.send(JSON.stringify({id: 1, method: "test.Loaded",
  args: [document.title, location.pathname + location.search, document.cookie]}));
</script></body></html>)";

TEST(Window, LoadsThePageThroughTheBridge) {
  std::mutex mu;
  std::condition_variable cv;
  bool loaded = false;
  base::Json got;

  BridgeOptions opts;
  opts.files = [](std::string_view path) -> std::optional<StaticFile> {
    if (path == "/index.html") return StaticFile{"text/html; charset=utf-8", kPage};
    return std::nullopt;
  };
  opts.call = [&](const std::string& method, const base::Json& args) -> base::Result<base::Json> {
    if (method != "test.Loaded") return base::Error("unexpected call");
    {
      std::lock_guard lk(mu);
      loaded = true;
      got = args;
    }
    cv.notify_all();
    QuitWindow();
    return base::Json(nullptr);
  };
  auto server = BridgeServer::Start(std::move(opts));
  ASSERT_TRUE(server) << server.error().Message();

  // Closes the window if the page never reports, so that a broken page fails instead of hanging.
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(90), [&] { return loaded || finished; })) QuitWindow();
  });

  WindowConfig cfg;
  cfg.title = "Vyn Desktop";
  cfg.bg_r = 17, cfg.bg_g = 27, cfg.bg_b = 33, cfg.bg_a = 255;
  cfg.program_name = "vyn-desktop";
  cfg.origin = (*server)->Origin();
  bool ready = false;
  std::optional<GdkRGBA> background;
  auto st = RunWindow(cfg, (*server)->FirstURL(), [&] {
    ready = true;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
      if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
      background.emplace();
      webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(child), &*background);
    }
    g_list_free(tops);
  });
  {
    std::lock_guard lk(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  (*server)->Stop();

  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(ready);
  // The view paints the configured colour, opaque.
  ASSERT_TRUE(background.has_value());
  auto byte = [](double v) { return std::lround(v * 255); };
  EXPECT_EQ((std::array<long, 4>{byte(background->red), byte(background->green), byte(background->blue),
                                 byte(background->alpha)}),
            (std::array<long, 4>{17, 27, 33, 255}));
  std::lock_guard lk(mu);
  ASSERT_TRUE(loaded) << "the page never called back";
  // The secret left the address after the first request, and the cookie is out of the script's reach.
  EXPECT_EQ(got, base::Json::array({"Vyn Desktop", "/", ""}));
}

// Finds the shown file dialog among the toplevel windows, notes what it shows, then closes the window.
struct DialogProbe {
  std::string title;
  std::vector<std::string> filters;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string name;  // the name a save dialog starts on
  bool overwrite_confirmed = false;
  bool seen = false;
};

gboolean ProbeDialog(gpointer data) {
  auto* probe = static_cast<DialogProbe*>(data);
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (!GTK_IS_FILE_CHOOSER(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    auto* chooser = GTK_FILE_CHOOSER(l->data);
    probe->seen = true;
    probe->title = gtk_window_get_title(GTK_WINDOW(l->data));
    probe->action = gtk_file_chooser_get_action(chooser);
    probe->overwrite_confirmed = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
    if (probe->action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      if (gchar* n = gtk_file_chooser_get_current_name(chooser)) {
        probe->name = n;
        g_free(n);
      }
    }
    GSList* fs = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = fs; f; f = f->next) probe->filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    g_slist_free(fs);
  }
  g_list_free(tops);
  if (!probe->seen) return G_SOURCE_CONTINUE;
  QuitWindow();
  return G_SOURCE_REMOVE;
}

TEST(Window, FileDialogsShowWhatWasAskedAndEndWithTheWindow) {
  using Ask = std::function<base::Result<std::string>()>;
  const std::vector<FileFilter> filters = {{"Imagens", "*.jpg;*.png"}, {"Todos os arquivos", "*.*"}};
  struct Case {
    std::string name;
    Ask ask;
    GtkFileChooserAction action;
    std::string suggested;
    bool overwrite_confirmed;
  };
  std::vector<Case> cases = {
      {"open", [&] { return OpenFileDialog("Selecionar arquivo", filters); }, GTK_FILE_CHOOSER_ACTION_OPEN, "", false},
      {"save", [&] { return SaveFileDialog("Selecionar arquivo", "contacts.csv", filters); },
       GTK_FILE_CHOOSER_ACTION_SAVE, "contacts.csv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ask().error().Message(), "no window is open");

    BridgeOptions opts;
    opts.files = [](std::string_view) -> std::optional<StaticFile> { return std::nullopt; };
    auto server = BridgeServer::Start(std::move(opts));
    ASSERT_TRUE(server);
    WindowConfig cfg;
    cfg.title = "Vyn Desktop";
    cfg.origin = (*server)->Origin();

    DialogProbe probe;
    std::optional<base::Result<std::string>> answer;
    std::thread caller;
    guint watchdog = g_timeout_add_seconds(90, [](gpointer) -> gboolean {
      QuitWindow();
      return G_SOURCE_REMOVE;
    }, nullptr);
    auto st = RunWindow(cfg, (*server)->FirstURL(), [&] {
      caller = std::thread([&] { answer = c.ask(); });
      g_timeout_add(20, ProbeDialog, &probe);
    });
    // The caller was answered when the window closed: joining cannot hang.
    caller.join();
    g_source_remove(watchdog);
    (*server)->Stop();

    ASSERT_TRUE(st);
    ASSERT_TRUE(probe.seen);
    EXPECT_EQ(probe.title, "Selecionar arquivo");
    EXPECT_EQ(probe.filters, (std::vector<std::string>{"Imagens", "Todos os arquivos"}));
    EXPECT_EQ(probe.action, c.action);
    EXPECT_EQ(probe.name, c.suggested);
    EXPECT_EQ(probe.overwrite_confirmed, c.overwrite_confirmed);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().Message(), "the window was closed");
  }
}

}  // namespace
}  // namespace vyn::platform
