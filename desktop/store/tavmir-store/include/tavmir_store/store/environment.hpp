#pragma once

// What a reducer may learn beyond the state and the command: the wall-clock time and new
// ids. Reducers get both through their context and never read the clock or make ids on
// their own, so that a store can be driven with a fixed time and known ids in tests.

#include <chrono>
#include <memory>
#include <string>

namespace tavmir_store::store {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's wall clock.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override;
};

class IdGenerator {
 public:
  virtual ~IdGenerator() = default;
  // A new id for an entity that a reducer creates.
  virtual std::string new_id() = 0;
};

// Random version-4 UUIDs in their 36-character lower-case hyphenated form, from the
// system's entropy. Safe to share between threads.
class UuidV4Generator final : public IdGenerator {
 public:
  std::string new_id() override;
};

// The clock and the id generator that a store reduces its commands with. Both are shared:
// copies of a StoreManager, and every command they reduce, use the same two.
struct Environment {
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<IdGenerator> ids;

  // The system clock and random UUIDs: what every store runs with unless told otherwise.
  static const Environment& system();
};

}  // namespace tavmir_store::store
