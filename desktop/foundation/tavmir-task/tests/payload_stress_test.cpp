// The first reads of every family from eight threads at once, in a fresh process: each
// reads its payloads, and all of them end up with the one registry of each family.

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sample_payloads.hpp"
#include "tavmir_serde/json.hpp"

namespace payload_stress_test {

using tavmir_task::PayloadFamily;

TEST(RegistryStress, EightThreadsShareOneRegistryPerFamily) {
  samples::add();
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::array<std::array<const void*, 3>, kThreads> seen{};
  std::array<std::string, kThreads> read{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      nlohmann::json args;
      tavmir_serde::json_reader::parse_value(R"({"path":"a.wav","time":2,"type":"SampleArgs"})", args);
      const auto a = tavmir_serde::from_value<tavmir_task::TaskArgsPtr>(std::move(args));
      const auto r = tavmir_serde::json_reader::from_str<tavmir_task::TaskResultPtr>(
          R"({"type":"SampleResult","bytes":[1]})");
      const auto u = tavmir_serde::json_reader::from_str<tavmir_task::TaskUpdatePtr>(R"({"type":"VoidTaskUpdate"})");
      read[t] = std::string(a->type_name()) + " " + std::string(r->type_name()) + " " + std::string(u->type_name());
      seen[t] = {&tavmir_task::registered_names(PayloadFamily::args),
                 &tavmir_task::registered_names(PayloadFamily::result),
                 &tavmir_task::registered_names(PayloadFamily::update)};
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(read[t], "SampleArgs SampleResult VoidTaskUpdate");
    EXPECT_EQ(seen[t], seen[0]);
  }
}

}  // namespace payload_stress_test
