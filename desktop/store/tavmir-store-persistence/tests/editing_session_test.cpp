// Seeded random editing sessions on a small project with real recorded media, as a page
// sends them: timeline edits, scene and take commands (some at the edges, some refused),
// undo and redo, and now and then a save by difference as the project actor makes it and a
// reopen from the file. After every step: no segment starts before 0 or plays more of its
// clip than its media holds from where the clip starts reading; each command's undo gives
// back exactly the project before it and its redo the project after it; a command that
// changes nothing leaves the history as it was; every save succeeds; a reopened project is
// what the file kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_test_support/media.hpp"

namespace editing_session_test {

using namespace persistence_test;
namespace st = tavmir_store;
namespace fs = std::filesystem;
using K = st::CommandKind;
using tavmir_store_persistence::project::Changes;
using tavmir_store_persistence::project::ProjectDatabase;

constexpr int kSeeds = 10;
constexpr int kSteps = 80;
// Positions travel in whole ticks (0.1 ms); a piece shorter than the drop threshold (1 ms)
// is dropped. Smaller differences are rounding.
constexpr double kSlack = 0.001;

// ------------------------------------------------------------------ the recordings

struct Recording {
  std::string take;
  std::string scene;
  struct File {
    std::string source;  // the project source: "cam", "mic" or "scr"
    double seconds;      // as asked of ffmpeg
    double offset;       // the clip's start offset into its media
    double duration = 0; // as ffprobe reads the file
  };
  std::vector<File> files;
};

double probed_seconds(const fs::path& path) {
  const std::string json = tavmir_test_support::ffprobe(path, {"-show_entries", "format=duration"});
  std::smatch m;
  if (!std::regex_search(json, m, std::regex(R"re("duration"\s*:\s*"([0-9.]+)")re"))) {
    throw std::runtime_error("no duration in " + json);
  }
  return std::stod(m[1].str());
}

// Three takes of a camera, a microphone and a screen, one per scene, made once for every
// seed: files of a few seconds each, the microphone of the first starting 1.462 s into its
// file, as a recording that began late.
const std::vector<Recording>& recordings() {
  static const std::vector<Recording> made = [] {
    static tavmir_test_support::TempDir dir;
    std::vector<Recording> out{
        {"T1", "S1", {{"cam", 4.0, 0.0}, {"mic", 4.0, 1.462}, {"scr", 4.2, 0.0}}},
        {"T2", "S2", {{"cam", 3.2, 0.3}, {"mic", 2.9, 0.0}, {"scr", 3.0, 0.0}}},
        {"T3", "S3", {{"cam", 4.6, 0.0}, {"mic", 4.8, 0.25}, {"scr", 5.0, 0.0}}},
    };
    for (Recording& r : out) {
      for (Recording::File& f : r.files) {
        const fs::path path = dir / (r.take + "-" + f.source + (f.source == "mic" ? ".m4a" : ".mp4"));
        const std::string t = std::to_string(f.seconds);
        if (f.source == "mic") {
          tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", t, "-c:a",
                                       "aac", path.string()});
        } else {
          const std::string picture = f.source == "cam" ? "testsrc=size=160x120:rate=30" : "testsrc2=size=320x180:rate=30";
          tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", picture, "-t", t, "-c:v", "libx264", "-preset", "ultrafast",
                                       "-pix_fmt", "yuv420p", path.string()});
        }
        f.duration = probed_seconds(path);
      }
    }
    return out;
  }();
  return made;
}

// ------------------------------------------------------------------ the session

st::ProjectSource project_source(const std::string& id, st::SourceKind kind) {
  st::ProjectSource s{};
  s.id = id;
  s.seq.value = id;
  s.name = id;
  s.kind = std::move(kind);
  return s;
}

st::Scope project_scope() { return st::Scope::Project{st::ProjectScope{"P"}}; }
st::Scope scene_scope(const std::string& scene) { return st::Scope::Scene{st::SceneScope{"P", scene}}; }
st::Scope take_scope(const std::string& scene, const std::string& take) {
  return st::Scope::Take{st::TakeScope{.project_id = "P", .take_id = take, .scene_id = scene}};
}
st::Scope media_scope(const std::string& media) { return st::Scope::Media{st::MediaScope{media, "P"}}; }

