/*
 * Converts project data between the in-memory store types and their Persisted twins, in two
 * mirrored overload sets: from_state towards storage and into_state back. Each conversion takes
 * its argument by value and builds a new object, so nothing is shared or kept between calls.
 * Variants are taken apart with std::visit, and nested values go through the overload or helper
 * for their own type. The row builders of the project store call from_state just before encoding a
 * value as JSON, and its row readers call into_state right after decoding. A field added to a type
 * needs a line in both directions, or it is lost on one round trip.
 */
#include "tavmir_store_persistence/convert.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace tavmir_store_persistence {

namespace {

namespace st = tavmir_store;

// Unit-only enums that list the same variants in the same order.
template <class To, class From>
To same_order(From v) {
  // Only the number crosses over, and nothing checks it: value 1 of one enum becomes whatever has
  // value 1 in the other. Inserting or reordering a variant on one side alone would still compile
  // and silently change meanings.
  return static_cast<To>(static_cast<std::underlying_type_t<From>>(v));
}

// An optional argument matches both templates; this one wins because it is the more specialized.
// An absent value stays absent instead of turning into the variant numbered 0.
template <class To, class From>
std::optional<To> same_order(const std::optional<From>& v) {
  if (!v) return std::nullopt;
  return same_order<To>(*v);
}

// Merges several lambdas into one callable for std::visit. The using line lifts each operator()
// into the same scope; without it, calls across the base classes would be ambiguous.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce the closure types, which have no names that could be spelled out.
template <class... F>
Overload(F...) -> Overload<F...>;

// An empty optional stays empty. When a source is present, its content kind crosses by number and
// its layer index unchanged.
std::optional<PersistedLayoutSource> source_from(std::optional<st::LayoutSource> s) {
  if (!s) return std::nullopt;
  return PersistedLayoutSource{same_order<PersistedVideoContentKind>(s->content_kind), s->layer_index};
}

// Exact inverse of source_from, so a layout without a chosen source comes back without one.
std::optional<st::LayoutSource> source_into(std::optional<PersistedLayoutSource> s) {
  if (!s) return std::nullopt;
  return st::LayoutSource{same_order<st::VideoContentKind>(s->content_kind), s->layer_index};
}

// Used by the Custom branch of into_state. The values are positional and must follow the member
// order of the target struct; swapping two of the same type would compile and distort the layout.
st::CustomLayoutSource custom_into(PersistedCustomLayoutSource s) {
  return st::CustomLayoutSource{std::move(s.id), s.x, s.y, s.width, s.height, s.border_radius, s.hide_on_cursor_overlap};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// To the stored forms

PersistedCustomLayoutSource from_state(st::CustomLayoutSource s) {
  // Positional like custom_into, its inverse: a change of member order on either side has to be
  // made in both functions.
  return PersistedCustomLayoutSource{std::move(s.id), s.x, s.y, s.width, s.height, s.border_radius, s.hide_on_cursor_overlap};
}

// The parameter is this function's own copy, so the lambdas take non-const references and move
// strings and lists out of it. A caller that passes an lvalue keeps its object intact.
PersistedLayoutKind from_state(st::LayoutKind kind) {
  using P = PersistedLayoutKind;
  // There is no catch-all lambda, so a new layout alternative fails to compile here until it gets
  // a branch. The lambdas spell out their return type because std::visit needs the same one from
  // each.
  return std::visit(
      Overload{
          [](st::LayoutKind::Custom& k) -> P {
            P::Custom out{};
            out.sources.reserve(k.sources.size());
            // Sources are appended in their original sequence, so the list order survives storage.
            // An empty list gives an empty list.
            for (auto& s : k.sources) out.sources.push_back(from_state(std::move(s)));
            return out;
          },
          [](st::LayoutKind::CameraFullscreen& k) -> P {
            P::CameraFullscreen out{};
            out.camera_source = source_from(std::move(k.camera_source));
            return out;
          },
          [](st::LayoutKind::ScreenFullscreen& k) -> P {
            P::ScreenFullscreen out{};
            out.screen_source = source_from(std::move(k.screen_source));
            return out;
          },
          [](st::LayoutKind::ScreenWithCameraCorner& k) -> P {
            P::ScreenWithCameraCorner out{};
            out.screen_source = source_from(std::move(k.screen_source));
            out.camera_source = source_from(std::move(k.camera_source));
            return out;
          },
          [](st::LayoutKind::ScreenWithCameraSide& k) -> P {
            P::ScreenWithCameraSide out{};
            out.screen_source = source_from(std::move(k.screen_source));
            out.camera_source = source_from(std::move(k.camera_source));
            return out;
          },
      },
      kind.value);
}

// The save code passes the kind of a const segment, so the moves below empty a copy and the
// project being saved stays whole.
PersistedSceneTimelineSegmentKind from_state(st::SceneTimelineSegmentKind kind) {
  using P = PersistedSceneTimelineSegmentKind;
  return std::visit(
      Overload{
          [](st::SceneTimelineSegmentKind::VideoClip& k) -> P {
            // Positional again: the collapse group comes right after the clip start here, whereas
            // AudioClip has the filters in between.
            return P::VideoClip{std::move(k.scene_id),          std::move(k.take_id), std::move(k.clip_id), k.clip_start,
                                std::move(k.collapse_group_id), same_order<PersistedVideoContentKind>(k.content_kind)};
          },
          [](st::SceneTimelineSegmentKind::AudioClip& k) -> P {
            // The two filters and the mode sit between clip_start and collapse_group_id. Both
            // content and cancelling kinds rely on the matching enum order that same_order needs.
            return P::AudioClip{std::move(k.scene_id),
                                std::move(k.take_id),
                                std::move(k.clip_id),
                                k.clip_start,
                                k.volume_filter,
                                k.noise_cancelling_filter,
                                same_order<PersistedNoiseCancellingMode>(k.noise_cancelling_mode),
                                std::move(k.collapse_group_id),
                                same_order<PersistedAudioContentKind>(k.content_kind)};
          },
          [](st::SceneTimelineSegmentKind::Layout& k) -> P {
            P::Layout out{};
            // Recurses into the LayoutKind overload. A segment without a layout keeps an empty
            // layout_kind rather than gaining a default one.
            if (k.layout_kind) out.layout_kind = from_state(std::move(*k.layout_kind));
            return out;
          },
          [](st::SceneTimelineSegmentKind::ScreenZoom& k) -> P {
            P::ScreenZoom out{};
            // Three cases stay distinct: no zoom at all, a zoom without a focus point, and a zoom
            // with one.
            if (k.screen_zoom) {
              PersistedScreenZoom zoom{};
              zoom.zoom_factor = k.screen_zoom->zoom_factor;
              if (const auto& fp = k.screen_zoom->focus_point) {
                // get_if gives null when the focus point holds another alternative. A position of
                // 0.25 and 0.75 is stored as Position{0.25, 0.75}, with no scaling or clamping.
                if (const auto* pos = std::get_if<st::ScreenZoomFocusPoint::Position>(&fp->value)) {
                  zoom.focus_point = PersistedScreenZoomFocusPoint::Position{pos->x_ratio, pos->y_ratio};
                } else {
                  // Whatever is not a Position is stored as Cursor. Unlike the visits, this
                  // compiles unchanged if a third alternative is added, so such a change must be
                  // made here by hand.
                  zoom.focus_point = PersistedScreenZoomFocusPoint::Cursor{};
                }
              }
              out.screen_zoom = std::move(zoom);
            }
            return out;
          },
      },
      kind.value);
}

PersistedMediaKind from_state(st::MediaKind kind) { return same_order<PersistedMediaKind>(kind); }

// Progress and error text are the payloads that travel; the other two states are carried by the
// alternative alone. The save code checks that progress is finite before calling this.
PersistedMediaStatus from_state(st::MediaStatus status) {
  using P = PersistedMediaStatus;
  return std::visit(Overload{
                        [](st::MediaStatus::Recording&) -> P { return P::Recording{}; },
                        [](st::MediaStatus::Ready&) -> P { return P::Ready{}; },
                        [](st::MediaStatus::Recovering& s) -> P { return P::Recovering{s.progress}; },
                        [](st::MediaStatus::Error& s) -> P { return P::Error{std::move(s.error)}; },
                    },
                    status.value);
}

PersistedTranscriptionStatus from_state(st::TranscriptionStatus status) {
  using P = PersistedTranscriptionStatus;
  return std::visit(Overload{
                        [](st::TranscriptionStatus::Pending& s) -> P { return P::Pending{s.progress}; },
                        [](st::TranscriptionStatus::Success& s) -> P {
                          // Rebuilds the transcript level by level, keeping the order of segments
                          // and tokens. Two segments with three and zero tokens give two segments
                          // again, the second one empty.
                          PersistedTranscription t{};
                          t.segments.reserve(s.transcription.segments.size());
                          for (auto& segment : s.transcription.segments) {
                            // The reference stays valid while tokens are added, because the outer
                            // vector does not grow again until the next pass.
                            auto& out = t.segments.emplace_back();
                            out.tokens.reserve(segment.tokens.size());
                            for (auto& token : segment.tokens) {
                              out.tokens.push_back(PersistedTranscriptionToken{std::move(token.text), token.start, token.end});
                            }
                          }
                          return P::Success{std::move(t)};
                        },
                        [](st::TranscriptionStatus::Failed& s) -> P { return P::Failed{std::move(s.error)}; },
                        [](st::TranscriptionStatus::Cancelled&) -> P { return P::Cancelled{}; },
                    },
                    status.value);
}

PersistedSourceKind from_state(st::SourceKind kind) {
  using P = PersistedSourceKind;
  return std::visit(Overload{
                        [](st::SourceKind::Camera&) -> P { return P::Camera{}; },
                        [](st::SourceKind::Microphone&) -> P { return P::Microphone{}; },
                        [](st::SourceKind::Screen& s) -> P { return P::Screen{s.is_window}; },
                    },
                    kind.value);
}

PersistedSourceConfiguration from_state(st::SourceConfiguration configuration) {
  using P = PersistedSourceConfiguration;
  return std::visit(Overload{
                        [](st::SourceConfiguration::Camera& c) -> P { return P::Camera{c.width, c.height, c.framerate}; },
                        [](st::SourceConfiguration::Screen& c) -> P {
                          P::Screen out{};
                          // Without a region the stored region stays empty, which keeps "no region
                          // set" apart from a region whose numbers are zero.
                          if (c.region) out.region = PersistedScreenRegion{c.region->x, c.region->y, c.region->width, c.region->height};
                          return out;
                        },
                    },
                    configuration.value);
}

// The kind goes through its own overload, while the affinities list is moved across without
// conversion.
PersistedLatestProjectSourceConfig from_state(st::LatestProjectSourceConfig config) {
  return PersistedLatestProjectSourceConfig{from_state(std::move(config.project_source_kind)),
                                            std::move(config.preferred_source_affinities)};
}

PersistedPlaybackQuality from_state(st::PlaybackQuality quality) { return same_order<PersistedPlaybackQuality>(quality); }

PersistedVideoEncoderKind from_state(st::VideoEncoderKind kind) {
  // Matched by name, so the numbering of the two enums does not matter here. Any value other than
  // Hardware is stored as HardwareLegacy.
  return kind == st::VideoEncoderKind::Hardware ? PersistedVideoEncoderKind::Hardware
                                                : PersistedVideoEncoderKind::HardwareLegacy;
}

// ---------------------------------------------------------------------------------------
// Back to the state

st::LayoutKind into_state(PersistedLayoutKind kind) {
  using S = st::LayoutKind;
  using P = PersistedLayoutKind;
  // Dispatch goes by type, so the branches may stand in a different order than in from_state. A
  // persisted alternative without a branch would not compile.
  return std::visit(Overload{
                        [](P::CameraFullscreen& k) -> S { return S::CameraFullscreen{source_into(std::move(k.camera_source))}; },
                        [](P::ScreenFullscreen& k) -> S { return S::ScreenFullscreen{source_into(std::move(k.screen_source))}; },
                        [](P::ScreenWithCameraCorner& k) -> S {
                          return S::ScreenWithCameraCorner{source_into(std::move(k.screen_source)),
                                                           source_into(std::move(k.camera_source))};
                        },
                        [](P::ScreenWithCameraSide& k) -> S {
                          return S::ScreenWithCameraSide{source_into(std::move(k.screen_source)),
                                                         source_into(std::move(k.camera_source))};
                        },
                        [](P::Custom& k) -> S {
                          S::Custom out{};
                          out.sources.reserve(k.sources.size());
                          // The helper has its own name, custom_into, rather than being one more
                          // into_state overload.
                          for (auto& s : k.sources) out.sources.push_back(custom_into(std::move(s)));
                          return out;
                        },
                    },
                    kind.value);
}

// The row reader passes a freshly decoded temporary, so ids and lists are moved all the way into
// the segment without copying their contents.
st::SceneTimelineSegmentKind into_state(PersistedSceneTimelineSegmentKind kind) {
  using S = st::SceneTimelineSegmentKind;
  using P = PersistedSceneTimelineSegmentKind;
  return std::visit(
      Overload{
          [](P::VideoClip& k) -> S {
            return S::VideoClip{std::move(k.scene_id),          std::move(k.take_id), std::move(k.clip_id), k.clip_start,
                                std::move(k.collapse_group_id), same_order<st::VideoContentKind>(k.content_kind)};
          },
          [](P::AudioClip& k) -> S {
            // Filled by member name, so this branch does not depend on the member order of the
            // state's AudioClip, as the positional from_state branch does on that of the stored
            // one.
            S::AudioClip out{};
            out.scene_id = std::move(k.scene_id);
            out.take_id = std::move(k.take_id);
            out.clip_id = std::move(k.clip_id);
            out.clip_start = k.clip_start;
            out.collapse_group_id = std::move(k.collapse_group_id);
            out.volume_filter = k.volume_filter;
            out.noise_cancelling_filter = k.noise_cancelling_filter;
            out.noise_cancelling_mode = same_order<st::NoiseCancellingMode>(k.noise_cancelling_mode);
            out.content_kind = same_order<st::AudioContentKind>(k.content_kind);
            return out;
          },
          [](P::Layout& k) -> S {
            S::Layout out{};
            // An absent layout stays absent; a present one is converted by the LayoutKind overload
            // above.
            if (k.layout_kind) out.layout_kind = into_state(std::move(*k.layout_kind));
            return out;
          },
          [](P::ScreenZoom& k) -> S {
            S::ScreenZoom out{};
            if (k.screen_zoom) {
              st::ScreenZoom zoom{};
              zoom.zoom_factor = k.screen_zoom->zoom_factor;
              if (const auto& fp = k.screen_zoom->focus_point) {
                if (const auto* pos = std::get_if<PersistedScreenZoomFocusPoint::Position>(&fp->value)) {
                  zoom.focus_point = st::ScreenZoomFocusPoint::Position{pos->x_ratio, pos->y_ratio};
                } else {
                  // Mirrors from_state: a stored focus point that is not a Position becomes
                  // Cursor, while a missing one skips this block and stays missing.
                  zoom.focus_point = st::ScreenZoomFocusPoint::Cursor{};
                }
              }
              out.screen_zoom = std::move(zoom);
            }
            return out;
          },
      },
      kind.value);
}

st::MediaKind into_state(PersistedMediaKind kind) { return same_order<st::MediaKind>(kind); }

// Restores the payloads as stored: a recovery saved at progress 0.4 comes back at 0.4, still as
// Recovering.
st::MediaStatus into_state(PersistedMediaStatus status) {
  using S = st::MediaStatus;
  using P = PersistedMediaStatus;
  return std::visit(Overload{
                        [](P::Recording&) -> S { return S::Recording{}; },
                        [](P::Ready&) -> S { return S::Ready{}; },
                        [](P::Recovering& s) -> S { return S::Recovering{s.progress}; },
                        [](P::Error& s) -> S { return S::Error{std::move(s.error)}; },
                    },
                    status.value);
}

st::TranscriptionStatus into_state(PersistedTranscriptionStatus status) {
  using S = st::TranscriptionStatus;
  using P = PersistedTranscriptionStatus;
  return std::visit(Overload{
                        [](P::Pending& s) -> S { return S::Pending{s.progress}; },
                        [](P::Success& s) -> S {
                          // The inverse of the nested copy in from_state. Token texts are moved
                          // out of the decoded value, and their start and end times pass through
                          // unchanged.
                          st::Transcription t{};
                          t.segments.reserve(s.transcription.segments.size());
                          for (auto& segment : s.transcription.segments) {
                            auto& out = t.segments.emplace_back();
                            out.tokens.reserve(segment.tokens.size());
                            for (auto& token : segment.tokens) {
                              out.tokens.push_back(st::TranscriptionToken{std::move(token.text), token.start, token.end});
                            }
                          }
                          return S::Success{std::move(t)};
                        },
                        [](P::Failed& s) -> S { return S::Failed{std::move(s.error)}; },
                        [](P::Cancelled&) -> S { return S::Cancelled{}; },
                    },
                    status.value);
}

st::SourceKind into_state(PersistedSourceKind kind) {
  using S = st::SourceKind;
  using P = PersistedSourceKind;
  return std::visit(Overload{
                        [](P::Camera&) -> S { return S::Camera{}; },
                        [](P::Microphone&) -> S { return S::Microphone{}; },
                        [](P::Screen& s) -> S { return S::Screen{s.is_window}; },
                    },
                    kind.value);
}

st::SourceConfiguration into_state(PersistedSourceConfiguration configuration) {
  using S = st::SourceConfiguration;
  using P = PersistedSourceConfiguration;
  return std::visit(Overload{
                        [](P::Camera& c) -> S { return S::Camera{c.width, c.height, c.framerate}; },
                        [](P::Screen& c) -> S {
                          S::Screen out{};
                          // The four numbers are positional as x, y, width, height, the same
                          // sequence from_state writes.
                          if (c.region) out.region = st::ScreenRegion{c.region->x, c.region->y, c.region->width, c.region->height};
                          return out;
                        },
                    },
                    configuration.value);
}

st::LatestProjectSourceConfig into_state(PersistedLatestProjectSourceConfig config) {
  return st::LatestProjectSourceConfig{into_state(std::move(config.project_source_kind)),
                                       std::move(config.preferred_source_affinities)};
}

st::PlaybackQuality into_state(PersistedPlaybackQuality quality) { return same_order<st::PlaybackQuality>(quality); }

st::VideoEncoderKind into_state(PersistedVideoEncoderKind kind) {
  // The fallback is the opposite of from_state's: anything other than HardwareLegacy becomes
  // Hardware. The two named values still survive a round trip, but a third would need its own case
  // in both functions.
  return kind == PersistedVideoEncoderKind::HardwareLegacy ? st::VideoEncoderKind::HardwareLegacy
                                                           : st::VideoEncoderKind::Hardware;
}

}  // namespace tavmir_store_persistence
