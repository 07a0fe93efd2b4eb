// Random edits on random projects: whatever the sequence of cuts, deletes, splits, moves,
// trims, untrims and scene edits, every clip segment finds its clip, no segment that an
// edit touched is shorter than the drop threshold, and undo and redo restore each step.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "editing_support.hpp"
#include "tavmir_store/entity_lookup.hpp"

namespace editing_test {
namespace editing_property_test {

// All the randomness of a run comes from one seeded engine, so the seed in a failure message is
// enough to repeat it with the same standard library. Adding or removing a single draw changes
// everything drawn after it.
class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  // From 0 to n - 1. `n` must be at least 1, because the distribution needs its lower bound not to
  // exceed the upper; callers check for empty containers first.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  // Rounded to four decimals: 1.23456 becomes 12345.6, then 12346, then 1.2346. Either bound can
  // come out.
  double seconds(double lo, double hi) {
    // Whole ticks, as the front end would send them, now and then a stray value.
    return std::round(std::uniform_real_distribution<double>(lo, hi)(engine_) * 10000) / 10000;
  }
  // Refers into `items`, which must not be empty and must outlive the use of the result.
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(below(static_cast<int>(items.size())))];
  }

 private:
  std::mt19937 engine_;
};

// The ids a clip segment needs to point at its clip, with the source that decides between an audio
// and a video segment.
struct TakeRef {
  std::string scene;
  std::string take;
  std::string clip;
  std::string source;
};

Project random_project(Random& r) {
  ProjectBuilder b;
  const int scenes = 2 + r.below(3);
  std::vector<TakeRef> clips;
  for (int i = 0; i < scenes; ++i) {
    const std::string scene = "S" + std::to_string(i);
    // Gives the letters b, d, f and h for at most four scenes: rising, with a free letter between
    // neighbours.
    b.scene(scene, std::string(1, static_cast<char>('b' + 2 * i)), "Scene " + std::to_string(i + 1));
    b.project.scenes.at(scene).script = script({"one two three", "four five"});
    // The bound is drawn again at each test. The first take always comes, the second half of the
    // time, and a third never, as 2 is not below 1 + 1.
    for (int t = 0; t < 1 + r.below(2); ++t) {
      const std::string take = scene + "T" + std::to_string(t);
      std::vector<std::pair<std::string, std::string>> take_clips{{take + "c", "cam"}, {take + "m", "mic"}};
      if (r.chance(0.5)) take_clips.emplace_back(take + "s", "scr");
      const std::optional<double> duration = r.chance(0.3) ? std::optional<double>(r.seconds(2, 20)) : std::nullopt;
      b.take(scene, take, take_clips, r.seconds(5, 30), duration, r.chance(0.3) ? 1.0 : 0.0);
      // Collected over all the scenes before any segment is made, which is why the segments have a
      // loop of their own: a segment may then use a take of any scene, earlier or later.
      for (const auto& [clip, source] : take_clips) clips.push_back({scene, take, clip, source});
    }
  }
  const std::vector<std::string> groups{"g1", "g2", "g3"};
  // Runs on across the scenes, so that a segment id is unique in the whole project.
  int n = 0;
  for (int i = 0; i < scenes; ++i) {
    const std::string scene = "S" + std::to_string(i);
    // Drawn again at each test here too: one to six segments, with the higher counts rare, since a
    // seventh of a kind with `k` at 5 passes only on a draw of 5.
    for (int k = 0; k < 1 + r.below(6); ++k) {
      const std::string id = "seg" + std::to_string(n++);
      const double start = r.seconds(0, 15);
      const double duration = r.seconds(0.5, 8);
      std::optional<std::string> group = r.chance(0.5) ? std::optional<std::string>(r.pick(groups)) : std::nullopt;
      // 4 is a layout, 5 a zoom, and the other four values a clip, so about two thirds are clips.
      // The group drawn above is used for clips alone.
      const int kind = r.below(6);
      if (kind == 4) {
        b.add(scene, segment(id, start, duration, layout(camera_fullscreen())));
      } else if (kind == 5) {
        b.add(scene, segment(id, start, duration, zoom(2.0)));
      } else {
        const TakeRef& c = r.pick(clips);  // often another scene's take
        const double clip_start = r.seconds(0, 5);
        if (c.source == "mic") {
          b.add(scene, segment(id, start, duration, audio(c.scene, c.take, c.clip, clip_start), group));
        } else {
          b.add(scene, segment(id, start, duration,
                               video(c.scene, c.take, c.clip, clip_start,
                                     c.source == "scr" ? VideoContentKind::Screen : VideoContentKind::Camera),
                               group));
        }
      }
    }
  }
  return b.build();
}