class FixedClock final : public st::store::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  }
};

class CountingIds final : public st::store::IdGenerator {
 public:
  std::string new_id() override { return "id-" + std::to_string(++count_); }

 private:
  int count_ = 0;
};

tavmir_rich_text::RichText script(const std::string& words) {
  tavmir_rich_text::TextNode node;
  node.text = words;
  tavmir_rich_text::ParagraphNode paragraph;
  paragraph.content.push_back(tavmir_rich_text::InlineNode{tavmir_rich_text::InlineNode::Text{node}});
  tavmir_rich_text::RichText text;
  text.content.push_back(tavmir_rich_text::BlockNode{tavmir_rich_text::BlockNode::Paragraph{paragraph}});
  return text;
}

// One store holding the project "P", its file, and what changed since the last save, as the
// project actor follows it.
class Session {
 public:
  explicit Session(fs::path file) : file_(std::move(file)), database_(open_project(file_)) { fresh_store(); }

  // The project as the program makes it: three scenes, a take recorded in each, their media
  // read, and takes laid on the timelines. None of it is in the undo history.
  void record() {
    st::Project created{};
    created.id = "P";
    created.name = "Random edits";
    created.sources.emplace("cam", project_source("cam", st::SourceKind::Camera{}));
    created.sources.emplace("mic", project_source("mic", st::SourceKind::Microphone{}));
    created.sources.emplace("scr", project_source("scr", st::SourceKind::Screen{false}));
    program(K::ProjectCreate{created}, std::nullopt);
    std::optional<std::string> after;
    for (int i = 1; i <= 3; ++i) {
      st::Scene scene{};
      scene.id = "S" + std::to_string(i);
      scene.name = "Scene " + std::to_string(i);
      scene.script = script("one two three four five six seven");
      K::ProjectSceneCreate create{};
      create.scene = scene;
      create.after = after;
      program(std::move(create), project_scope());
      after = scene.id;
    }
    for (const Recording& r : recordings()) {
      st::Take take{};
      take.id = r.take;
      take.started_at = 1700000000.5;
      std::vector<st::Media> medias;
      for (const Recording::File& f : r.files) {
        st::Clip clip{};
        clip.id = r.take + "-" + f.source;
        clip.media = "m-" + clip.id;
        clip.source = f.source;
        take.clips.emplace(clip.id, clip);
        st::Media media{};
        media.id = clip.media;
        media.kind = f.source == "mic" ? st::MediaKind::Audio : st::MediaKind::Video;
        media.status = st::MediaStatus::Recording{};
        media.source = "device-" + f.source;
        media.project_source = f.source;
        medias.push_back(std::move(media));
      }
      program(K::TakeCreate{take, medias}, scene_scope(r.scene));
      program(K::TakeEndedAtUpdate{1700000009.0}, take_scope(r.scene, r.take));
      for (const Recording::File& f : r.files) {
        const std::string media = "m-" + r.take + "-" + f.source;
        program(K::MediaStatusUpdate{st::MediaStatus::Ready{}}, media_scope(media));
        program(K::MediaDurationUpdate{f.duration}, media_scope(media));
        if (f.offset > 0) program(K::ClipStartOffsetUpdateAllForMedia{f.offset, media}, project_scope());
      }
    }
    // The first scene plays the third take and then the first; the others their own.
    program(K::ProjectTimelineTakeAddToScene{"S3", "T3", false}, scene_scope("S1"));
    program(K::ProjectTimelineTakeAddToScene{"S1", "T1", false}, scene_scope("S1"));
    program(K::ProjectTimelineTakeAddToScene{"S2", "T2", false}, scene_scope("S2"));
    program(K::ProjectTimelineTakeAddToScene{"S3", "T3", false}, scene_scope("S3"));
  }

