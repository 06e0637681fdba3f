#include "app.hpp"

#include "facade/facade.hpp"
#include "profile/profile.hpp"

namespace vyn {

std::string WindowTitle(const std::string& profile) {
  if (profile.empty() || profile == profile::kDefault) return "Vyn Desktop";
  return "Vyn Desktop \u2014 " + profile;
}

WindowOptions WindowFor(const std::string& profile) {
  WindowOptions w;
  w.title = WindowTitle(profile);
  return w;
}

App::App(const std::string& profile, std::string base_dir) : profile_(profile) {
  std::string single = profile == profile::kDefault ? "" : profile;
  manager_ = std::make_unique<instance::Manager>(
      std::move(base_dir), [this](const std::string& e, const base::Json& p) { Emit(e, p); }, single, nullptr);
  facade::BindAll(methods_, *manager_);
}

App::~App() = default;

void App::SetEventSink(EventSink sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

void App::Startup(const base::Context& window_ctx) {
  {
    std::lock_guard lk(mu_);
    ctx_ = window_ctx;
  }
  manager_->Startup(window_ctx);
}

void App::Shutdown() { manager_->Shutdown(); }

platform::HttpResponse App::MediaHandler(const platform::HttpRequest&) const {
  // The local media route answers "/media/<id>" here once the media cache serves files; until
  // then every request gets the standard not-found answer.
  return platform::NotFound();
}

void App::Emit(const std::string& event, const base::Json& payload) {
  EventSink sink;
  {
    std::lock_guard lk(mu_);
    if (!ctx_) return;
    sink = sink_;
  }
  if (sink) sink(event, payload);
}

}  // namespace vyn
