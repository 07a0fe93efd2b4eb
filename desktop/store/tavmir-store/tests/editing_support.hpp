/*
 * Builds small projects in memory and runs editing commands on them through a store manager whose
 * time and ids are predictable. ProjectBuilder gathers scenes, takes and segments into a plain
 * Project; Harness seeds a manager with it, sends commands under the project id "P" and hands back
 * the patches that arrive on its subscription. The free functions shorten command arguments, and
 * timeline_text turns a scene's timeline into lines a test compares whole. A scene must be built
 * before takes or segments go into it, and the harness drains its updates after each successful
 * command, so the next one reports just its own patches.
 */
#pragma once

// A project with scenes, takes, media and timelines, built in a few lines, and a store
// manager holding it with a fixed clock and counting ids; for the editing commands' tests.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store_support.hpp"
#include "tavmir_interval_utils/ticks.hpp"

namespace editing_test {

using namespace store_test;

// Seconds since the epoch. A whole number, so it survives the conversion to the clock's ticks and
// back, and a test can compare created_at with it exactly.
inline constexpr double kNow = 1700000000.0;

// Project sources: a camera, a microphone and a screen.
inline ProjectSource source(const std::string& id, SourceKind kind) {
  ProjectSource s{};
  s.id = id;
  s.seq.value = id;
  s.name = id;
  s.kind = std::move(kind);
  return s;
}

// `start` counts from the beginning of the scene that holds the segment, not of the project: a
// segment at 0 in a scene that begins at 10 s plays at 10 s.
inline SceneTimelineSegment segment(const std::string& id, double start, double duration,
                                    SceneTimelineSegmentKind kind, std::optional<std::string> group = std::nullopt) {
  SceneTimelineSegment s{};
  s.id = id;
  s.start = start;
  s.duration = duration;
  s.kind = std::move(kind);
  s.group = std::move(group);
  return s;
}

// A clip segment of the clip `clip` of take `take` in scene `scene`.
inline SceneTimelineSegmentKind video(const std::string& scene, const std::string& take, const std::string& clip,
                                      double clip_start = 0, VideoContentKind content = VideoContentKind::Camera) {
  // The scene and take say where the clip is stored, which need not be the scene the segment is
  // laid in: a segment of S2 can play a clip of S1.
  SceneTimelineSegmentKind::VideoClip v{};
  v.scene_id = scene;
  v.take_id = take;
  v.clip_id = clip;
  // Seconds into the clip at which the segment begins to read; timeline_text prints it as "cs".
  v.clip_start = clip_start;
  v.content_kind = content;
  return SceneTimelineSegmentKind{std::move(v)};
}

inline SceneTimelineSegmentKind audio(const std::string& scene, const std::string& take, const std::string& clip,
                                      double clip_start = 0) {
  SceneTimelineSegmentKind::AudioClip a{};
  a.scene_id = scene;
  a.take_id = take;
  a.clip_id = clip;
  a.clip_start = clip_start;
  a.content_kind = AudioContentKind::Microphone;
  return SceneTimelineSegmentKind{std::move(a)};
}

// Without a kind the segment still exists and takes up its time; just its layout_kind is empty.
inline SceneTimelineSegmentKind layout(std::optional<LayoutKind> kind = std::nullopt) {
  return SceneTimelineSegmentKind{SceneTimelineSegmentKind::Layout{std::move(kind)}};
}

inline SceneTimelineSegmentKind zoom(std::optional<double> factor = std::nullopt) {
  // The focus point is left empty; a test that needs one replaces the segment's kind by hand.
  return SceneTimelineSegmentKind{SceneTimelineSegmentKind::ScreenZoom{ScreenZoom{factor, std::nullopt}}};
}

inline LayoutKind camera_fullscreen() { return LayoutKind{LayoutKind::CameraFullscreen{std::nullopt}}; }
inline LayoutKind screen_fullscreen() { return LayoutKind{LayoutKind::ScreenFullscreen{std::nullopt}}; }

// One paragraph with a single text node for each string. An empty string still makes a paragraph,
// while an empty list makes a text with no blocks.
inline tavmir_rich_text::RichText script(const std::vector<std::string>& paragraphs) {
  tavmir_rich_text::RichText text;
  for (const std::string& words : paragraphs) {
    tavmir_rich_text::TextNode node;
    node.text = words;
    tavmir_rich_text::ParagraphNode paragraph;
    paragraph.content.push_back(tavmir_rich_text::InlineNode{tavmir_rich_text::InlineNode::Text{node}});
    text.content.push_back(tavmir_rich_text::BlockNode{tavmir_rich_text::BlockNode::Paragraph{paragraph}});
  }
  return text;
}

// A project under construction.
struct ProjectBuilder {
  // Open to the tests, which set directly what no builder method covers, such as timeline_range or
  // a media's transcription status.
  Project project;

