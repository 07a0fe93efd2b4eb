// A project made and edited through the real store manager and its reducers, saved to a
// real file and loaded into a fresh store: what the file keeps comes back equal, the rest
// at its default.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/manager.hpp"

namespace store_round_trip_test {

using namespace persistence_test;
namespace st = tavmir_store;
using K = st::CommandKind;
using tavmir_test_support::TempDir;

// Drives one store manager from plain blocking test code. Since run waits for the command's task
// to end, each command is applied before the next one is sent, and project() afterwards sees its
// effect.
class Session {
 public:
  // A command without a scope is how ProjectCreate is sent here; the edits pass the scope they aim
  // at. The counter is raised before use, so the first command carries 1 and no two commands of a
  // session share a number.
  void apply(st::CommandKind kind, std::optional<st::Scope> scope = std::nullopt) {
    st::GenericCommand c;
    c.kind = std::move(kind);
    c.scope = std::move(scope);
    c.interaction = ++interaction_;
    run(manager_.apply_command(std::move(c)));
  }
  // Returns a copy, so a project taken earlier stays as it was while later commands change the
  // store. An id the store does not hold makes at() throw. The default "P" must match the id of
  // the created project and the one the scope helpers below fill in.
  st::Project project(const std::string& id = "P") const { return run(manager_.view().read()).root.projects.at(id); }

