#pragma once
// The application object: the instance manager, the page's event sink and the start-up and
// shutdown callbacks of the window.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "facade/registry.hpp"
#include "instance/manager.hpp"
#include "platform/file_dialog.hpp"
#include "platform/http_types.hpp"
#include "profile/profile.hpp"

namespace vyn {

struct WindowOptions {
  std::string title;
  int width = 1280;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  // Background colour as red, green, blue, alpha bytes. Opaque: with any lesser alpha the window
  // shows through until the page paints.
  uint8_t bg_r = 17, bg_g = 27, bg_b = 33, bg_a = 255;
  std::string program_name = "vyn-desktop";
};

// "Vyn Desktop", or "Vyn Desktop — <profile>" for any profile but "default".
std::string WindowTitle(const std::string& profile);
WindowOptions WindowFor(const std::string& profile);

// The environment variable naming the WhatsApp network address when --wa-network is not given.
inline constexpr const char* kWANetworkEnv = "VYN_WA_NETWORK";

// The local simulated network's default address (vyn-wa-sim's default port).
inline constexpr std::string_view kDefaultWANetwork = "ws://127.0.0.1:7300/ws";

// The WhatsApp network address: "--wa-network URL" or "--wa-network=URL", else VYN_WA_NETWORK,
// else kDefaultWANetwork. Fails when the option has no value.
base::Result<std::string> WANetworkAddress(const std::vector<std::string>& args, const profile::EnvReader& env);

inline constexpr const char* kCRMPacingEnv = "VYN_CRM_PACING_MS";
// For tests only: VYN_CRM_PACING_MS, the pause between two CRM messages in milliseconds (a whole
// number, 0 or more). Unset or blank: none (the default 30 to 90 s). Fails on anything else.
base::Result<std::optional<std::chrono::milliseconds>> CRMPacing(const profile::EnvReader& env);

inline constexpr const char* kFileDialogAnswerEnv = "VYN_FILE_DIALOG_ANSWER";
// For tests only, honoured with --serve: VYN_FILE_DIALOG_ANSWER, the file every open-file dialog
// answers without asking (a browser has no native dialog). Unset or blank: none. Fails on a
// relative path; the file need not exist yet.
base::Result<std::optional<std::string>> FileDialogAnswer(const profile::EnvReader& env);

struct AppOptions {
  // The WhatsApp network (ws://HOST:PORT/…). Empty: every Connect fails, saying how to set one.
  std::string waNetwork;
  // The window's open-file dialog; null without a window.
  std::shared_ptr<platform::FileDialog> fileDialog;
  // The pause between two CRM messages; empty: 30 to 90 s at random.
  std::function<std::chrono::nanoseconds()> crmPacing;
};

class App {
 public:
  // Where events go once the window is up: (event name, JSON payload).
  using EventSink = std::function<void(const std::string&, const base::Json&)>;

  // profile "default" runs the manager in normal mode; any other name in single mode.
  // base_dir: where every instance's data lives (the default instance in it, any other in
  // base_dir/profiles/<name>); empty: the data directory beside the executable.
  explicit App(const std::string& profile, std::string base_dir = {}, AppOptions opts = {});
  ~App();

  // Replaces the sink; returns once no event is still on its way into the previous one, so that
  // whatever it points to may go away afterwards.
  void SetEventSink(EventSink sink);
  // Stores the window context and starts the manager.
  void Startup(const base::Context& window_ctx);
  // Stops every instance (their background work joined), then lets go of the event sink: no event
  // reaches it once this returns.
  void Shutdown();
  // Sends an event to the page; dropped before Startup.
  void Emit(const std::string& event, const base::Json& payload);

  // The page's bound methods: all five facades over the manager, and the window's runtime.
  const facade::Registry& Methods() const { return methods_; }
  // Answers the page's requests that the embedded files do not: the "/media/" route.
  platform::HttpResponse MediaHandler(const platform::HttpRequest& req) const;

  instance::Manager& Manager() { return *manager_; }
  const std::string& Profile() const { return profile_; }

 private:
  std::string profile_;
  std::mutex mu_;
  std::optional<base::Context> ctx_;  // guarded by mu_
  // Held shared while an event is handed to the sink, exclusively to replace it.
  std::shared_mutex sinkMu_;
  EventSink sink_;  // guarded by sinkMu_
  std::unique_ptr<instance::Manager> manager_;
  facade::Registry methods_;
};

}  // namespace vyn