  // A command of the page's, recorded for undo; its failure's text, or empty.
  std::string page(K kind, std::optional<st::Scope> scope) {
    st::GenericCommand c;
    c.kind = std::move(kind);
    c.scope = std::move(scope);
    c.interaction = ++interaction_;
    try {
      run(manager_->apply_command(std::move(c)));
    } catch (const std::exception& e) {
      return tavmir::describe(e);
    }
    follow();
    return {};
  }
  void undo() {
    run(manager_->undo("P"));
    follow();
  }
  void redo() {
    run(manager_->redo("P"));
    follow();
  }

  st::Project project() const { return run(manager_->view().read()).root.projects.at("P"); }

  std::pair<std::size_t, std::size_t> history() const { return run(history_counts(*manager_)); }

  // Saves as the project actor does: the changed entities by difference when it can, else
  // the whole project. The failure's text, or empty.
  std::string save() {
    try {
      bool saved = false;
      if (!changes_.all) {
        st::Project part = tavmir_store_persistence::project::changed_part(project(), changes_);
        saved = run(tavmir_store_persistence::project::save_changed(database_, std::move(part), changes_));
      }
      if (!saved) save_project(database_, project());
    } catch (const std::exception& e) {
      changes_ = Changes{};
      return tavmir::describe(e);
    }
    changes_ = Changes::none();
    return {};
  }

  // Closes and opens the project again: what the file holds, in a new store without history.
  st::Project reopen() {
    database_ = open_project(file_);
    st::Project loaded = load_project(database_);
    fresh_store();
    program(K::ProjectCreate{loaded}, std::nullopt);
    changes_ = Changes::none();
    return loaded;
  }

 private:
  void fresh_store() {
    manager_.emplace(st::store::Environment{std::make_shared<FixedClock>(), ids_});
    updates_.emplace(manager_->subscribe());
  }

  void program(K kind, std::optional<st::Scope> scope) {
    st::GenericCommand c;
    c.kind = std::move(kind);
    c.scope = std::move(scope);
    run(manager_->apply_command(std::move(c)));
    follow();
  }

  void follow() {
    while (auto update = updates_->try_recv()) {
      const auto* records = update->patch_records();
      if (records == nullptr) continue;
      for (const auto& record : *records) {
        if (record.patch->touches_persisted_project()) changes_.add(*record.patch);
      }
    }
  }

  static tavmir_async::Task<std::pair<std::size_t, std::size_t>> history_counts(st::manager::StoreManager m) {
    auto histories = co_await m.histories()->read();
    std::optional<st::history::HistoryGuard> history;
    try {
      history.emplace(co_await histories->lock_project("P"));
    } catch (const tavmir::Error&) {
      co_return std::pair<std::size_t, std::size_t>{0, 0};  // nothing has named the project yet
    }
    co_return std::pair<std::size_t, std::size_t>{(*history)->undo.size(), (*history)->redo.size()};
  }

  fs::path file_;
  ProjectDatabase database_;
  std::shared_ptr<CountingIds> ids_ = std::make_shared<CountingIds>();
  std::optional<st::manager::StoreManager> manager_;
  std::optional<st::manager::UpdateReceiver> updates_;
  Changes changes_ = Changes::none();
  std::uint32_t interaction_ = 0;
};

// ------------------------------------------------------------------ the checks

std::string seconds(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", v);
  return text;
}

