#pragma once

// One start of a recording at a time. The start effect claims the gate before it looks at
// the recorder and gives it back when it fails before the recording actor has the start;
// from then on the recording actor holds it until the start is answered (the service
// records, refuses, or is gone). A start answered with a recording keeps the gate closed
// until the service tells that it no longer records: the store learns of the recording
// only once the command actor has applied its status, and a start that looked at the store
// before that would find the recorder ready. A second start meanwhile is refused before it
// creates a take, so one start makes one take. A stop that comes while a start holds the gate
// and does not record yet ends that start (`stop_start`): the effect makes no take for it, or
// the recording actor refuses it at its hand-over, or has its session end it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavmir::process::main::runtime::actors::recording {

class StartGate {
 public:
  using Clock = std::chrono::steady_clock;
  // A start unanswered this long is taken as lost, so that a service that never answers
  // does not keep every later start out: the service itself gives a start at most 5 s to
  // find its sources ready.
  static constexpr std::chrono::seconds kUnansweredLimit{30};

  // The claim's number, or none while another start is on its way.
  std::optional<std::uint64_t> try_claim(Clock::time_point now = Clock::now());
  // Opens the gate when `claim` still holds it; an older claim changes nothing.
  void release(std::uint64_t claim);
  // The start of `claim` records: the gate stays closed, with no time limit, until
  // `recording_ended` (or the claim's release). An older claim changes nothing.
  void recording(std::uint64_t claim);
  // Opens the gate that a recording holds; a start on its way keeps it.
  void recording_ended();
  // The claim that holds the gate, if any.
  std::optional<std::uint64_t> holder() const;
  // Whether a recording holds the gate.
  bool records() const;
  // A stop of the start that holds the gate, when it does not record yet: true once that
  // start is marked stopped.
  bool stop_start();
  // Whether `claim` holds the gate and was stopped.
  bool stopped(std::uint64_t claim) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t last_ = 0;
  std::optional<std::uint64_t> holder_;
  bool recording_ = false;
  bool stopped_ = false;
  Clock::time_point since_{};
};

using StartGatePtr = std::shared_ptr<StartGate>;

// A claim held by a start effect: given back when it goes, unless it was handed over.
class StartClaim {
 public:
  StartClaim(StartGatePtr gate, std::uint64_t id) : gate_(std::move(gate)), id_(id) {}
  StartClaim(StartClaim&& other) noexcept
      : gate_(std::move(other.gate_)), id_(other.id_), handed_over_(other.handed_over_) {
    other.handed_over_ = true;
  }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  StartClaim& operator=(StartClaim&&) = delete;
  ~StartClaim() {
    if (!handed_over_ && gate_) gate_->release(id_);
  }

  // The recording actor has the start: it gives the gate back once the start is answered.
  void hand_over() { handed_over_ = true; }
  std::uint64_t id() const { return id_; }

 private:
  StartGatePtr gate_;
  std::uint64_t id_ = 0;
  bool handed_over_ = false;
};

// A claim of `gate`, or none while another start is on its way.
std::optional<StartClaim> claim_start(const StartGatePtr& gate);

}  // namespace tavmir::process::main::runtime::actors::recording