  ProjectBuilder() {
    // The scope helpers, the default scopes of Harness and its project() all spell out this id, so
    // a change here must be made there too.
    project.id = "P";
    project.name = "project";
    project.sources["cam"] = source("cam", SourceKind{SourceKind::Camera{}});
    project.sources["mic"] = source("mic", SourceKind{SourceKind::Microphone{}});
    project.sources["scr"] = source("scr", SourceKind{SourceKind::Screen{false}});
  }

  // Scenes are ordered by their keys; "a" < "b" < ...
  ProjectBuilder& scene(const std::string& id, const std::string& key, std::optional<std::string> name = std::nullopt) {
    Scene s{};
    s.id = id;
    s.seq.value = key;
    s.name = std::move(name);
    // Naming a scene a second time replaces it, together with the takes and segments added to it
    // so far.
    project.scenes[id] = std::move(s);
    return *this;
  }

  // A take with one clip per (clip id, source id), each on a media "m-<clip>" of `media_seconds`.
  ProjectBuilder& take(const std::string& scene_id, const std::string& take_id,
                       const std::vector<std::pair<std::string, std::string>>& clips, double media_seconds = 100.0,
                       std::optional<double> clip_duration = std::nullopt, double start_offset = 0.0) {
    Take t{};
    t.id = take_id;
    for (const auto& [clip_id, source_id] : clips) {
      Clip c{};
      c.id = clip_id;
      // The media is named after the clip alone, without the take. Clips of two takes therefore
      // need different ids, or the later take overwrites the media of the earlier one.
      c.media = "m-" + clip_id;
      c.source = source_id;
      c.start_offset = start_offset;
      // The offset and the duration are shared by the clips of this call. Without a duration the
      // clip sets no length of its own.
      c.duration = clip_duration;
      t.clips[clip_id] = c;
      Media m{};
      m.id = c.media;
      m.project_source = source_id;
      m.duration = media_seconds;
      project.medias[m.id] = m;
    }
    // at() throws std::out_of_range when scene() has not been called for this id.
    project.scenes.at(scene_id).takes[take_id] = std::move(t);
    return *this;
  }

  // The segment goes in as given, with no check for overlaps or against the media's length; a
  // repeated id within the scene replaces the earlier segment.
  ProjectBuilder& add(const std::string& scene_id, SceneTimelineSegment s) {
    std::string id = s.id;
    project.scenes.at(scene_id).timeline.segments[id] = std::move(s);
    return *this;
  }

