// The cursor analysis of real cursor tracking files: the lookups, the button state and its
// release tail, shape flicker, focus points from clicks and rests, events without a region,
// and files that are hostile or odd.

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_cursor_analyzer/analysis.hpp"
#include "tavmir_test_support/process.hpp"

namespace analysis_test {

namespace fs = std::filesystem;
using namespace tavmir_cursor_analyzer;
using tavmir_cursor_serde::CursorEvent;
using tavmir_cursor_serde::CursorEventKind;
using tavmir_test_support::TempDir;

constexpr auto Down = CursorEventKind::Down;
constexpr auto Up = CursorEventKind::Up;
constexpr auto Move = CursorEventKind::Move;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An event at `ms` milliseconds, at (x, y) of a 1000 x 1000 region.
struct Ev {
  CursorEventKind kind;
  std::int64_t ms;
  // The defaults put an event at the ratio (0.5, 0.5), so a case spells out a position only where
  // it matters.
  float x = 500;
  float y = 500;
  CursorShape shape = CursorShape::Arrow;
  // A width or height of 0 makes an event without a region.
  float width = 1000;
  float height = 1000;
};

// Cases that loop within one test write to the same path_, so their expected lists hold only if
// write_header starts the file over. Each test gets its own fixture object and with it its own
// directory.
class Analysis : public ::testing::Test {
 protected:
  CursorAnalysis analyze_events(const std::vector<Ev>& events) {
    write_events(events);
    return analyze(path_);
  }

  void write_events(const std::vector<Ev>& events) {
    auto file = tavmir_cursor_serde::write_header(path_);
    for (const Ev& e : events) {
      CursorEvent event;
      // Value over timescale gives seconds: 300 over 1000 divides to the double nearest 0.3, the
      // same one the literal 0.3 gives. That is why the cases can compare times exactly.
      event.time = {e.ms, 1000};
      event.x = e.x;
      event.y = e.y;
      event.width = e.width;
      event.height = e.height;
      event.cursor = e.shape;
      event.kind = e.kind;
      tavmir_cursor_serde::write_event(file, event);
    }
  }

  // Must stay declared before path_, whose initialiser uses it; members are initialised in
  // declaration order.
  TempDir dir_;
  fs::path path_ = dir_ / "screen.cursor";
};

// Turns the outcome of a call into text, so one EXPECT_EQ checks both that it threw and what it
// said. A normal return gives "no error"; an exception of another type passes through and fails
// the test.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const tavmir::Error& e) {
    return std::string(e.text());
  }
  return "no error";
}

// Shapes become plain numbers, as the cases write them: Arrow is 0, IBeam 2 and Hand 4.
std::vector<std::pair<double, int>> shapes(const CursorAnalysis& a) {
  std::vector<std::pair<double, int>> out;
  for (const auto& c : a.cursors()) out.emplace_back(c.time, static_cast<int>(c.cursor));
  return out;
}

// Mirrors CursorFocusPoint, which has no equality of its own, and adds a printer for failure
// messages. The comparison is exact, so expected values must round just as the analysis does.
struct Focus {
  double time;
  float x, y, weight;
  friend bool operator==(const Focus&, const Focus&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Focus& f) {
    return out << "(" << f.time << ": " << f.x << ", " << f.y << " w " << f.weight << ")";
  }
};

std::vector<Focus> focus(const CursorAnalysis& a) {
  std::vector<Focus> out;
  for (const auto& f : a.focus_points()) out.push_back({f.time, f.x, f.y, f.weight});
  return out;
}

// With no event, `add` never runs and `finish` has no pending press, so it never reads the unset
// last time. Every lookup then counts 0 entries and gives its "nothing" answer.
TEST_F(Analysis, AFileOfOnlyTheHeaderKnowsNothing) {
  const CursorAnalysis a = analyze_events({});
  EXPECT_TRUE(a.focus_points().empty() && a.positions().empty() && a.cursors().empty() &&
              a.pressed_states().empty() && a.presses().empty());
  for (double t : {-1.0, 0.0, 5.0, kNaN}) {
    EXPECT_FALSE(a.focus_at(t));
    EXPECT_FALSE(a.position_at(t));
    EXPECT_EQ(a.cursor_at(t), kNoCursorShape);
    EXPECT_FALSE(a.is_pressed_at(t));
  }
}

