// vyn-desktop: resolves the profile, builds the application, starts the loopback bridge server and
// shows the page in the desktop window, or with --serve (or without a display) prints the page's
// address for a browser. Runs until the window closes or SIGINT/SIGTERM arrives; SIGUSR1 prints a
// new one-time page address (the first one works once).
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "platform/bridge_server.hpp"
#include "profile/profile.hpp"
#include "webassets/webassets.hpp"
#ifdef VYN_HAVE_WINDOW
#include "platform/window.hpp"
#endif

namespace {

// The signals the program takes with sigwait: stop, and SIGUSR1 for a new page address. No
// handler runs; they stay blocked in every thread.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

// Libraries start threads of their own while they load (JavaScriptCore does), before main runs:
// such a thread, not blocking the stop signals, would take a SIGTERM sent before main reaches
// sigwait and end the process without its shutdown. Blocking them here, before any library's
// initialiser, makes every thread inherit the mask.
void BlockHandledSignalsEarly(int, char**, char**) {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*kBlockHandledSignalsEarly)(int, char**, char**) =
    &BlockHandledSignalsEarly;

// The line the user opens in a browser. It carries a one-time secret, so it goes to standard
// output only, never to the log.
void PrintPageAddress(const std::string& url) {
  std::printf("page %s\n", url.c_str());
  std::fflush(stdout);
}

// Waits for a stop signal and returns it; on each SIGUSR1 meanwhile prints a new page address.
int WaitForStopSignal(vyn::platform::BridgeServer& server) {
  sigset_t set = HandledSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGUSR1) return sig;
    vyn::base::Logf("[APP] SIGUSR1: printing a new page address");
    PrintPageAddress(server.NewPageURL());
  }
}

bool HasDisplay() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v && *v) return true;
  }
  return false;
}

#ifdef VYN_HAVE_WINDOW
// The service's file dialog on the desktop window. While no window is shown it answers like a
// service without a dialog.
class WindowFileDialog final : public vyn::platform::FileDialog {
 public:
  void SetOpen(bool open) { open_ = open; }
  vyn::base::Result<std::string> OpenFile(const std::string& title,
                                          const std::vector<vyn::platform::FileFilter>& filters) override {
    if (!open_) return vyn::base::Error(vyn::platform::kNoFileDialog);
    return vyn::platform::OpenFileDialog(title, filters);
  }
  vyn::base::Result<std::string> SaveFile(const std::string& title, const std::string& suggested_name,
                                          const std::vector<vyn::platform::FileFilter>& filters) override {
    if (!open_) return vyn::base::Error(vyn::platform::kNoFileDialog);
    return vyn::platform::SaveFileDialog(title, suggested_name, filters);
  }

 private:
  std::atomic<bool> open_{false};
};

// Shows the window until it closes; a stop signal closes it. False when no window could be opened.
bool RunInWindow(vyn::App& app, vyn::platform::BridgeServer& server, const vyn::base::Context& ctx,
                 WindowFileDialog& dialog) {
  auto w = vyn::WindowFor(app.Profile());
  vyn::platform::WindowConfig cfg;
  cfg.title = w.title;
  cfg.width = w.width;
  cfg.height = w.height;
  cfg.min_width = w.min_width;
  cfg.min_height = w.min_height;
  cfg.bg_r = w.bg_r;
  cfg.bg_g = w.bg_g;
  cfg.bg_b = w.bg_b;
  cfg.bg_a = w.bg_a;
  cfg.program_name = w.program_name;
  cfg.origin = server.Origin();

  std::atomic<bool> window_done{false};
  std::thread signals([&] {
    WaitForStopSignal(server);
    if (!window_done) vyn::platform::QuitWindow();
  });
  auto st = vyn::platform::RunWindow(cfg, server.FirstURL(), [&] {
    dialog.SetOpen(true);
    app.Startup(ctx);
  });
  dialog.SetOpen(false);
  window_done = true;
  // Wake the signal thread if no signal came.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  if (!st) {
    vyn::base::Logf("[APP] Window unavailable ({}): serving the page for a browser instead", st.error().Message());
    return false;
  }
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto prof = vyn::profile::Resolve(args, vyn::profile::ProcessEnv());
  if (!prof) {
    std::fprintf(stderr, "Invalid Vyn Desktop profile: %s\n", prof.error().Message().c_str());
    return 2;
  }
  auto network = vyn::WANetworkAddress(args, vyn::profile::ProcessEnv());
  if (!network) {
    std::fprintf(stderr, "Error: %s\n", network.error().Message().c_str());
    return 2;
  }
  auto pacing = vyn::CRMPacing(vyn::profile::ProcessEnv());
  if (!pacing) {
    std::fprintf(stderr, "Error: %s\n", pacing.error().Message().c_str());
    return 2;
  }
  auto dialogAnswer = vyn::FileDialogAnswer(vyn::profile::ProcessEnv());
  if (!dialogAnswer) {
    std::fprintf(stderr, "Error: %s\n", dialogAnswer.error().Message().c_str());
    return 2;
  }
  bool serve = std::find(args.begin(), args.end(), "--serve") != args.end();