// The first segment that starts before 0 or plays past what its media holds.
std::optional<std::pair<std::string, std::string>> misplaced(const st::Project& p) {
  for (const auto& [scene_id, scene] : p.scenes) {
    for (const auto& [id, s] : scene.timeline.segments) {
      if (s.start < -kSlack) {
        return std::pair{std::string("before 0"),
                         "segment " + id + " of scene " + scene_id + " starts at " + seconds(s.start) + " s"};
      }
      std::optional<std::tuple<std::string, std::string, std::string, double>> ref;
      if (const auto* v = std::get_if<st::SceneTimelineSegmentKind::VideoClip>(&s.kind.value)) {
        ref.emplace(v->scene_id, v->take_id, v->clip_id, v->clip_start);
      } else if (const auto* a = std::get_if<st::SceneTimelineSegmentKind::AudioClip>(&s.kind.value)) {
        ref.emplace(a->scene_id, a->take_id, a->clip_id, a->clip_start);
      }
      if (!ref) continue;
      const auto& [clip_scene, take, clip_id, clip_start] = *ref;
      const st::Clip* clip = st::get_clip(p, clip_scene, take, clip_id);
      const st::Media* media = clip != nullptr ? st::get_media(p, clip->media) : nullptr;
      if (media == nullptr || !media->duration) continue;
      const double room = clip->duration ? *clip->duration : *media->duration - clip->start_offset;
      if (clip_start < -kSlack || clip_start + s.duration > room + kSlack) {
        return std::pair{std::string("past its media"),
                         "segment " + id + " of scene " + scene_id + " plays clip " + clip_id + " from " +
                             seconds(clip_start) + " to " + seconds(clip_start + s.duration) + " s; the clip holds " +
                             seconds(room) + " s (media " + seconds(*media->duration) + " s, offset " +
                             seconds(clip->start_offset) + " s)"};
      }
    }
  }
  return std::nullopt;
}

// Where two projects differ, roughly: enough to find the step again.
std::string difference(const st::Project& a, const st::Project& b) {
  std::string out;
  for (const auto& [id, scene] : a.scenes) {
    const auto other = b.scenes.find(id);
    if (other == b.scenes.end()) {
      out += " scene " + id + " only before;";
    } else if (!(other->second == scene)) {
      out += " scene " + id + " differs;";
    }
  }
  for (const auto& [id, scene] : b.scenes) {
    if (!a.scenes.contains(id)) out += " scene " + id + " only after;";
  }
  if (!(a.medias == b.medias)) out += " media differ;";
  if (out.empty()) out = " project fields differ";
  return out;
}


// ------------------------------------------------------------------ the page

class Page {
 public:
  explicit Page(std::uint32_t seed) : engine_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  // Whole ticks, as a page sends them.
  double time(double lo, double hi) {
    return std::round(std::uniform_real_distribution<double>(lo, hi)(engine_) * 10000) / 10000;
  }

