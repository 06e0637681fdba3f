#pragma once
// What a campaign needs from WhatsApp, and what it needs from time and chance.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace vyn::bulk {

// Error kind of a send that went out without an answer: the message may have reached the
// recipient, so it is never sent again.
inline constexpr std::string_view kMaybeSent = "bulk send unanswered";

// The instance gives an adapter over its WhatsApp service; tests give a fake. Called from the
// runs' tasks, several at once. A send that may have been delivered fails with kind kMaybeSent.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  // state: "composing" or "paused".
  virtual base::Status SendChatPresence(const std::string& phone, const std::string& state) = 0;
  // kind: "image", "video", "audio" or "document".
  virtual base::Status SendMedia(const std::string& phone, const std::string& kind, const std::string& path,
                                 const std::string& caption) = 0;
  virtual base::Status SendText(const std::string& phone, const std::string& text, const std::string& quotedID) = 0;
};

// Why a run waits; a fake pacer tells them apart.
enum class WaitKind { Typing, DryRun, Backoff, Delay };

// Time and chance of a run. The real one reads the local clock, draws from the OS source and waits
// on the run's context; a test's fake answers at once.
class Pacer {
 public:
  virtual ~Pacer() = default;
  // The hour (0–23) of the local clock now.
  virtual int LocalHour() = 0;
  // A uniform whole number from 0 to n inclusive (n >= 0).
  virtual int64_t Uniform(int64_t n) = 0;
  // Waits d or until ctx ends, whichever is first. True when ctx ended (the run must stop).
  virtual bool Wait(const base::Context& ctx, std::chrono::milliseconds d, WaitKind kind) = 0;
};

std::shared_ptr<Pacer> RealPacer();

// Sends an event to the page (the instance wraps it in its envelope). May be empty.
using EmitFn = std::function<void(const std::string& event, const base::Json& payload)>;

}  // namespace vyn::bulk