TEST_F(Analysis, LookupsTakeTheLastEntryAtOrBeforeTheTime) {
  const CursorAnalysis a = analyze_events({
      {Move, 1000, 100, 100, CursorShape::Arrow},
      {Move, 2000, 200, 200, CursorShape::IBeam},
      {Move, 2000, 300, 300, CursorShape::Hand},
      {Move, 3000, 400, 400, CursorShape::Hand},
  });
  struct Case {
    double t;
    std::optional<CursorPoint> position;
    std::uint8_t shape;
  };
  // For t = 2.0 the position times are 1, 2, 2, 3. The search tries index 2 (2 <= 2, go right),
  // then index 3 (3 > 2, stop) and counts 3 entries, so index 2 answers: 0.3. Every comparison
  // with NaN is false, which counts none.
  const Case cases[] = {
      {0.5, std::nullopt, kNoCursorShape},
      {1.0, CursorPoint{0.1f, 0.1f}, 0},
      {1.5, CursorPoint{0.1f, 0.1f}, 0},
      {2.0, CursorPoint{0.3f, 0.3f}, 4},  // equal times: the last one
      {2.999, CursorPoint{0.3f, 0.3f}, 4},
      {3.0, CursorPoint{0.4f, 0.4f}, 4},
      {1e9, CursorPoint{0.4f, 0.4f}, 4},
      {kNaN, std::nullopt, kNoCursorShape},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a.position_at(c.t), c.position) << c.t;
    EXPECT_EQ(a.cursor_at(c.t), c.shape) << c.t;
  }
}

TEST_F(Analysis, ButtonStateAndPresses) {
  struct Case {
    const char* name;
    std::vector<Ev> events;
    std::vector<std::pair<double, bool>> states;
    std::vector<std::pair<double, double>> presses;
    std::vector<std::pair<double, bool>> pressed_at;
  };
  // In "two downs" the second Down adds no state, as the button is already down, but it restarts
  // the pending press: 2.0 to 3.0, not 1.0 to 3.0. The Up at 4.0 changes nothing. In "down without
  // up" the press closes at the last event, 3.0, while the state stays down for good. In "up
  // first" the release is recorded without a press, and its tail still reads as pressed at 1.0,
  // since 1.0 - 1.0 < 0.05.
  const Case cases[] = {
      {"down and up",
       {{Down, 1000}, {Move, 1500}, {Up, 2000}},
       {{1.0, true}, {2.0, false}},
       {{1.0, 1.0}},
       {{0.99, false}, {1.0, true}, {1.5, true}, {2.0, true}, {2.04, true}, {2.06, false}, {9.0, false}}},
      {"down without up",
       {{Down, 1000}, {Move, 3000}},
       {{1.0, true}},
       {{1.0, 2.0}},
       {{0.5, false}, {1.0, true}, {100.0, true}}},
      {"two downs",
       {{Down, 1000}, {Down, 2000}, {Up, 3000}, {Up, 4000}},
       {{1.0, true}, {3.0, false}},
       {{2.0, 1.0}},
       {{2.5, true}, {3.04, true}, {3.06, false}}},
      {"up first",
       {{Move, 500}, {Up, 1000}},
       {{1.0, false}},
       {},
       {{0.9, false}, {1.0, true}, {1.06, false}}},
  };
  for (const Case& c : cases) {
    const CursorAnalysis a = analyze_events(c.events);
    std::vector<std::pair<double, bool>> states;
    for (const auto& s : a.pressed_states()) states.emplace_back(s.time, s.pressed);
    EXPECT_EQ(states, c.states) << c.name;
    std::vector<std::pair<double, double>> presses;
    for (const auto& p : a.presses()) presses.emplace_back(p.start, p.duration);
    EXPECT_EQ(presses, c.presses) << c.name;
    for (const auto& [t, pressed] : c.pressed_at) EXPECT_EQ(a.is_pressed_at(t), pressed) << c.name << " at " << t;
  }
}

