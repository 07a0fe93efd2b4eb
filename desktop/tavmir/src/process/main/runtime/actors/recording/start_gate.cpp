/*
 * Keeps at most one claim at a time behind a mutex, each claim known by a growing number. Callers
 * pass their number back, so a late call for a replaced claim is ignored. Each method locks only
 * for itself: an answer may be out of date by the time the caller acts on it.
 */
#include "process/main/runtime/actors/recording/start_gate.hpp"

#include <utility>

#include "process/main/runtime/actors/recording/actor.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::process::main::runtime::actors::recording {

// A recording refuses new claims however old it is; an unanswered start does so only below the
// limit. If claim 1 is taken at 0 s, a try at 29 s gets none and one at 30 s gets claim 2, after
// which release(1) does nothing.
std::optional<std::uint64_t> StartGate::try_claim(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (recording_) return std::nullopt;
  if (holder_) {
    if (now - since_ < kUnansweredLimit) return std::nullopt;
    tavmir_log::warn(kRecordingLogTarget,
                     "The previous start of a recording got no answer within {} s, letting a new one through",
                     kUnansweredLimit.count());
  }
  holder_ = ++last_;
  since_ = now;
  // Releasing leaves this flag as it was, so without the reset a new start could inherit an
  // earlier one's stop.
  stopped_ = false;
  return holder_;
}

void StartGate::release(std::uint64_t claim) {
  std::lock_guard lock(mutex_);
  if (holder_ != claim) return;
  holder_.reset();
  recording_ = false;
}

void StartGate::recording(std::uint64_t claim) {
  std::lock_guard lock(mutex_);
  if (holder_ == claim) recording_ = true;
}

void StartGate::recording_ended() {
  std::lock_guard lock(mutex_);
  if (!recording_) return;
  recording_ = false;
  holder_.reset();
}

bool StartGate::records() const {
  std::lock_guard lock(mutex_);
  return recording_;
}

bool StartGate::stop_start() {
  std::lock_guard lock(mutex_);
  if (!holder_ || recording_) return false;
  stopped_ = true;
  return true;
}

bool StartGate::stopped(std::uint64_t claim) const {
  std::lock_guard lock(mutex_);
  return holder_ == claim && stopped_;
}

std::optional<std::uint64_t> StartGate::holder() const {
  std::lock_guard lock(mutex_);
  return holder_;
}

std::optional<StartClaim> claim_start(const StartGatePtr& gate) {
  auto id = gate->try_claim();
  if (!id) return std::nullopt;
  return std::optional<StartClaim>(std::in_place, gate, *id);
}

}  // namespace tavmir::process::main::runtime::actors::recording
