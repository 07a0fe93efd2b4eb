/*
 * Turns seconds into frame numbers held in range and hands out ids unique within a set, their
 * suffixes drawn from one random engine per thread.
 */
#include "fcp7/types.hpp"

#include <cmath>
#include <random>

#include "tavmir_base/error.hpp"

namespace tavmir_export_timeline::fcp7 {

namespace {

std::mt19937_64& generator() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

std::uint32_t frames(double seconds, std::uint32_t timebase) {
  const double value = std::round(seconds * static_cast<double>(timebase));
  // Both bounds are checked before the cast, as converting a double outside the range of uint32_t
  // is undefined.
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

std::string generate_unique_id(std::unordered_set<std::string>& used_ids, std::string_view base) {
  // The insertion is also the test: it succeeds only for a free id and reserves it at once.
  if (used_ids.emplace(base).second) return std::string(base);
  std::uniform_int_distribution<std::uint32_t> suffix(0, 99999);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = std::string(base) + "_" + std::to_string(suffix(generator()));
    if (used_ids.insert(candidate).second) return candidate;
  }
  throw tavmir::Error("Failed to generate a unique ID for " + std::string(base));
}

void seed_unique_ids(std::uint64_t seed) { generator().seed(seed); }

}  // namespace tavmir_export_timeline::fcp7
