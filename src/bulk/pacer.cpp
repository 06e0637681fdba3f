/*
 * The production Pacer: it reads the hour from the local clock, draws random whole numbers and
 * waits on the run's context, so a stop ends the wait early.
 */
#include <ctime>

#include "base/crypto.hpp"
#include "bulk/sender.hpp"

namespace vyn::bulk {
namespace {

class SystemPacer final : public Pacer {
 public:
  int LocalHour() override {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_hour;
  }
  // Drawing with bound n + 1 makes n itself reachable; an n of zero or below returns 0 without
  // drawing.
  int64_t Uniform(int64_t n) override { return n <= 0 ? 0 : base::RandIntn(n + 1); }
  bool Wait(const base::Context& ctx, std::chrono::milliseconds d, WaitKind) override { return ctx.WaitFor(d); }
};

}  // namespace

std::shared_ptr<Pacer> RealPacer() { return std::make_shared<SystemPacer>(); }

}  // namespace vyn::bulk
