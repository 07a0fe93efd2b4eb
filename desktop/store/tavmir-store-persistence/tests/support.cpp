/*
 * Bridges blocking test code to the asynchronous project database and supplies the projects that
 * the tests store. Opening, loading and saving are tasks handed to run, which holds the caller
 * until the task ends. persisted_part gives the value to expect from a load: a copy of a project
 * with the fields the file drops set back to their defaults. random_project builds a varied
 * project from a random generator, with ids that are unique within it. A round trip is right when
 * the loaded project equals the persisted part of the saved one.
 */
#include "support.hpp"

#include <utility>

#include "tavmir_serde/json.hpp"
#include "tavmir_store/media_times.hpp"

namespace persistence_test {

namespace st = tavmir_store;
namespace project = tavmir_store_persistence::project;

project::ProjectDatabase open_project(const std::filesystem::path& path) { return run(project::open_database(path)); }

namespace {

// The handle is taken by value, so the coroutine's frame owns a copy of it across each suspension.
// The whole load goes through the connection of one transaction, which is only read from and so is
// never committed here.
tavmir_async::Task<st::Project> load_task(project::ProjectDatabase db) {
  auto tx = co_await db.manager.begin();
  co_return co_await project::load(tx.connection());
}

// The project is held by reference and not copied into the frame. It has to outlive the task,
// which save_project ensures by blocking until the save is done.
tavmir_async::Task<void> save_task(project::ProjectDatabase db, const st::Project& p) { co_await project::save(db, p); }

}  // namespace

st::Project load_project(const project::ProjectDatabase& db) { return run(load_task(db)); }

void save_project(const project::ProjectDatabase& db, const st::Project& p) { run(save_task(db, p)); }

// Works in two ways. Top-level fields are copied by name, so one not listed here, such as the
// timeline selection, stays at its default, and a newly stored one needs a line. Nested records
// are copied whole and then reset field by field, so a new transient field of a scene, media or
// source needs a reset. Applying it twice changes nothing more.
st::Project persisted_part(const st::Project& p) {
  st::Project out{};
  out.id = p.id;
  out.name = p.name;
  out.scenes = p.scenes;
  out.sources = p.sources;
  out.medias = p.medias;
  // The default is read from a new record instead of being written out, so it follows the type if
  // its default changes. The loop changes the copy in out; p is untouched.
  for (auto& [id, scene] : out.scenes) scene.last_script_update = st::Scene{}.last_script_update;
  for (auto& [id, media] : out.medias) {
    media.location = st::Media{}.location;
    media.cursor_tracking_location = st::Media{}.cursor_tracking_location;
  }
  for (auto& [id, source] : out.sources) source.binded_source = st::ProjectSource{}.binded_source;
  return out;
}

// All choices are drawn from rng, so with one standard library the same generator state and
// arguments give the same project. With scenes at 0 there are no medias and no clips, only the
// four sources.
st::Project random_project(std::mt19937& rng, int scenes, int segments_per_scene) {
  int counter = 0;
  // One counter serves all prefixes, so no id repeats even across kinds: the project is
  // "project-0", the first media "media-1", its source "source-2", its project source "ps-3" and
  // the next media "media-4".
  auto id = [&](const char* prefix) { return std::string(prefix) + "-" + std::to_string(counter++); };
  // Gives 0 to n - 1. n must be above zero, since the remainder by zero is undefined.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto real = [&] { return std::uniform_real_distribution<double>(-1e6, 1e9)(rng); };
  // Durations, offsets and places that a recording can have: a load repairs any other.
  auto media_time = [&] { return std::uniform_real_distribution<double>(0, st::kMaxMediaSeconds)(rng); };
  auto place = [&] { return std::uniform_real_distribution<double>(-st::kMaxMediaSeconds, st::kMaxMediaSeconds)(rng); };
  // The value is built before the coin is tossed, so a dropped id still uses up a number of the
  // counter and leaves a gap.
  auto maybe = [&](auto v) -> std::optional<decltype(v)> {
    if (pick(2) == 0) return std::nullopt;
    return v;
  };
  // The empty string is among the words on purpose: through maybe, an empty text and a missing one
  // both occur, and they must not come back as the same thing. The 6 has to match the number of
  // words.
  auto text = [&] {
    static const char* words[] = {"plain", "é accent", "✓ mark", "quote \" and \\ slash", "line\nbreak", ""};
    return std::string(words[pick(6)]);
  };
  auto layout_source = [&]() -> std::optional<st::LayoutSource> {
    if (pick(3) == 0) return std::nullopt;
    st::LayoutSource s{};
    if (pick(2) == 0) s.content_kind = pick(2) == 0 ? st::VideoContentKind::Camera : st::VideoContentKind::Screen;
    // Takes all 32 bits, so negative indices occur too: 4294967295 becomes -1.
    s.layer_index = static_cast<std::int32_t>(rng());
    return s;
  };

  st::Project p{};
  p.id = id("project");
  p.name = text();
  std::vector<std::string> media_ids;
  for (int m = 0; m < scenes * 2; ++m) {
    st::Media media{};
    media.id = id("media");
    media.kind = pick(2) == 0 ? st::MediaKind::Video : st::MediaKind::Audio;
    switch (pick(4)) {
      case 0: media.status = st::MediaStatus::Recording{}; break;
      case 1: media.status = st::MediaStatus::Ready{}; break;
      case 2: media.status = st::MediaStatus::Recovering{real()}; break;
      default: media.status = st::MediaStatus::Error{text()}; break;
    }
    media.source = id("source");
    media.project_source = id("ps");
    media.duration = maybe(media_time());
    // Case 0 leaves the status unset, which differs from a pending one without a number in case 1.
    switch (pick(6)) {
      case 0: break;
      case 1: media.transcription_status = st::TranscriptionStatus::Pending{std::nullopt}; break;
      case 2: media.transcription_status = st::TranscriptionStatus::Pending{real()}; break;
      case 3: {
        st::Transcription t{};
        // The bound is drawn again on each pass. A first segment appears in 2 of 3 draws, a second
        // needs a 2 and so appears in 2/3 * 1/3 = 2/9 of them, and a third is impossible. The
        // other loops with pick in their condition work alike.
        for (int s = 0; s < pick(3); ++s) {
          auto& segment = t.segments.emplace_back();
          for (int k = 0; k < pick(4); ++k) segment.tokens.push_back(st::TranscriptionToken{text(), real(), real()});
        }
        media.transcription_status = st::TranscriptionStatus::Success{std::move(t)};
        break;
      }
      case 4: media.transcription_status = st::TranscriptionStatus::Failed{text()}; break;
      default: media.transcription_status = st::TranscriptionStatus::Cancelled{}; break;
    }
    // Has three outcomes: unset, true and false.
    if (pick(3) == 0) media.hidden_cursor = pick(2) == 0;
    // Noted before the next line moves the media away; the clips below choose from this list.
    media_ids.push_back(media.id);
    p.medias.emplace(media.id, std::move(media));
  }
  for (int s = 0; s < 4; ++s) {
    st::ProjectSource source{};
    source.id = id("ps");
    // The keys are distinct but order as text, so with more than ten scenes "O10" would come
    // before "O2".
    source.seq.value = "O" + std::to_string(s);
    source.name = text();
    switch (pick(3)) {
      case 0: source.kind = st::SourceKind::Camera{}; break;
      case 1: source.kind = st::SourceKind::Microphone{}; break;
      default: source.kind = st::SourceKind::Screen{pick(2) == 0}; break;
    }
    source.enabled = pick(2) == 0;
    for (int a = 0; a < pick(3); ++a) source.preferred_source_affinities.push_back(text());
    switch (pick(4)) {
      case 0: break;
      case 1: source.preferred_source_configuration = st::SourceConfiguration::Camera{1920, -1, real()}; break;
      // A screen configuration without a region is not the same as no configuration at all, which
      // is case 0.
      case 2: source.preferred_source_configuration = st::SourceConfiguration::Screen{std::nullopt}; break;
      default: source.preferred_source_configuration = st::SourceConfiguration::Screen{st::ScreenRegion{-5, 6, 700, 800}}; break;
    }
    p.sources.emplace(source.id, std::move(source));
  }
  static const char* scripts[] = {
      R"({"selection":null,"content":[]})",
      R"({"selection":{"start":1,"end":3},"content":[{"type":"paragraph","content":[{"type":"text","text":"Hello","bold":true,"italic":null,"code":null,"strike":null}]},{"type":"code-block","content":[{"type":"text","text":"int main() {}","bold":null,"italic":null,"code":true,"strike":null}]},{"type":"bullet-list","content":[{"content":[{"type":"quote","content":[]}]}]},{"type":"ordered-list","start":3,"content":[]},{"type":"heading","level":2,"content":[]}]})",
  };
  for (int s = 0; s < scenes; ++s) {
    st::Scene scene{};
    scene.id = id("scene");
    scene.seq.value = "O" + std::to_string(s);
    scene.name = maybe(text());
    // One scene in three has no script, which must stay distinct from the first script, present
    // but empty.
    if (pick(3) != 0) scene.script = tavmir_serde::json_reader::from_str<tavmir_rich_text::RichText>(scripts[pick(2)]);
    for (int t = 0; t < pick(3); ++t) {
      st::Take take{};
      take.id = id("take");
      take.name = maybe(text());
      take.started_at = real();
      take.ended_at = maybe(real());
      for (int c = 0; c < pick(3); ++c) {
        st::Clip clip{};
        clip.id = id("clip");
        // Picks a media that exists in the project. The list is never empty here, as each scene
        // brought two medias.
        clip.media = media_ids[static_cast<std::size_t>(pick(static_cast<int>(media_ids.size())))];
        clip.source = id("source");
        clip.start_offset = media_time();
        clip.duration = maybe(media_time());
        take.clips.emplace(clip.id, std::move(clip));
      }
      scene.takes.emplace(take.id, std::move(take));
    }
    for (int g = 0; g < segments_per_scene; ++g) {
      st::SceneTimelineSegment segment{};
      segment.id = id("segment");
      segment.start = place();
      segment.duration = media_time();
      segment.edited = pick(2) == 0;
      segment.group = maybe(id("group"));
      segment.order = static_cast<std::int32_t>(rng());
      segment.created_at = real();
      switch (pick(4)) {
        case 0: {
          // The take and clip ids are newly made and name no take of the scene; only the scene id
          // refers to a real record.
          st::SceneTimelineSegmentKind::VideoClip v{scene.id, id("take"), id("clip"), real(), maybe(id("collapse")), std::nullopt};
          if (pick(2) == 0) v.content_kind = st::VideoContentKind::Screen;
          segment.kind = std::move(v);
          break;
        }
        case 1: {
          st::SceneTimelineSegmentKind::AudioClip a{};
          a.scene_id = scene.id;
          a.take_id = id("take");
          a.clip_id = id("clip");
          a.clip_start = real();
          a.collapse_group_id = maybe(id("collapse"));
          a.volume_filter = maybe(real());
          a.noise_cancelling_filter = maybe(real());
          // Draws the mode as a number from 0 to 2, so this line depends on how many modes the
          // enum has.
          if (pick(2) == 0) a.noise_cancelling_mode = static_cast<st::NoiseCancellingMode>(pick(3));
          if (pick(2) == 0) a.content_kind = st::AudioContentKind::Microphone;
          segment.kind = std::move(a);
          break;
        }
        case 2: {
          st::SceneTimelineSegmentKind::Layout l{};
          switch (pick(6)) {
            case 0: break;
            case 1: l.layout_kind = st::LayoutKind::CameraFullscreen{layout_source()}; break;
            case 2: l.layout_kind = st::LayoutKind::ScreenFullscreen{layout_source()}; break;
            case 3: l.layout_kind = st::LayoutKind::ScreenWithCameraCorner{layout_source(), layout_source()}; break;
            case 4: l.layout_kind = st::LayoutKind::ScreenWithCameraSide{layout_source(), layout_source()}; break;
            default: {
              st::LayoutKind::Custom custom{};
              for (int k = 0; k < pick(3); ++k) {
                custom.sources.push_back(st::CustomLayoutSource{id("layer"), -1, 2, 300, 400, 5, maybe(pick(2) == 0)});
              }
              l.layout_kind = std::move(custom);
              break;
            }
          }
          segment.kind = std::move(l);
          break;
        }
        default: {
          st::SceneTimelineSegmentKind::ScreenZoom z{};
          // One in four leaves the zoom unset, unlike a zoom that is present with both its factor
          // and its focus point missing.
          if (pick(4) != 0) {
            st::ScreenZoom zoom{};
            zoom.zoom_factor = maybe(real());
            switch (pick(3)) {
              case 0: break;
              case 1: zoom.focus_point = st::ScreenZoomFocusPoint::Cursor{}; break;
              default: zoom.focus_point = st::ScreenZoomFocusPoint::Position{real(), real()}; break;
            }
            z.screen_zoom = std::move(zoom);
          }
          segment.kind = std::move(z);
          break;
        }
      }
      scene.timeline.segments.emplace(segment.id, std::move(segment));
    }
    p.scenes.emplace(scene.id, std::move(scene));
  }
  return p;
}

}  // namespace persistence_test