TEST_F(Analysis, AShapeShownBrieflyBetweenTwoOfTheSameIsDropped) {
  constexpr auto A = CursorShape::Arrow, B = CursorShape::IBeam, C = CursorShape::Hand;
  struct Case {
    const char* name;
    std::vector<Ev> events;
    std::vector<std::pair<double, int>> kept;
  };
  // A change lasts until the next one: in "flicker" B runs from 1.1 to 1.3, 0.2 s, and goes. The
  // two A entries around it both stay; they are not joined. In "slow" B lasts 0.4 s and is kept.
  // In "two changes" the third event repeats B, so the list holds two entries, too few to have an
  // inner one.
  const Case cases[] = {
      {"flicker",
       {{Move, 1000, 1, 1, A}, {Move, 1100, 1, 1, B}, {Move, 1300, 1, 1, A}, {Move, 3000, 1, 1, C}},
       {{1.0, 0}, {1.3, 0}, {3.0, 4}}},
      // Each change is judged by its neighbours before any was dropped.
      {"flicker in a row",
       {{Move, 1000, 1, 1, A}, {Move, 1100, 1, 1, B}, {Move, 1200, 1, 1, A}, {Move, 1300, 1, 1, B},
        {Move, 1400, 1, 1, A}},
       {{1.0, 0}, {1.4, 0}}},
      {"slow", {{Move, 1000, 1, 1, A}, {Move, 1400, 1, 1, B}, {Move, 1800, 1, 1, A}}, {{1.0, 0}, {1.4, 2}, {1.8, 0}}},
      {"two changes", {{Move, 1000, 1, 1, A}, {Move, 1010, 1, 1, B}, {Move, 1020, 1, 1, B}}, {{1.0, 0}, {1.01, 2}}},
      {"other shapes around", {{Move, 1000, 1, 1, A}, {Move, 1100, 1, 1, B}, {Move, 1200, 1, 1, C}},
       {{1.0, 0}, {1.1, 2}, {1.2, 4}}},
  };
  for (const Case& c : cases) {
    const CursorAnalysis a = analyze_events(c.events);
    EXPECT_EQ(shapes(a), c.kept) << c.name;
  }
  // At 1.2 the dropped IBeam was showing, so the lookup falls back to the Arrow of 1.0.
  const CursorAnalysis a = analyze_events(cases[0].events);
  EXPECT_EQ(a.cursor_at(1.2), 0);
}

TEST_F(Analysis, FocusPointsFromClicksAndRests) {
  struct Case {
    const char* name;
    std::vector<Ev> events;
    std::vector<Focus> focus;
  };
  // The rest check runs before old entries leave the window, so a move after a long pause still
  // sees the moves before it. In "rest after a pause" the move at 0.3 yields (0.5, 0.5) and the
  // one at 5.0 yields the mean, 0.515. They are near each other and merge: time 0.3, place 0.515.
  // The means are written as sums so that they round as the analysis does.
  const Case cases[] = {
      // The first two clicks merge: the first one's time, the second one's place.
      {"clicks",
       {{Down, 1000, 500, 500}, {Down, 2000, 520, 530}, {Down, 3000, 600, 500}},
       {{1.0, 0.52f, 0.53f, 1.0f}, {3.0, 0.6f, 0.5f, 1.0f}}},
      // A move after a pause rests at the mean of the moves before it; the first move of a
      // file makes nothing.
      {"rest after a pause",
       {{Move, 0, 500, 500}, {Move, 300, 530, 500}, {Move, 5000, 900, 100}},
       {{0.3, (0.5f + 0.53f) / 2, 0.5f, 0.1f}}},
      // Moves more than 0.4 s older than the last before the pause are out of the window.
      {"old moves leave the window",
       {{Move, 0, 100, 100}, {Move, 500, 500, 500}, {Move, 600, 510, 500}, {Move, 5000, 900, 900}},
       {{0.5, 0.1f, 0.1f, 0.1f}, {0.6, (0.5f + 0.51f) / 2, 0.5f, 0.1f}}},
      // Moves spread wider than 0.05 from their mean are not at rest.
      {"no rest", {{Move, 0, 500, 500}, {Move, 300, 700, 500}, {Move, 5000, 900, 100}}, {{0.3, 0.5f, 0.5f, 0.1f}}},
  };
  for (const Case& c : cases) {
    const CursorAnalysis a = analyze_events(c.events);
    EXPECT_EQ(focus(a), c.focus) << c.name;
  }
  // The merged point starts at the first click, 1.0, but already has the second click's place.
  const CursorAnalysis a = analyze_events(cases[0].events);
  EXPECT_FALSE(a.focus_at(0.9));
  EXPECT_EQ(a.focus_at(2.5), (CursorPoint{0.52f, 0.53f}));
}