#ifndef VYN_HAVE_WINDOW
  serve = true;
#endif
  if (!serve && !HasDisplay()) {
    vyn::base::Logf("[APP] No display (DISPLAY and WAYLAND_DISPLAY are unset): serving the page for a browser instead");
    serve = true;
  }

  // Block the handled signals before any thread starts so that they all inherit the mask; they are
  // taken with sigwait. A shell starting us in the background may have set them to be ignored.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGUSR1, SIG_DFL);
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vyn::AppOptions app_opts;
  app_opts.waNetwork = *network;
  if (*pacing) app_opts.crmPacing = [d = std::chrono::nanoseconds(**pacing)] { return d; };
#ifdef VYN_HAVE_WINDOW
  auto dialog = std::make_shared<WindowFileDialog>();
  if (!serve) app_opts.fileDialog = dialog;
#endif
  if (*dialogAnswer) {
    if (serve) {
      vyn::base::Logf("[APP] Test-only {}: every open-file dialog answers {}", vyn::kFileDialogAnswerEnv,
                      **dialogAnswer);
      app_opts.fileDialog = std::make_shared<vyn::platform::FixedAnswerFileDialog>(**dialogAnswer);
    } else {
      vyn::base::Logf("[APP] {} is ignored: the window has its own dialog", vyn::kFileDialogAnswerEnv);
    }
  }
  vyn::App app(*prof, {}, std::move(app_opts));
  vyn::platform::BridgeOptions opts;
  opts.call = [&app](const std::string& method, const vyn::base::Json& a) { return app.Methods().Call(method, a); };
  opts.needs_no_worker = [&app](std::string_view method) { return app.Methods().NeedsNoWorker(method); };
  opts.files = vyn::webassets::Lookup;
  opts.media = [&app](const vyn::platform::HttpRequest& req) { return app.MediaHandler(req); };
  auto server = vyn::platform::BridgeServer::Start(std::move(opts));
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().Message().c_str());
    return 1;
  }
  app.SetEventSink([s = server->get()](const std::string& e, const vyn::base::Json& p) { s->Broadcast(e, p); });

  auto [ctx, cancel] = vyn::base::Context::WithCancel(vyn::base::Context::Background());
  vyn::base::Logf("[APP] Vyn Desktop starting (profile {})", *prof);
  if (network->empty()) {
    vyn::base::Logf("[APP] No WhatsApp network address (--wa-network or {}): connecting will fail", vyn::kWANetworkEnv);
  } else {
    vyn::base::Logf("[APP] WhatsApp network {}", *network);
  }

  bool windowed = false;
#ifdef VYN_HAVE_WINDOW
  if (!serve) windowed = RunInWindow(app, **server, ctx, *dialog);
#endif
  if (!windowed) {
    PrintPageAddress((*server)->FirstURL());
    app.Startup(ctx);
    WaitForStopSignal(**server);
  }

  vyn::base::Logf("[APP] Shutting down");
  cancel();
  // No call runs into the services while they stop.
  (*server)->Stop();
  app.Shutdown();
  return 0;
}
