/*
 * Builds the desktop application object and reads its start-up settings. Free functions turn the
 * command line and environment into a window title, a network address, a CRM pause and a
 * file-dialog answer, each returning an error rather than guessing. App wires an instance manager
 * to these options, binds the page's methods over it, and routes the manager's events through Emit
 * to a replaceable sink. Startup must come before any event is delivered, and Shutdown stops the
 * manager before letting go of the sink.
 */
#include "app.hpp"

#include <charconv>

#include "facade/facade.hpp"
#include "facade/runtime.hpp"
#include "base/strings.hpp"
#include "database/database.hpp"
#include "media/route.hpp"
#include "profile/profile.hpp"
#include "wa/sim/client.hpp"

namespace vyn {

std::string WindowTitle(const std::string& profile) {
  // An empty name is treated like the default profile, so both give the bare title.
  if (profile.empty() || profile == profile::kDefault) return "Vyn Desktop";
  return "Vyn Desktop \u2014 " + profile;
}

WindowOptions WindowFor(const std::string& profile) {
  WindowOptions w;
  w.title = WindowTitle(profile);
  return w;
}

base::Result<std::string> WANetworkAddress(const std::vector<std::string>& args, const profile::EnvReader& env) {
  static constexpr std::string_view kFlag = "--wa-network";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string> value;
    if (a == kFlag) {
      // A missing next argument, or one starting with "-" (another option), counts as no value.
      if (i + 1 >= args.size() || args[i + 1].starts_with("-")) return base::Error("--wa-network requires an address");
      value = args[i + 1];
    } else if (a.starts_with(std::string(kFlag) + "=")) {
      value = a.substr(kFlag.size() + 1);
    }
    if (value) {
      if (base::TrimSpace(*value).empty()) return base::Error("--wa-network requires an address");
      return *value;
    }
  }
  // This is reached only when no flag was seen, and a blank variable falls through to the default.
  if (env) {
    if (auto v = env(kWANetworkEnv); v && !base::TrimSpace(*v).empty()) return base::TrimSpace(*v);
  }
  return std::string(kDefaultWANetwork);
}

base::Result<std::optional<std::chrono::milliseconds>> CRMPacing(const profile::EnvReader& env) {
  std::optional<std::string> v = env ? env(kCRMPacingEnv) : std::nullopt;
  if (!v || base::TrimSpace(*v).empty()) return std::optional<std::chrono::milliseconds>{};
  const std::string t = base::TrimSpace(*v);
  int64_t ms = 0;
  // The parse must consume the whole trimmed text. "250" gives 250 ms, "2.5" stops at the dot and
  // fails, and "-5" parses but is rejected as negative.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
  if (ec != std::errc() || p != t.data() + t.size() || ms < 0)
    return base::Error(fmt::format("{} must be a whole number of milliseconds", kCRMPacingEnv));
  return std::optional<std::chrono::milliseconds>{std::chrono::milliseconds(ms)};
}

base::Result<std::optional<std::string>> FileDialogAnswer(const profile::EnvReader& env) {
  std::optional<std::string> v = env ? env(kFileDialogAnswerEnv) : std::nullopt;
  if (!v || base::TrimSpace(*v).empty()) return std::optional<std::string>{};
  if (!v->starts_with("/")) return base::Error(fmt::format("{} must be an absolute path", kFileDialogAnswerEnv));
  return std::optional<std::string>{*v};
}

namespace {

wa::ClientFactory ClientFactoryFor(const std::string& network) {
  // With no address the factory still exists, so the app starts and every client creation fails
  // with instructions instead.
  if (network.empty()) {
    return [](std::shared_ptr<wa::DeviceStore>,
              std::shared_ptr<wa::Logger>) -> base::Result<std::unique_ptr<wa::Client>> {
      return base::Error(fmt::format("no WhatsApp network address: start vyn-desktop with --wa-network URL or set {}",
                                     kWANetworkEnv));
    };
  }
  wa::sim::ClientOptions copts;
  copts.networkURL = network;
  return wa::sim::NewClientFactory(std::move(copts));
}

}  // namespace

App::App(const std::string& profile, std::string base_dir, AppOptions opts) : profile_(profile) {
  // The default profile is passed to the manager as an empty name.
  std::string single = profile == profile::kDefault ? "" : profile;
  instance::Services services;
  services.waClientFactory = ClientFactoryFor(opts.waNetwork);
  // The dialog is copied here before opts.fileDialog is moved into the runtime binding below.
  // Swapping the two would leave services with a null dialog.
  services.fileDialog = opts.fileDialog;
  services.crmPacing = opts.crmPacing;
  // A given base holds every instance's data (the default's in it, the others under profiles/),
  // as the executable's data folder does; none of it may land beside the executable.
  instance::DirFn dir_for;
  // Each directory is derived from a captured copy of the base, since base_dir itself is moved
  // into the manager next. When no base is given, dir_for stays empty.
  if (!base_dir.empty()) dir_for = [base = base_dir](const std::string& n) { return database::DataDirUnder(base, n); };
  manager_ = std::make_unique<instance::Manager>(
      std::move(base_dir), [this](const std::string& e, const base::Json& p) { Emit(e, p); }, single,
      std::move(dir_for), std::move(services));
  facade::BindAll(methods_, *manager_);
  facade::BindRuntime(methods_, std::move(opts.fileDialog));
}

App::~App() = default;

void App::SetEventSink(EventSink sink) {
  std::unique_lock lk(sinkMu_);
  sink_ = std::move(sink);
}

void App::Startup(const base::Context& window_ctx) {
  {
    std::lock_guard lk(mu_);
    // The context is stored before the manager starts, so events the manager emits while starting
    // are not dropped by Emit.
    ctx_ = window_ctx;
  }
  manager_->Startup(window_ctx);
}

void App::Shutdown() {
  // Instances stop first so none can emit after the sink is cleared. SetEventSink then waits for
  // any event still inside the old sink.
  manager_->Shutdown();
  SetEventSink(nullptr);
}

platform::HttpResponse App::MediaHandler(const platform::HttpRequest& req) const {
  if (!req.path.starts_with("/media/")) return platform::NotFound();
  // The registered instances, the active one first, each with its cache and its transfer store's
  // lookup (a stopped instance has none and is skipped).
  auto resolver = std::make_shared<media::MultiInstanceResolver>([this] {
    std::vector<media::MediaSource> out;
    for (const auto& in : manager_->MediaStores()) {
      media::MediaSource src;
      src.instance = in->Name();
      src.cache = in->MediaCache();
      if (auto store = in->MediaStore()) src.lookup = media::LookupFrom(std::move(store));
      out.push_back(std::move(src));
    }
    return out;
  });
  return media::NewHandler(std::move(resolver)).ServeHTTP(req);
}

void App::Emit(const std::string& event, const base::Json& payload) {
  {
    std::lock_guard lk(mu_);
    // mu_ is released before sinkMu_ is taken, so the two locks are never held together.
    if (!ctx_) return;
  }
  // The sink runs under the shared lock so that SetEventSink can wait for it; it only queues.
  std::shared_lock lk(sinkMu_);
  if (sink_) sink_(event, payload);
}

}  // namespace vyn