 private:
  st::manager::StoreManager manager_;
  std::uint32_t interaction_ = 0;
};

st::Scope project_scope() { return st::Scope::Project{st::ProjectScope{"P"}}; }
st::Scope scene_scope(const std::string& scene) { return st::Scope::Scene{st::SceneScope{"P", scene}}; }
// The struct wants the take before the scene while the parameters come the other way round. All
// are strings, so a swap would compile; the designated names keep them apart.
st::Scope take_scope(const std::string& scene, const std::string& take) {
  return st::Scope::Take{st::TakeScope{.project_id = "P", .take_id = take, .scene_id = scene}};
}
// Here the media id comes first and the project second, the reverse of the scene and source
// scopes.
st::Scope media_scope(const std::string& media) { return st::Scope::Media{st::MediaScope{media, "P"}}; }
st::Scope source_scope(const std::string& source) {
  return st::Scope::ProjectSource{st::ProjectSourceScope{"P", source}};
}
st::TimelineRange range(double start, double end) {
  return st::TimelineRange{st::TimelinePosition::Absolute{start}, st::TimelinePosition::Absolute{end}, std::nullopt};
}

st::ProjectSource project_source(const std::string& id, st::SourceKind kind) {
  st::ProjectSource s{};
  s.id = id;
  s.seq.value = id;
  s.name = id + " source";
  s.kind = std::move(kind);
  return s;
}

// A take of three clips (camera, microphone, screen), each on a media of its own.
std::pair<st::Take, std::vector<st::Media>> take_with_media(const std::string& id, double seconds) {
  // Ids are built from the take's: T1 gives clip "T1-cam" on media "m-T1-cam" at
  // "/tmp/m-T1-cam.mp4". The medias come back in the order camera, microphone, screen, and the
  // test relies on it: index 1 is the audio one.
  st::Take take{};
  take.id = id;
  // The fraction .25, like the 0.125 below, has an exact binary form, so any difference after a
  // reload comes from the storing and not from the literal.
  take.started_at = 1700000000.25;
  std::vector<st::Media> medias;
  for (const char* source : {"cam", "mic", "scr"}) {
    st::Clip clip{};
    clip.id = id + "-" + source;
    clip.media = "m-" + clip.id;
    clip.source = source;
    clip.start_offset = 0.125;
    // The clip is stored as a copy under its own id, because the media below still takes its id
    // from the local one.
    take.clips.emplace(clip.id, clip);
    st::Media media{};
    media.id = clip.media;
    // The string is needed for the comparison: two const char pointers would be compared by
    // address, not by text.
    media.kind = std::string(source) == "mic" ? st::MediaKind::Audio : st::MediaKind::Video;
    media.status = st::MediaStatus::Recording{};
    media.source = std::string("device-") + source;
    media.project_source = source;
    media.duration = seconds;
    media.location = "/tmp/" + media.id + ".mp4";
    medias.push_back(std::move(media));
  }
  // The moves matter, since locals named inside a braced return value would otherwise be copied.
  return {std::move(take), std::move(medias)};
}

// Walks the timelines of all scenes, so a range command given this list reaches S1 and S2 alike.
// The ids are those of the passed copy; after an edit that adds or replaces segments, the list has
// to be built again.
std::vector<st::TimelineSelection> all_segments(const st::Project& p) {
  std::vector<st::TimelineSelection> out;
  for (const auto& [scene_id, scene] : p.scenes) {
    for (const auto& [id, segment] : scene.timeline.segments) out.push_back({scene_id, id});
  }
  return out;
}

// Saves the store's project, loads the file into a fresh store and returns that store's
// copy; checks on the way that the file holds the persisted part and nothing else.
st::Project save_and_reload(const std::filesystem::path& path, const st::Project& in_store) {
  {
    // The inner block ends the saving handle's life before the file is opened again, so the load
    // goes through a newly opened database.
    auto db = open_project(path);
    save_project(db, in_store);
  }
  auto db = open_project(path);
  // persisted_part resets the transient fields, so a loaded project equal to its own persisted
  // part has them all at their defaults.
  const st::Project loaded = load_project(db);
  EXPECT_TRUE(loaded == persisted_part(loaded)) << "a field the file does not keep came back set";
  Session fresh;
  // Going through ProjectCreate also checks that a loaded project can be taken up by a store, not
  // just compared as a value.
  fresh.apply(K::ProjectCreate{loaded});
  return fresh.project();
}

// Two rounds use one path: a project with many kinds of edits is saved and reloaded, then trimmed
// and saved over the first. Checks between the edits and the save make sure the edits took hold,
// since a project left nearly empty would pass the comparisons without proving much.
TEST(StoreRoundTrip, AProjectEditedThroughTheReducersLoadsBackEqual) {
  TempDir dir;
  const auto path = dir / "project.tvproj";
  Session s;

  st::Project created{};
  created.id = "P";
  created.name = "Untitled";
  created.sources.emplace("cam", project_source("cam", st::SourceKind::Camera{}));
  created.sources.emplace("mic", project_source("mic", st::SourceKind::Microphone{}));
  created.sources.emplace("scr", project_source("scr", st::SourceKind::Screen{false}));
  s.apply(K::ProjectCreate{created});

  // Names, scenes and their scripts (a code block among them).
  s.apply(K::ProjectNameUpdate{"Launch video ✓"}, project_scope());
  for (const char* id : {"S1", "S2", "S3"}) {
    st::Scene scene{};
    scene.id = id;
    K::ProjectSceneCreate create{};
    create.scene = scene;
    // S1 is created without an anchor, S2 after S1 and S3 after S2, so each scene named as an
    // anchor already exists.
    if (std::string(id) != "S1") create.after = std::string(id) == "S2" ? "S1" : "S2";
    s.apply(std::move(create), project_scope());
  }
  s.apply(K::ProjectSceneNameUpdate{"Intro"}, scene_scope("S1"));
  // In the raw string the backslashes reach the JSON reader, which turns them into real quotes and
  // a real line break. The script therefore holds characters that a careless text encoding would
  // damage.
  s.apply(K::ProjectSceneScriptUpdate{tavmir_serde::json_reader::from_str<tavmir_rich_text::RichText>(
              R"({"selection":{"start":1,"end":3},"content":[)"
              R"({"type":"paragraph","content":[{"type":"text","text":"Hello \"there\"","bold":true}]},)"
              R"({"type":"code-block","content":[{"type":"text","text":"int main() {}\n","code":true}]},)"
              R"({"type":"heading","level":2,"content":[]}]})")},
          scene_scope("S1"));

  // Takes with their media, on the timelines of two scenes.
  auto [t1, m1] = take_with_media("T1", 6.0);
  // The take and its medias are copied into the command, because m1 is still read for media ids
  // further down.
  s.apply(K::TakeCreate{t1, m1}, scene_scope("S1"));
  auto [t2, m2] = take_with_media("T2", 4.0);
  s.apply(K::TakeCreate{t2, m2}, scene_scope("S2"));
  s.apply(K::TakeNameUpdate{"First try"}, take_scope("S1", "T1"));
  s.apply(K::TakeEndedAtUpdate{1700000006.5}, take_scope("S1", "T1"));
  s.apply(K::ProjectTimelineTakeAddToScene{"S1", "T1", false}, scene_scope("S1"));
  s.apply(K::ProjectTimelineTakeAddToScene{"S2", "T2", false}, scene_scope("S2"));

  // Media updates, a transcription among them.
  for (const auto& media : m1) s.apply(K::MediaStatusUpdate{st::MediaStatus::Ready{}}, media_scope(media.id));
  // Only the first media of T2 is set to recovering and the others are left alone, so one save
  // holds several statuses. The next line empties a duration, to store a missing value beside the
  // set ones.
  s.apply(K::MediaStatusUpdate{st::MediaStatus::Recovering{0.5}}, media_scope(m2[0].id));
  s.apply(K::MediaDurationUpdate{std::nullopt}, media_scope(m2[1].id));
  st::Transcription transcription{{st::TranscriptionSegment{{st::TranscriptionToken{"Hello", 0.5, 0.75},
                                                             st::TranscriptionToken{" world", 0.75, 1.25}}}}};
  s.apply(K::MediaTranscriptionStatusUpdate{st::TranscriptionStatus::Success{transcription}}, media_scope(m1[1].id));
  // Both values are among those that persisted_part resets, so after the reload this media must be
  // back without them.
  s.apply(K::MediaLocationUpdate{"/elsewhere.mp4", "/elsewhere.cursor"}, media_scope(m1[0].id));

  // Timeline edits: a cut, a layout and a zoom over ranges, a split, audio settings.
  s.apply(K::ProjectTimelineCutRange{range(1.0, 2.0), all_segments(s.project()), true}, project_scope());
  s.apply(K::ProjectTimelineLayoutUpdateForRange{
              range(0.0, 3.0),
              st::LayoutKind::ScreenWithCameraCorner{st::LayoutSource{st::VideoContentKind::Screen, 0},
                                                     st::LayoutSource{st::VideoContentKind::Camera, 1}},
              true},
          project_scope());
  s.apply(K::ProjectTimelineScreenZoomCreateForRange{
              range(0.5, 1.5), st::ScreenZoom{2.5, st::ScreenZoomFocusPoint::Position{0.25, 0.75}}},
          project_scope());
  // The split comes before the audio segments are collected, so that the ids gathered below belong
  // to the timeline as it stands after the cut and the split.
  s.apply(K::ProjectTimelineSplit{st::TimelinePosition::Absolute{4.0}, std::nullopt}, project_scope());
  std::vector<st::TimelineSelection> audio;
  // The copy needs a name: a loop over a reference into the temporary returned by project() could
  // outlive it before C++23.
  const st::Project split = s.project();
  for (const auto& [id, segment] : split.scenes.at("S1").timeline.segments) {
    if (std::holds_alternative<st::SceneTimelineSegmentKind::AudioClip>(segment.kind.value)) audio.push_back({"S1", id});
  }
  // This must stop the test and not just note a failure, as audio.front() is used below and is
  // undefined on an empty vector.
  ASSERT_FALSE(audio.empty());
  s.apply(K::ProjectTimelineAudioVolumeUpdate{0.8, audio}, project_scope());
  s.apply(K::ProjectTimelineAudioNoiseCancellingModeUpdate{st::NoiseCancellingMode::Quality, audio}, project_scope());

  // Sources: bound (the binding is not kept, its affinities are), enabled, configured.
  s.apply(K::ProjectSourceBindingUpdate{"device-scr", st::SourceConfiguration::Screen{st::ScreenRegion{1, 2, 640, 480}}},
          source_scope("scr"));
  s.apply(K::ProjectSourceEnabledUpdate{true}, source_scope("cam"));
  // 29.97 has no exact binary form, so equality after the reload needs the whole double to be
  // kept, not a rounded print of it.
  s.apply(K::ProjectSourcePreferredSourceConfigurationUpdate{st::SourceConfiguration::Camera{1280, 720, 29.97}},
          source_scope("cam"));

  // Editor state that the file does not keep.
  s.apply(K::ProjectTimelineSelectionUpdate{{{"S1", audio.front().segment_id}}, false}, project_scope());
  s.apply(K::ProjectTimelineToolUpdate{st::TimelineTool::Cut}, project_scope());

  const st::Project edited = s.project();
  // The edits reached every kind of stored record.
  EXPECT_EQ(edited.scenes.size(), 3u);
  // Two takes with three medias each.
  EXPECT_EQ(edited.medias.size(), 6u);
  int layouts = 0, zooms = 0, edited_clips = 0;
  for (const auto& [id, scene] : edited.scenes) {
    for (const auto& [sid, segment] : scene.timeline.segments) {
      // holds_alternative gives a bool, which adds 0 or 1 to the count.
      layouts += std::holds_alternative<st::SceneTimelineSegmentKind::Layout>(segment.kind.value);
      zooms += std::holds_alternative<st::SceneTimelineSegmentKind::ScreenZoom>(segment.kind.value);
      edited_clips += segment.edited;
    }
  }
  EXPECT_GT(layouts, 0);
  EXPECT_GT(zooms, 0);
  EXPECT_GT(edited_clips, 0);
  // Without a transient field set, the comparisons below could not tell a file that drops such
  // fields from one that keeps them.
  EXPECT_FALSE(edited == persisted_part(edited)) << "the edits should leave transient fields set";

  const st::Project reloaded = save_and_reload(path, edited);
  // The text is compared first because a failure then prints both projects; the plain equality on
  // the next line would only report false.
  EXPECT_EQ(tavmir_serde::to_text(reloaded), tavmir_serde::to_text(persisted_part(edited)));
  EXPECT_TRUE(reloaded == persisted_part(edited));
  EXPECT_EQ(reloaded.scenes.at("S1").script, edited.scenes.at("S1").script);
  EXPECT_FALSE(reloaded.sources.at("scr").binded_source);
  EXPECT_EQ(reloaded.sources.at("scr").preferred_source_affinities, edited.sources.at("scr").preferred_source_affinities);
  EXPECT_TRUE(reloaded.timeline_selection.empty());

  // Further edits, deletions among them, then a second save over the same file.
  s.apply(K::ProjectSceneDelete{}, scene_scope("S3"));
  // T2 is the one take of S2, so the scene stays while its takes become empty, as checked below.
  s.apply(K::TakeDelete{}, take_scope("S2", "T2"));
  std::vector<st::TimelineSelection> layout_segments;
  const st::Project trimmed = s.project();
  for (const auto& [id, segment] : trimmed.scenes.at("S1").timeline.segments) {
    if (std::holds_alternative<st::SceneTimelineSegmentKind::Layout>(segment.kind.value)) {
      layout_segments.push_back({"S1", id});
    }
  }
  ASSERT_FALSE(layout_segments.empty());
  s.apply(K::ProjectTimelineDelete{layout_segments, false}, project_scope());
  s.apply(K::ProjectScenesMove{{"S2"}, "S1", std::nullopt}, project_scope());
  // The name and the transcription were stored by the first save. Setting them to nothing checks
  // that a second save clears an old value instead of leaving it in place.
  s.apply(K::ProjectSceneNameUpdate{std::nullopt}, scene_scope("S1"));
  s.apply(K::MediaTranscriptionStatusUpdate{std::nullopt}, media_scope(m1[1].id));
  s.apply(K::ProjectNameUpdate{"Launch video, final"}, project_scope());

  const st::Project later = s.project();
  EXPECT_FALSE(later.scenes.contains("S3"));
  EXPECT_TRUE(later.scenes.at("S2").takes.empty());
  // The file still holds the rows of the first save, so this one has to remove and overwrite as
  // well as add.
  const st::Project reloaded_later = save_and_reload(path, later);
  EXPECT_EQ(tavmir_serde::to_text(reloaded_later), tavmir_serde::to_text(persisted_part(later)));
  EXPECT_TRUE(reloaded_later == persisted_part(later));
  // The rows of what was deleted are gone from the file, not only unread.
  EXPECT_EQ(query(path, "SELECT count(*) FROM scenes WHERE id = 'S3'; SELECT count(*) FROM takes WHERE id = 'T2';"
                        "SELECT count(*) FROM clips WHERE take_id = 'T2'; SELECT count(*) FROM projects"),
            "0\n0\n0\n1\n");
}

}  // namespace store_round_trip_test