// Each segment is taken with a chance of one in four, independently of the rest, so the selection
// may span several scenes or be empty.
std::vector<TimelineSelection> random_selection(Random& r, const Project& p) {
  std::vector<TimelineSelection> out;
  for (const auto& [scene_id, scene] : p.scenes) {
    for (const auto& [id, s] : scene.timeline.segments) {
      if (r.chance(0.25)) out.push_back({scene_id, id});
    }
  }
  return out;
}

TimelinePosition random_position(Random& r, const Project& p) {
  // Of 20 values, one each gives NaN, a huge number and a negative one; three give a position
  // within a scene, which may lie before its start; the other fourteen give a plain position from
  // 0 to 40.
  const int k = r.below(20);
  if (k == 0) return at(std::numeric_limits<double>::quiet_NaN());
  if (k == 1) return at(1e300);
  if (k == 2) return at(-5);
  if (k < 6 && !p.scenes.empty()) {
    auto it = p.scenes.begin();
    std::advance(it, r.below(static_cast<int>(p.scenes.size())));
    return in(it->first, r.seconds(-1, 12));
  }
  return at(r.seconds(0, 40));
}

std::optional<std::string> random_scene(Random& r, const Project& p) {
  // Must come before the draw, as `below` cannot take 0.
  if (p.scenes.empty()) return std::nullopt;
  auto it = p.scenes.begin();
  std::advance(it, r.below(static_cast<int>(p.scenes.size())));
  return it->first;
}

// Runs one random command; false when it failed (the harness checked that nothing changed).
bool random_edit(Random& r, Harness& h, std::string& name) {
  // A copy, so the ids drawn from it stay valid while the command changes the harness's project.
  const Project p = h.project();
  const auto selection = random_selection(r, p);
  const double a = r.seconds(0, 30);
  // Never before `a`, but possibly equal to it, so empty ranges are tried as well.
  const double b = a + r.seconds(0, 6);
  std::string error;
  switch (r.below(11)) {
    case 0: {
      name = "cut";
      error = h.failure(CommandKind::ProjectTimelineCutRange{range(a, b), selection, r.chance(0.7)});
      break;
    }
    case 1: {
      name = "delete";
      CommandKind::ProjectTimelineDelete d{};
      d.selection = selection;
      d.prefers_collapsing = r.chance(0.7);
      error = h.failure(d);
      break;
    }
    case 2: {
      name = "split";
      CommandKind::ProjectTimelineSplit s{};
      s.position = random_position(r, p);
      // Otherwise the field keeps its initial value, so a split is tried both with and without a
      // selection.
      if (r.chance(0.5)) s.selection = selection;
      error = h.failure(s);
      break;
    }
    case 3: {
      name = "move";
      CommandKind::ProjectTimelineMove m{};
      m.selection = selection;
      m.earliest_position = random_position(r, p);
      error = h.failure(m);
      break;
    }
    case 4: {
      name = "right trim";
      CommandKind::ProjectTimelineClipRightTrim t{};
      t.range = range(a, b);
      t.selection = selection;
      error = h.failure(t);
      break;
    }
    case 5: {
      name = "left trim";
      CommandKind::ProjectTimelineClipLeftTrim t{};
      t.range = range(a, b);
      t.selection = selection;
      t.collapse = r.chance(0.5);
      error = h.failure(t);
      break;
    }
    case 6: {
      name = "untrim";
      if (r.chance(0.5)) {
        CommandKind::ProjectTimelineClipRightUntrim u{};
        u.range = range(a, b);
        u.selection = selection;
        u.shift = r.chance(0.7);
        error = h.failure(u);
      } else {
        CommandKind::ProjectTimelineClipLeftUntrim u{};
        u.range = range(a, b);
        u.selection = selection;
        error = h.failure(u);
      }
      break;
    }
    case 7: {
      name = "scene split";
      const auto scene = random_scene(r, p);
      // Nothing to run on: reported like a failed command, so the caller does not count it.
      if (!scene) return false;
      error = h.failure(CommandKind::ProjectSceneSplit{r.below(30)}, scene_scope(*scene));
      break;
    }
    case 8: {
      name = "scene merge";
      const auto scene = random_scene(r, p);
      if (!scene) return false;
      error = h.failure(CommandKind::ProjectSceneMergeWithPrevious{}, scene_scope(*scene));
      break;
    }
    case 9: {
      name = "scene delete";
      const auto scene = random_scene(r, p);
      // Needs two scenes, so that this edit does not remove the last one.
      if (!scene || p.scenes.size() < 2) return false;
      error = h.failure(CommandKind::ProjectSceneDelete{}, scene_scope(*scene));
      break;
    }
    default: {
      name = "take delete";
      const auto scene = random_scene(r, p);
      if (!scene || p.scenes.at(*scene).takes.empty()) return false;
      error = h.failure(CommandKind::TakeDelete{}, take_scope(*scene, p.scenes.at(*scene).takes.begin()->first));
      break;
    }
  }
  // `failure` gives the error text, and an empty one means the command went through.
  return error.empty();
}

