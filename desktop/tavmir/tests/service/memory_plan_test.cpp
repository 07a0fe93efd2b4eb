// The memory plan of a capture session: its inputs (the pictures, the machine, the frames it
// holds) and its answer (the frames' bound, each source's minimum, the codecs' bounds, the
// sources left out), case by case.

#include "service/services/local_capture/memory_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_encode/encoder.hpp"
#include "tavmir_machine/machine.hpp"

namespace memory_plan_test {

namespace lc = tavmir::service::services::local_capture;
using tavmir::service::LocalCaptureQueueConfiguration;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

const lc::Pictures kScreen{"s", "Display", 1920, 1080, true};
const lc::Pictures kScreen4K{"k", "Big", 3840, 2160, true};
const lc::Pictures kCamera{"c", "Cam", 1280, 720, false};

// A machine of 23 GiB on two processors, in a group limited to `limit` (none: no group)
// that uses `used` of it.
tavmir_machine::Machine machine_of(std::optional<std::uint64_t> limit, std::uint64_t used) {
  tavmir_machine::Machine m;
  m.memory.physical = 23 * kGiB;
  if (limit) {
    m.memory.group = tavmir_machine::GroupLimit{*limit, "/slice", "memory.limit_in_bytes"};
    m.memory.group_used = used;
  }
  m.processors = {2, std::nullopt};
  return m;
}

// What a source needs at the fewest: its two frames and its codec of sliced threads.
std::uint64_t fewest(const lc::Pictures& p) {
  return 2 * p.frame() + tavmir_encode::recording_codec_bytes(p.width, p.height, 0);
}

TEST(MemoryPlan, EachSourceKeepsItsFewestFramesOrIsLeftOutAndToldWhy) {
  const std::uint64_t k3 = 3 * kGiB;
  struct Case {
    const char* what;
    std::vector<lc::Pictures> pictures;
    tavmir_machine::Machine machine;
    std::uint64_t frames_held;
    std::optional<std::uint64_t> budget;
    std::uint32_t minimum;
    bool codecs_bounded;
    std::vector<std::string> left_out;
  };
  const Case cases[] = {
      {"17 GiB, 5 GiB of it in use: a quarter of the limit", {kScreen, kCamera}, machine_of(17 * kGiB, 5 * kGiB), 0,
       17 * kGiB / 4, 4, false, {}},
      {"3 GiB, 100 MiB left: the screen keeps its two frames", {kScreen}, machine_of(k3, k3 - 100 * kMiB), 0,
       2 * kScreen.frame(), 2, true, {}},
      {"room for the screen's fewest, not for the camera's after it", {kScreen, kCamera},
       machine_of(k3, k3 - fewest(kScreen) - fewest(kCamera) + 1), 0, 2 * kScreen.frame(), 2, true, {"c"}},
      {"a 4K screen that does not fit, and a camera after it that does", {kScreen4K, kCamera},
       machine_of(k3, k3 - fewest(kCamera) - 1), 0, 2 * kCamera.frame(), 2, true, {"k"}},
      {"a group that is full", {kScreen, kCamera}, machine_of(k3, k3), 0, 0, 4, false, {"s", "c"}},
      {"at a take's start the session's own frames are room", {kScreen}, machine_of(k3, k3 - fewest(kScreen) + 1),
       2 * kScreen.frame(), 2 * kScreen.frame(), 2, true, {}},
      {"no group: the machine's memory, nothing in use", {kScreen}, machine_of(std::nullopt, 0), 0, 23 * kGiB / 4,
       4, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const lc::MemoryPlan plan = lc::memory_plan(c.pictures, LocalCaptureQueueConfiguration::Balanced, c.machine,
                                                c.frames_held);
    EXPECT_EQ(plan.session_budget_bytes, c.budget);
    EXPECT_EQ(plan.minimum_frames, c.minimum);
    std::vector<std::string> left_out;
    for (const auto& out : plan.left_out) left_out.push_back(out.id);
    EXPECT_EQ(left_out, c.left_out);
    for (const lc::Pictures& p : c.pictures) {
      const bool planned = plan.codec_memory.contains(p.id);
      EXPECT_NE(planned, std::find(left_out.begin(), left_out.end(), p.id) != left_out.end()) << p.id;
      if (planned) { EXPECT_EQ(plan.codec_memory.at(p.id) != 0, c.codecs_bounded) << p.id; }
    }
  }
}

TEST(MemoryPlan, ASourceLeftOutIsToldWhichAndWhyInTheWordsOfTheMemory) {
  const std::uint64_t room = fewest(kScreen) + 5 * kMiB;
  const auto plan = lc::memory_plan({kScreen, kCamera}, LocalCaptureQueueConfiguration::Balanced,
                                    machine_of(3 * kGiB, 3 * kGiB - room), 0);
  ASSERT_EQ(plan.left_out.size(), 1u);
  EXPECT_EQ(plan.left_out[0].text,
            "Camera Cam is left out of the recording: its 2 frames of " + tavmir_machine::size_text(kCamera.frame()) +
                " and its encoder's " +
                tavmir_machine::size_text(tavmir_encode::recording_codec_bytes(1280, 720, 0)) +
                " do not fit in the 5 MiB of memory that the program can still get. This program may use 3 GiB of "
                "memory, the limit of its control group /slice: record fewer or smaller screens and cameras, or give "
                "the program more memory.");
}

TEST(MemoryPlan, UnknownMemoryBoundsNothing) {
  const auto plan = lc::memory_plan({kScreen, kCamera}, LocalCaptureQueueConfiguration::Balanced,
                                    tavmir_machine::Machine{}, 0);
  EXPECT_EQ(plan.session_budget_bytes, std::nullopt);
  EXPECT_EQ(plan.codec_memory, (std::map<std::string, std::uint64_t>{{"s", 0}, {"c", 0}}));
  EXPECT_TRUE(plan.left_out.empty());
}

}  // namespace memory_plan_test