  // Returns a copy, so one builder can seed several harnesses that do not affect one another.
  Project build() const { return project; }
};

inline Scope scene_scope(const std::string& scene) { return Scope::Scene{SceneScope{"P", scene}}; }
inline Scope take_scope(const std::string& scene, const std::string& take) {
  return Scope::Take{TakeScope{.project_id = "P", .take_id = take, .scene_id = scene}};
}

// Seconds from the start of the project, whereas in() counts from the start of the named scene. If
// S2 begins at 10 s, at(12) and in("S2", 2) are the same instant.
inline TimelinePosition at(double seconds) { return TimelinePosition{TimelinePosition::Absolute{seconds}}; }
inline TimelinePosition in(const std::string& scene, double seconds) {
  return TimelinePosition{TimelinePosition::Relative{scene, seconds}};
}
// The ends are not put in order: range(6, 4) is how the tests provoke the error for a range that
// ends before it starts.
inline TimelineRange range(double start, double end) { return TimelineRange{at(start), at(end), std::nullopt}; }
inline TimelineRange range(TimelinePosition start, TimelinePosition end) {
  return TimelineRange{std::move(start), std::move(end), std::nullopt};
}
// Pairs of scene id and segment id, kept in the order given. Neither id is looked up here, so a
// selection may name things that do not exist.
inline std::vector<TimelineSelection> select(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<TimelineSelection> out;
  for (const auto& [scene, segment] : items) out.push_back({scene, segment});
  return out;
}

// A store holding one project, with the time fixed and ids "id-1", "id-2", ... in order.
class Harness {
 public:
  // The manager is built before the subscription because the members are declared in that order,
  // and updates_ is made from manager_.
  explicit Harness(const Project& project)
      : manager_(&test_reduce,
                 store::Environment{std::make_shared<FixedClock>(std::chrono::system_clock::time_point(
                                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                            std::chrono::duration<double>(kNow)))),
                                    std::make_shared<CountingIds>()}),
        updates_(manager_.subscribe()) {
    RootPatch patch;
    patch.projects_minsert.emplace(project.id, project);
    run(manager_.apply_command(
        patches_command({GenericPatch{PatchKind::Root{std::move(patch)}, Scope::Root{}}}, std::nullopt)));
    // Throws away the update of the seeding itself; otherwise the first apply() would return it
    // among its own patches.
    drain(updates_);
  }

  // Applies the command, recorded for undo; returns its patches.
  template <class Kind>
  std::vector<GenericPatch> apply(Kind kind, std::optional<Scope> scope = Scope::Project{ProjectScope{"P"}}) {
    GenericCommand c;
    c.kind = std::move(kind);
    c.scope = std::move(scope);
    // A fresh number for each call, starting at 1. program() leaves the field unset, which is what
    // sets the two apart.
    c.interaction = ++interaction_;
    // A failing command throws out of run(), which is what failure() catches.
    run(manager_.apply_command(std::move(c)));
    std::vector<GenericPatch> patches;
    for (auto& update : drain(updates_)) {
      // Updates that carry no patch records are skipped. The rest are copied out in the order of
      // arrival, which tests rely on when they check patches by index.
      if (const auto* records = update.patch_records()) {
        for (const auto& record : *records) patches.push_back(*record.patch);
      }
    }
    return patches;
  }

  // The program's own command (a recording's "take.create"), outside any undo step.
  template <class Kind>
  void program(Kind kind, std::optional<Scope> scope) {
    GenericCommand c;
    c.kind = std::move(kind);
    c.scope = std::move(scope);
    run(manager_.apply_command(std::move(c)));
    drain(updates_);
  }

  // The message of the command's failure; empty when it succeeds.
  template <class Kind>
  std::string failure(Kind kind, std::optional<Scope> scope = Scope::Project{ProjectScope{"P"}}) {
    // A copy taken beforehand, so that a command that throws halfway can be shown to have left
    // nothing behind. On success the command stays applied.
    const Project before = project();
    try {
      apply(std::move(kind), std::move(scope));
    } catch (const std::exception& e) {
      EXPECT_EQ(project(), before) << "a failed command changed the project";
      return e.what();
    }
    return {};
  }

  // Another project beside it, outside any history.
  void add_project(const Project& project) {
    // The readers of this class keep looking at "P"; the added project is reached through root().
    RootPatch patch;
    patch.projects_minsert.emplace(project.id, project);
    run(manager_.apply_command(
        patches_command({GenericPatch{PatchKind::Root{std::move(patch)}, Scope::Root{}}}, std::nullopt)));
    drain(updates_);
  }

  // The recorder as the recording effects leave it, outside any history.
  void set_recorder(Recorder recorder) {
    RootPatch patch;
    patch.recorder = std::move(recorder);
    run(manager_.apply_command(
        patches_command({GenericPatch{PatchKind::Root{std::move(patch)}, Scope::Root{}}}, std::nullopt)));
    drain(updates_);
  }