TEST(EditingProperties, RandomEditsKeepTheProjectSound) {
  int applied = 0;
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    Random r(seed);
    Harness h(random_project(r));
    for (int step = 0; step < 10; ++step) {
      const Project before = h.project();
      // Taken before the edit, to compare with when the edit turns out to change nothing.
      const auto history = h.history();
      std::string name;
      if (!random_edit(r, h, name)) continue;
      ++applied;
      const Project after = h.project();
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + " " + name;
      // A command may succeed without effect, for example with an empty selection. It still counts
      // as applied, but an undo here would take back an earlier edit, so the step ends after the
      // history check.
      if (after == before) {
        // Nothing to take back: no step of the user's.
        EXPECT_EQ(h.history(), history) << where;
        continue;
      }
      for (const auto& [scene_id, scene] : after.scenes) {
        for (const auto& [id, s] : scene.timeline.segments) {
          const auto* v = std::get_if<SceneTimelineSegmentKind::VideoClip>(&s.kind.value);
          const auto* au = std::get_if<SceneTimelineSegmentKind::AudioClip>(&s.kind.value);
          if (v != nullptr) {
            // Looked up by the ids the segment itself holds, not by the scene it lies in, as the
            // two may differ.
            EXPECT_NE(get_clip(after, v->scene_id, v->take_id, v->clip_id), nullptr) << where << " " << id;
          }
          if (au != nullptr) {
            EXPECT_NE(get_clip(after, au->scene_id, au->take_id, au->clip_id), nullptr) << where << " " << id;
          }
          // The old segment is sought under the same scene and id, so one that moved to another
          // scene counts as new and is checked too.
          const auto old_scene = before.scenes.find(scene_id);
          const SceneTimelineSegment* old = nullptr;
          if (old_scene != before.scenes.end()) {
            const auto found = old_scene->second.timeline.segments.find(id);
            if (found != old_scene->second.timeline.segments.end()) old = &found->second;
          }
          if (old == nullptr || !(*old == s)) {
            EXPECT_GE(tavmir_interval_utils::seconds_to_ticks(s.duration), 10) << where << " " << id;
          }
        }
      }
      // The redo brings the project back to `after`, so the next step builds on this edit. Both
      // checks end the test when they fail, since later steps would start from a wrong state.
      h.undo();
      ASSERT_EQ(h.project(), before) << where;
      h.redo();
      ASSERT_EQ(h.project(), after) << where;
    }
  }
  // Out of 240 attempts. Without this floor the test could pass with nearly all commands failing
  // and nothing checked.
  EXPECT_GT(applied, 150) << applied;
}

}  // namespace editing_property_test
}  // namespace editing_test