  // A command of the editing kinds against the project as the page sees it, named for the
  // report.
  std::pair<std::string, std::pair<K, std::optional<st::Scope>>> command(const st::Project& p) {
    const double end = timeline_end(p);
    // Mostly inside the timeline, now and then before or past it.
    const double a = chance(0.9) ? time(0.0, end) : time(-0.5, end + 1.0);
    const double b = a + time(0.0, 3.0);
    switch (below(20)) {
      case 0:
      case 1:
        return {"cut", {K::ProjectTimelineCutRange{range(a, b), selection(p), chance(0.7)}, project_scope()}};
      case 2:
      case 3: {
        K::ProjectTimelineDelete d{};
        d.selection = scene_selection(p);
        d.prefers_collapsing = chance(0.7);
        return {"delete", {std::move(d), project_scope()}};
      }
      case 4: {
        K::ProjectTimelineSplit s{};
        s.position = position(p, end);
        if (chance(0.6)) s.selection = selection(p);
        return {"split", {std::move(s), project_scope()}};
      }
      case 5: {
        K::ProjectTimelineMove m{};
        m.selection = scene_selection(p);
        m.earliest_position = position(p, end);
        return {"move", {std::move(m), project_scope()}};
      }
      case 6: {
        // Trims take a piece off the selection's end or start, as a drag of its edge does.
        K::ProjectTimelineClipRightTrim t{};
        t.selection = scene_selection(p);
        const double at = selection_edge(p, t.selection, true).value_or(b);
        t.range = range(std::max(0.0, at - time(0.0, 1.5)), at);
        t.collapse = chance(0.5);
        return {"right trim", {std::move(t), project_scope()}};
      }
      case 7: {
        K::ProjectTimelineClipLeftTrim t{};
        t.selection = scene_selection(p);
        const double at = selection_edge(p, t.selection, false).value_or(a);
        t.range = range(at, at + time(0.0, 1.5));
        t.collapse = chance(0.5);
        return {"left trim", {std::move(t), project_scope()}};
      }
      case 8:
      case 9: {
        // Untrims reach past the clip's end as often as not.
        K::ProjectTimelineClipRightUntrim u{};
        u.selection = scene_selection(p);
        const double at = selection_edge(p, u.selection, true).value_or(a);
        u.range = range(at, at + time(0.1, 2.0));
        u.shift = chance(0.7);
        return {"right untrim", {std::move(u), project_scope()}};
      }
      case 10: {
        K::ProjectTimelineClipLeftUntrim u{};
        u.selection = scene_selection(p);
        u.range = range(a, b);
        u.shift = chance(0.7);
        return {"left untrim", {std::move(u), project_scope()}};
      }
      case 11: {
        const auto take = any_take(p);
        const std::string target = any_scene(p).value_or("S9");
        if (!take) return {"add take", {K::ProjectTimelineTakeAddToScene{"S1", "T9", false}, scene_scope(target)}};
        return {"add take", {K::ProjectTimelineTakeAddToScene{take->first, take->second, chance(0.3)},
                             scene_scope(target)}};
      }
      case 12: {
        static const std::vector<st::LayoutKind> layouts{
            st::LayoutKind::CameraFullscreen{}, st::LayoutKind::ScreenFullscreen{},
            st::LayoutKind::ScreenWithCameraCorner{}, st::LayoutKind::ScreenWithCameraSide{}};
        std::optional<st::LayoutKind> layout;
        if (chance(0.8)) layout = layouts[static_cast<std::size_t>(below(4))];
        return {"layout", {K::ProjectTimelineLayoutUpdateForRange{range(a, b), layout, chance(0.5)}, project_scope()}};
      }
      case 13:
        return {"zoom", {K::ProjectTimelineScreenZoomCreateForRange{range(a, b), st::ScreenZoom{2.0, std::nullopt}},
                         project_scope()}};
      case 14:
        return {"volume", {K::ProjectTimelineAudioVolumeUpdate{time(0, 1), selection(p)}, project_scope()}};
      case 15:
        return scene_create(p);
      case 16: {
        const std::string scene = any_scene(p).value_or("S9");
        std::optional<std::string> name = "Take " + std::to_string(below(3));
        // Now and then the name it has: a change of nothing.
        if (p.scenes.contains(scene) && chance(0.5)) name = p.scenes.at(scene).name;
        return {"rename scene", {K::ProjectSceneNameUpdate{name}, scene_scope(scene)}};
      }
      case 17: {
        const std::string scene = any_scene(p).value_or("S9");
        switch (below(3)) {
          case 0:
            return {"split scene", {K::ProjectSceneSplit{below(12)}, scene_scope(scene)}};
          case 1:
            return {"merge scene", {K::ProjectSceneMergeWithPrevious{}, scene_scope(scene)}};
          default:
            if (p.scenes.size() < 2) return {"merge scene", {K::ProjectSceneMergeWithPrevious{}, scene_scope(scene)}};
            return {"delete scene", {K::ProjectSceneDelete{}, scene_scope(scene)}};
        }
      }
      case 18: {
        const auto first = any_scene(p);
        const auto anchor = any_scene(p);
        if (!first) return {"move scenes", {K::ProjectScenesMove{{"S9"}, std::nullopt, std::nullopt}, project_scope()}};
        return {"move scenes", {K::ProjectScenesMove{{*first}, std::nullopt, anchor}, project_scope()}};
      }
      default:
        return {"select", {K::ProjectTimelineSelectionUpdate{selection(p), chance(0.5)}, project_scope()}};
    }
  }

 private:
  static st::TimelineRange range(double a, double b) {
    return st::TimelineRange{st::TimelinePosition::Absolute{a}, st::TimelinePosition::Absolute{b}, std::nullopt};
  }

  static double timeline_end(const st::Project& p) {
    double total = 0;
    for (const auto& [id, scene] : p.scenes) {
      double end = 0;
      for (const auto& [sid, s] : scene.timeline.segments) end = std::max(end, s.start + s.duration);
      total += std::max(end, 3.0);
    }
    return total;
  }

