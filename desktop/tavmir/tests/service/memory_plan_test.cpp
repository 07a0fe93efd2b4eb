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

std::uint64_t sliced(const lc::Pictures& p) { return tavmir_encode::recording_codec_bytes(p.width, p.height, 0); }
// What a source needs at the fewest: its four frames (the capture's, the recording's, the
// encoder's and the preview's) and its codec of sliced threads.
std::uint64_t fewest(const lc::Pictures& p) { return 4 * p.frame() + sliced(p); }
// What the frames get of `room` beside `codecs`: all but an eighth of it for the rest.
std::uint64_t share(std::uint64_t room, std::uint64_t codecs) { return room - room / 8 - codecs; }
// The room whose seven eighths are `bytes`.
std::uint64_t room_for(std::uint64_t bytes) { return bytes * 8 / 7 + 8; }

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
  const std::uint64_t fewest_room = room_for(fewest(kScreen) + fewest(kCamera)) - 64;
  const Case cases[] = {
      {"17 GiB, 5 GiB of it in use: a quarter of the limit", {kScreen, kCamera}, machine_of(17 * kGiB, 5 * kGiB), 0,
       17 * kGiB / 4, 6, false, {}},
      {"3 GiB, 100 MiB left: the screen keeps its fewest frames and what the room has beside its codec", {kScreen},
       machine_of(k3, k3 - 100 * kMiB), 0, share(100 * kMiB, sliced(kScreen)), 4, true, {}},
      {"room for the screen's fewest, not for the camera's after it", {kScreen, kCamera},
       machine_of(k3, k3 - fewest_room), 0, share(fewest_room, sliced(kScreen)), 4, true, {"c"}},
      {"a 4K screen that does not fit, and a camera after it that does", {kScreen4K, kCamera},
       machine_of(k3, k3 - room_for(fewest(kCamera))), 0, share(room_for(fewest(kCamera)), sliced(kCamera)), 4, true,
       {"k"}},
      {"a screen whose fewest frames would take the rest's share", {kScreen},
       machine_of(k3, k3 - room_for(fewest(kScreen)) + 64), 0, share(room_for(fewest(kScreen)) - 64, 0), 6, false,
       {"s"}},
      {"a group that is full", {kScreen, kCamera}, machine_of(k3, k3), 0, 0, 6, false, {"s", "c"}},
      {"at a take's start the session's own frames are room", {kScreen},
       machine_of(k3, k3 - room_for(fewest(kScreen)) + 4 * kScreen.frame()), 4 * kScreen.frame(),
       share(room_for(fewest(kScreen)), sliced(kScreen)), 4, true, {}},
      {"no group: the machine's memory, nothing in use", {kScreen}, machine_of(std::nullopt, 0), 0, 23 * kGiB / 4,
       6, false, {}},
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
  const std::uint64_t room = room_for(fewest(kScreen) + 5 * kMiB);
  const auto plan = lc::memory_plan({kScreen, kCamera}, LocalCaptureQueueConfiguration::Balanced,
                                    machine_of(3 * kGiB, 3 * kGiB - room), 0);
  ASSERT_EQ(plan.left_out.size(), 1u);
  EXPECT_EQ(plan.left_out[0].text,
            "Camera Cam is left out of the recording: its 4 frames of " + tavmir_machine::size_text(kCamera.frame()) +
                " and its encoder's " +
                tavmir_machine::size_text(tavmir_encode::recording_codec_bytes(1280, 720, 0)) +
                " do not fit in the 5 MiB of memory that the program can still get. This program may use 3 GiB of "
                "memory, the limit of its control group /slice: record fewer or smaller screens and cameras, or give "
                "the program more memory.");
}

// Where the program is near its limit, as a desktop leaves its groups after hours of work:
// each source is planned and its frames get what the room has beside the codecs, enough to
// keep its pace (six of its frames at least), within the room; the bound once was its two
// fewest frames, on which no picture reached the encoder.
TEST(MemoryPlan, ASourceNearTheLimitRecordsAtItsPaceWithinTheRoom) {
  struct Case {
    const char* what;
    std::vector<lc::Pictures> pictures;
    tavmir_machine::Machine machine;
  };
  const Case cases[] = {
      {"a 6 GiB group with 662 MiB free", {kScreen}, machine_of(6 * kGiB, 6 * kGiB - 662 * kMiB)},
      {"a 3 GiB group with 127 MiB free", {kScreen}, machine_of(3 * kGiB, 3 * kGiB - 127 * kMiB)},
      {"a user at nine tenths of 16 GiB", {kScreen, kScreen4K, kCamera}, machine_of(16 * kGiB, 16 * kGiB / 10 * 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const lc::MemoryPlan plan = lc::memory_plan(c.pictures, LocalCaptureQueueConfiguration::Balanced, c.machine, 0);
    EXPECT_TRUE(plan.left_out.empty());
    ASSERT_TRUE(plan.session_budget_bytes.has_value());
    const std::uint32_t threads = tavmir_encode::recording_frame_threads(c.machine.processors.usable());
    std::uint64_t frames = 0, codecs = 0;
    for (const lc::Pictures& p : c.pictures) {
      frames += p.frame();
      const std::uint64_t bound = plan.codec_memory.at(p.id);
      codecs += bound != 0 ? bound : tavmir_encode::recording_codec_bytes(p.width, p.height, threads);
    }
    EXPECT_GE(*plan.session_budget_bytes, 6 * frames);
    EXPECT_LE(*plan.session_budget_bytes + codecs, *c.machine.memory.room());
  }
}

// The room is what the program can still get (Memory::room), the session's own frames
// given back, never more than the limit.
TEST(MemoryPlan, TheRoomIsWhatTheProgramCanStillGetWithTheSessionsOwnFrames) {
  tavmir_machine::Machine machine = machine_of(3 * kGiB, 3 * kGiB - 200 * kMiB);
  const auto held = lc::memory_plan({kScreen}, LocalCaptureQueueConfiguration::Balanced, machine, 100 * kMiB);
  const std::uint64_t full = tavmir_encode::recording_codec_bytes(1920, 1080, tavmir_encode::recording_frame_threads(2));
  EXPECT_EQ(held.session_budget_bytes, share(300 * kMiB, full));
  machine.memory.group_used = 0;
  const auto all = lc::memory_plan({kScreen}, LocalCaptureQueueConfiguration::Balanced, machine, 100 * kMiB);
  EXPECT_EQ(all.session_budget_bytes, 3 * kGiB / 4);
}

TEST(MemoryPlan, UnknownMemoryBoundsNothing) {
  const auto plan = lc::memory_plan({kScreen, kCamera}, LocalCaptureQueueConfiguration::Balanced,
                                    tavmir_machine::Machine{}, 0);
  EXPECT_EQ(plan.session_budget_bytes, std::nullopt);
  EXPECT_EQ(plan.codec_memory, (std::map<std::string, std::uint64_t>{{"s", 0}, {"c", 0}}));
  EXPECT_TRUE(plan.left_out.empty());
}

}  // namespace memory_plan_test