  // `may_go`: the takes that the user lets the step take away.
  void undo(std::vector<std::string> may_go = {}) {
    // Draining here keeps the patches of the undo out of what the next apply() returns.
    run(manager_.undo("P", std::move(may_go)));
    drain(updates_);
  }
  void redo(std::vector<std::string> may_go = {}) {
    run(manager_.redo("P", std::move(may_go)));
    drain(updates_);
  }

  Root root() const { return run(manager_.view().read()).root; }
  // A full copy of the current state. One taken before a command therefore keeps the old state,
  // and at() throws if "P" is gone.
  Project project() const { return root().projects.at("P"); }
  // The numbers of entries in the project's undo and redo histories.
  std::pair<std::size_t, std::size_t> history() const { return run(history_counts(manager_)); }
  // The inverse patches that the newest undo entry keeps.
  std::size_t newest_entry_patches() const { return run(newest_entry_size(manager_)); }
  // The pointer leads into project_, a copy refreshed by each call: it is valid until the next
  // segment() on this harness and does not follow later commands. Null when the scene or the
  // segment is missing.
  const SceneTimelineSegment* segment(const std::string& scene, const std::string& id) const {
    project_ = project();
    const auto s = project_.scenes.find(scene);
    if (s == project_.scenes.end()) return nullptr;
    const auto found = s->second.timeline.segments.find(id);
    return found == s->second.timeline.segments.end() ? nullptr : &found->second;
  }

 private:
  // The manager is taken by value so that the coroutine's frame owns its copy for as long as it is
  // suspended.
  static tavmir_async::Task<std::pair<std::size_t, std::size_t>> history_counts(manager::StoreManager m) {
    auto histories = co_await m.histories()->read();
    // Declared outside the try block so that the lock outlives it and is still held when the sizes
    // are read.
    std::optional<history::HistoryGuard> history;
    try {
      history.emplace(co_await histories->lock_project("P"));
    } catch (const tavmir::Error&) {
      co_return std::pair<std::size_t, std::size_t>{0, 0};  // no command has named the project yet
    }
    co_return std::pair<std::size_t, std::size_t>{(*history)->undo.size(), (*history)->redo.size()};
  }

  // Unlike history_counts, this lets the error through when the project has no history yet; an
  // empty undo stack gives 0.
  static tavmir_async::Task<std::size_t> newest_entry_size(manager::StoreManager m) {
    auto histories = co_await m.histories()->read();
    auto history = co_await histories->lock_project("P");
    co_return history->undo.empty() ? 0 : history->undo.back().patches.size();
  }

  // Must stay above updates_, since members are initialised in the order of declaration.
  manager::StoreManager manager_;
  manager::UpdateReceiver updates_;
  std::uint32_t interaction_ = 0;
  mutable Project project_;
};

// The segments of a scene as "id start+duration" in seconds (and "cs" clip start for clips),
// ordered by id.
inline std::vector<std::string> timeline_text(const Project& project, const std::string& scene) {
  std::vector<std::string> out;
  // Four decimals, then the trailing zeros go, then a bare point: 2.5 gives "2.5000" and "2.5", 10
  // gives "10.0000", "10." and "10". The point stops the erasing before it reaches the zero of 10.
  // Rounding also hides floating-point noise left by sums.
  auto sec = [](double v) {
    std::string s = fmt::format("{:.4f}", v);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  };
  for (const auto& [id, s] : project.scenes.at(scene).timeline.segments) {
    std::string line = id + " " + sec(s.start) + "+" + sec(s.duration);
    if (const auto* v = std::get_if<SceneTimelineSegmentKind::VideoClip>(&s.kind.value)) line += " cs" + sec(v->clip_start);
    if (const auto* a = std::get_if<SceneTimelineSegmentKind::AudioClip>(&s.kind.value)) line += " cs" + sec(a->clip_start);
    out.push_back(std::move(line));
  }
  return out;
}

using Lines = std::vector<std::string>;

}  // namespace editing_test