  st::TimelinePosition position(const st::Project& p, double end) {
    if (chance(0.4)) {
      if (const auto scene = any_scene(p)) return st::TimelinePosition::Relative{*scene, time(-0.2, 6.0)};
    }
    return st::TimelinePosition::Absolute{time(-0.2, end + 0.5)};
  }

  std::optional<std::string> any_scene(const st::Project& p) {
    if (p.scenes.empty()) return std::nullopt;
    auto it = p.scenes.begin();
    std::advance(it, below(static_cast<int>(p.scenes.size())));
    return it->first;
  }

  std::optional<std::pair<std::string, std::string>> any_take(const st::Project& p) {
    std::vector<std::pair<std::string, std::string>> takes;
    for (const auto& [scene_id, scene] : p.scenes) {
      for (const auto& [take_id, take] : scene.takes) takes.emplace_back(scene_id, take_id);
    }
    if (takes.empty()) return std::nullopt;
    return takes[static_cast<std::size_t>(below(static_cast<int>(takes.size())))];
  }

  // Any segments of any scenes, a few of them stale.
  std::vector<st::TimelineSelection> selection(const st::Project& p) {
    std::vector<st::TimelineSelection> out;
    for (const auto& [scene_id, scene] : p.scenes) {
      for (const auto& [id, s] : scene.timeline.segments) {
        if (chance(0.3)) out.push_back({scene_id, id});
      }
    }
    if (chance(0.1)) out.push_back({"S1", "gone"});
    return out;
  }

  // One to three segments of one scene, as a page selects clips to edit.
  std::vector<st::TimelineSelection> scene_selection(const st::Project& p) {
    std::vector<st::TimelineSelection> out;
    const auto scene = any_scene(p);
    if (!scene) return out;
    const auto& segments = p.scenes.at(*scene).timeline.segments;
    if (segments.empty()) return out;
    for (int i = 1 + below(3); i > 0; --i) {
      auto it = segments.begin();
      std::advance(it, below(static_cast<int>(segments.size())));
      out.push_back({*scene, it->first});
    }
    return out;
  }

  // Where the selected segments end (or start) on the project's timeline, scenes laid one
  // after another.
  static std::optional<double> selection_edge(const st::Project& p, const std::vector<st::TimelineSelection>& items,
                                              bool end_edge) {
    std::vector<const st::Scene*> ordered;
    for (const auto& [id, scene] : p.scenes) ordered.push_back(&scene);
    std::sort(ordered.begin(), ordered.end(), [](const st::Scene* x, const st::Scene* y) { return x->seq < y->seq; });
    double offset = 0;
    std::optional<double> end;
    for (const st::Scene* scene : ordered) {
      double length = 0;
      for (const auto& [sid, s] : scene->timeline.segments) {
        length = std::max(length, s.start + s.duration);
        for (const auto& item : items) {
          if (item.scene_id != scene->id || item.segment_id != sid) continue;
          end = end_edge ? std::max(end.value_or(0), offset + s.start + s.duration)
                         : std::min(end.value_or(offset + s.start), offset + s.start);
        }
      }
      offset += length > 0 ? length : 3.0;
    }
    return end;
  }

  // A new scene after another; now and then a whole copy of an existing scene under a new
  // id (its takes, clips and segments keep theirs), or one without an anchor.
  std::pair<std::string, std::pair<K, std::optional<st::Scope>>> scene_create(const st::Project& p) {
    K::ProjectSceneCreate create{};
    const auto anchor = any_scene(p);
    create.after = anchor;
    create.prevent_focus = chance(0.5);
    std::string name = "new scene";
    if (anchor && chance(0.4)) {
      create.scene = p.scenes.at(*anchor);
      name = "copied scene";
    } else if (chance(0.15)) {
      create.after.reset();
      name = "scene without anchor";
    }
    create.scene.id = "page-" + std::to_string(++scenes_);
    create.scene.name = "Scene " + create.scene.id;
    return {name, {std::move(create), project_scope()}};
  }