// Without a region (or with a ratio that is not finite) an event has no place: no focus
// point, position or rest, but its shape and button count.
TEST_F(Analysis, AnEventWithoutAPlaceCountsOnlyForShapeAndButton) {
  const float inf = std::numeric_limits<float>::infinity();
  // The three events without a place stay out of the rest window, where an infinite ratio would
  // spoil the mean. At 0.2 the window therefore holds just the move at 0, which is less than 0.4 s
  // old, and the rest lands on (0.5, 0.5).
  const CursorAnalysis a = analyze_events({
      {Move, 0, 500, 500},
      {Down, 100, 500, 500, CursorShape::Hand, 0, 1000},
      {Move, 150, inf, 500, CursorShape::Hand},
      {Move, 160, 500, 500, CursorShape::Hand, 1000, 0},
      {Move, 200, 510, 500, CursorShape::Hand},
  });
  std::vector<double> position_times;
  for (const auto& p : a.positions()) position_times.push_back(p.time);
  EXPECT_EQ(position_times, (std::vector<double>{0.0, 0.2}));
  EXPECT_EQ(focus(a), (std::vector<Focus>{{0.2, 0.5f, 0.5f, 0.1f}}));
  EXPECT_EQ(shapes(a), (std::vector<std::pair<double, int>>{{0.0, 0}, {0.1, 4}}));
  EXPECT_TRUE(a.is_pressed_at(0.1));
  // Stops the test here if the list is empty, before the next line indexes it. The press has no
  // Up, so it ends at the last event: 0.2 - 0.1.
  ASSERT_EQ(a.presses().size(), 1u);
  EXPECT_DOUBLE_EQ(a.presses()[0].duration, 0.1);
}

TEST_F(Analysis, HostileFilesFailAndOddTimesDoNot) {
  const fs::path fifo = dir_ / "fifo.cursor";
  // Opening a FIFO for reading normally waits for a writer, so `analyze` must refuse it at once or
  // this test would hang. /dev/zero, in turn, never ends.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(failure([&] { analyze(fifo); }), fifo.string() + ": not a regular file");
  EXPECT_EQ(failure([&] { analyze(dir_.path()); }), dir_.path().string() + ": not a regular file");
  EXPECT_EQ(failure([&] { analyze("/dev/zero"); }), "/dev/zero: not a regular file");

  // Damage fails the whole analysis.
  std::string damaged("\0\0\0\1\0\0\0\x1e", 8);
  damaged.append(30, '\0');
  tavmir_test_support::write_file(path_, damaged);
  EXPECT_EQ(failure([&] { analyze(path_); }), "Unknown cursor event kind");

  std::vector<Ev> events;
  for (int i = 0; i < 10; ++i) events.push_back({Move, i, 500, 500});
  write_events(events);
  // The limit counts entries as they are added, before nearby focus points merge, and is checked
  // after each event. With 16-byte positions and shape changes and 24-byte focus points, the total
  // runs 32, 72, 112, so the third event passes 100. All ten events need 392 bytes, well under the
  // limit below.
  EXPECT_EQ(failure([&] { analyze(path_, 100); }),
            "Cursor tracking file is too large: " + tavmir::utf8::debug_quoted(path_.native()));
  EXPECT_EQ(analyze(path_, 10 * 1024).positions().size(), 10u);

  // Times that run backwards, stand still, or are no number: answers, not failures.
  auto file = tavmir_cursor_serde::write_header(path_);
  for (int i = 0; i < 20000; ++i) {
    CursorEvent e;
    // A timescale of 0 makes the time plus or minus infinity. The first event's time is infinite,
    // so no later event counts as 0.4 s newer and the window empties only through its limit of 256
    // entries.
    e.time = {i % 4 == 0 ? 5 : 1000 - i, i % 7 == 0 ? 0 : 1000};
    e.x = static_cast<float>(i % 3);
    e.y = 1;
    e.width = 2;
    e.height = 2;
    e.kind = static_cast<CursorEventKind>(i % 3);
    e.cursor = static_cast<CursorShape>(i % 19);
    tavmir_cursor_serde::write_event(file, e);
  }
  const CursorAnalysis odd = analyze(path_);
  EXPECT_FALSE(odd.positions().empty());
  // With unordered times the search may land on any entry, so no exact answer is expected. The
  // count still never exceeds the list's size, which keeps the index in range.
  for (double t : {-1e9, 0.0, 0.5, 1e9, kNaN}) {
    (void)odd.focus_at(t);
    (void)odd.position_at(t);
    EXPECT_LE(odd.cursor_at(t), kNoCursorShape);
    (void)odd.is_pressed_at(t);
  }
}

}  // namespace analysis_test
