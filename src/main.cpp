// vyn-desktop: resolves the profile, builds the application and runs it until asked to stop.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "profile/profile.hpp"

namespace {

// Blocks SIGINT/SIGTERM in every thread and waits for one of them here.
int WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto prof = vyn::profile::Resolve(args, vyn::profile::ProcessEnv());
  if (!prof) {
    std::fprintf(stderr, "Invalid Vyn Desktop profile: %s\n", prof.error().Message().c_str());
    return 2;
  }

  // Block the stop signals before any thread starts so that they all inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vyn::App app(*prof);
  auto [ctx, cancel] = vyn::base::Context::WithCancel(vyn::base::Context::Background());
  vyn::base::Logf("[APP] Vyn Desktop starting (profile {})", *prof);
  app.Startup(ctx);
  WaitForStopSignal();
  vyn::base::Logf("[APP] Shutting down");
  cancel();
  app.Shutdown();
  return 0;
}