  std::mt19937 engine_;
  int scenes_ = 0;
};

// ------------------------------------------------------------------ the test

struct Finding {
  std::string what;  // the broken rule
  int seed;
  int step;
  std::string command;
  std::string detail;
};

TEST(EditingSession, RandomEditsKeepTheProjectTrue) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<Finding> findings;
  int commands = 0;
  int refused = 0;
  int unchanged = 0;
  int undos = 0;
  int redos = 0;
  int saves = 0;
  int reopens = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    tavmir_test_support::TempDir dir;
    Session session(dir / "project.tvproj");
    session.record();
    ASSERT_EQ(session.save(), "");
    Page page(static_cast<std::uint32_t>(seed));
    // The projects before and after each command that undo and redo step through.
    std::vector<st::Project> undoable;
    std::vector<st::Project> redoable;
    std::set<std::string> found;  // each rule once per seed
    bool last_was_undo = false;
    auto find = [&](const std::string& what, int step, const std::string& command, const std::string& detail) {
      if (found.insert(what).second) findings.push_back({what, seed, step, command, detail});
    };
    for (int step = 0; step < kSteps; ++step) {
      const st::Project before = session.project();
      // Undo and redo come in runs, as a user steps back and forth.
      const int action = last_was_undo && page.chance(0.5) ? 12 : page.below(100);
      last_was_undo = false;
      std::string name;
      if (action < 10) {
        name = "undo";
        if (undoable.empty()) continue;
        ++undos;
        session.undo();
        if (!(session.project() == undoable.back())) {
          find("undo exact", step, name, difference(undoable.back(), session.project()));
          break;
        }
        redoable.push_back(before);
        undoable.pop_back();
        last_was_undo = true;
      } else if (action < 16) {
        name = "redo";
        if (redoable.empty()) continue;
        ++redos;
        session.redo();
        if (!(session.project() == redoable.back())) {
          find("redo exact", step, name, difference(redoable.back(), session.project()));
          break;
        }
        undoable.push_back(before);
        redoable.pop_back();
      } else if (action < 24) {
        name = action < 21 ? "save" : "save and reopen";
        ++saves;
        const std::string failed = session.save();
        if (!failed.empty()) {
          find("save", step, name, failed);
          break;
        }
        if (action >= 21) {
          ++reopens;
          const st::Project loaded = session.reopen();
          if (!(loaded == persisted_part(before))) {
            find("reopen keeps the save", step, name, difference(persisted_part(before), loaded));
            break;
          }
          undoable.clear();
          redoable.clear();
        }
      } else {
        auto [what, command] = page.command(before);
        name = what;
        ++commands;
        const auto history = session.history();
        const std::string error = session.page(std::move(command.first), std::move(command.second));
        const st::Project after = session.project();
        if (!error.empty()) {
          ++refused;
          if (!(after == before)) {
            find("a refused command changes nothing", step, name, error);
            break;
          }
          continue;
        }
        if (after == before) {
          ++unchanged;
          if (session.history() != history) find("nothing changed, nothing recorded", step, name, "the history grew");
          continue;
        }
        // Its own undo and redo, at once.
        session.undo();
        if (!(session.project() == before)) {
          find("undo exact", step, name, difference(before, session.project()));
          break;
        }
        session.redo();
        if (!(session.project() == after)) {
          find("redo exact", step, name, difference(after, session.project()));
          break;
        }
        undoable.push_back(before);
        redoable.clear();
      }
      if (const auto wrong = misplaced(session.project())) find(wrong->first, step, name, wrong->second);
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "editing session: " << kSeeds << " seeds, " << commands << " commands (" << refused << " refused, "
            << unchanged << " changing nothing), " << undos << " undos, " << redos << " redos, " << saves
            << " saves, " << reopens << " reopens in " << elapsed << " s\n";
  for (const Finding& f : findings) {
    ADD_FAILURE() << f.what << ": seed " << f.seed << " step " << f.step << " (" << f.command << "): " << f.detail;
  }
}

}  // namespace editing_session_test
