// The let-in rule of a recorded source, on a backlog of its encoder and a clock of the test's
// own: scripts of the capture's asks and the encoder's queue, takes and ends.

#include "service/services/local_capture/let_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "service/services/local_capture/record/encoder.hpp"

namespace let_in_test {

namespace lc = tavmir::service::services::local_capture;
namespace rec = lc::record;
using Instant = std::chrono::steady_clock::time_point;

// At `ms`: the capture asks (and the picture is left out or not), a picture let in reaches
// the encoder's queue, the encoder takes the oldest queued, or is done with the one it took.
struct Step {
  int ms;
  enum Op { Ask, Queue, Take, Done } op;
  bool left_out = false;
};

TEST(LetIn, WhichPicturesTheCaptureCopiesWhileTheEncoderIsBehind) {
  using S = Step;
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"its first picture: one waits at most, the next one let in only 400 ms later",
       {{0, S::Ask}, {0, S::Queue}, {5, S::Take}, {10, S::Ask, true}, {399, S::Ask, true}, {401, S::Ask}}},
      {"an encoder behind (40 ms a picture, one asked every 17): those let in count on their way until "
       "queued, for 150 ms at most, and none closer than half its cost",
       {{0, S::Ask}, {0, S::Queue}, {0, S::Take}, {17, S::Ask, true}, {34, S::Ask, true}, {40, S::Done},
        {51, S::Ask}, {68, S::Ask, true}, {85, S::Ask}, {102, S::Ask, true}, {220, S::Ask}}},
      {"an encoder that keeps up: every picture",
       {{0, S::Ask}, {0, S::Queue}, {0, S::Take}, {5, S::Done}, {17, S::Ask}, {17, S::Queue}, {17, S::Take},
        {22, S::Done}, {34, S::Ask}, {34, S::Queue}, {34, S::Take}, {39, S::Done}, {51, S::Ask}}},
      {"two waiting: the next is left out until the encoder takes one",
       {{0, S::Ask}, {0, S::Queue}, {0, S::Take}, {5, S::Done}, {17, S::Ask}, {17, S::Queue}, {34, S::Ask},
        {34, S::Queue}, {51, S::Ask, true}, {60, S::Take}, {68, S::Ask}}},
      {"a picture queued now would wait over 300 ms: left out",
       {{0, S::Ask}, {0, S::Queue}, {0, S::Take}, {5, S::Done}, {17, S::Ask}, {17, S::Queue}, {300, S::Ask},
        {319, S::Ask, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto now = std::make_shared<Instant>(Instant{} + std::chrono::seconds(1000));
    const Instant start = *now;
    auto backlog = std::make_shared<rec::PictureBacklog>([now] { return *now; });
    auto rule = lc::waits_too_long(backlog);
    std::deque<rec::PictureBacklog::Ticket> queued;
    std::optional<rec::PictureBacklog::Ticket> taken;
    for (const Step& step : c.steps) {
      *now = start + std::chrono::milliseconds(step.ms);
      switch (step.op) {
        case Step::Ask:
          EXPECT_EQ(rule(), step.left_out) << "at " << step.ms << " ms";
          break;
        case Step::Queue:
          queued.push_back(backlog->queued());
          break;
        case Step::Take:
          taken.emplace(std::move(queued.front()));
          queued.pop_front();
          taken->take();
          break;
        case Step::Done:
          taken->done();
          taken.reset();
          break;
      }
    }
  }
}

// Once the recording has gone (its backlog with it), nothing is left out.
TEST(LetIn, NothingIsLeftOutOnceTheRecordingHasGone) {
  auto backlog = std::make_shared<rec::PictureBacklog>();
  auto rule = lc::waits_too_long(backlog);
  auto waiting = backlog->queued();
  EXPECT_TRUE(rule());
  backlog.reset();
  EXPECT_FALSE(rule());
}

}  // namespace let_in_test
