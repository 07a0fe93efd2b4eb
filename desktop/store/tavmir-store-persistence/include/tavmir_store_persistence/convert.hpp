#pragma once

// The conversions between state values and their stored forms (persisted.tvs). Each takes
// its own copy and cannot fail. The only loss is by design: a layout's placement values,
// which the state does not hold, are written as absent and dropped when read.

#include "tavmir_store/app.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_store_persistence/persisted.hpp"

namespace tavmir_store_persistence {

PersistedSceneTimelineSegmentKind from_state(tavmir_store::SceneTimelineSegmentKind kind);
PersistedLayoutKind from_state(tavmir_store::LayoutKind kind);
PersistedCustomLayoutSource from_state(tavmir_store::CustomLayoutSource source);
PersistedMediaKind from_state(tavmir_store::MediaKind kind);
PersistedMediaStatus from_state(tavmir_store::MediaStatus status);
PersistedTranscriptionStatus from_state(tavmir_store::TranscriptionStatus status);
PersistedSourceKind from_state(tavmir_store::SourceKind kind);
PersistedSourceConfiguration from_state(tavmir_store::SourceConfiguration configuration);
PersistedLatestProjectSourceConfig from_state(tavmir_store::LatestProjectSourceConfig config);
PersistedPlaybackQuality from_state(tavmir_store::PlaybackQuality quality);
PersistedVideoEncoderKind from_state(tavmir_store::VideoEncoderKind kind);

tavmir_store::SceneTimelineSegmentKind into_state(PersistedSceneTimelineSegmentKind kind);
tavmir_store::LayoutKind into_state(PersistedLayoutKind kind);
tavmir_store::MediaKind into_state(PersistedMediaKind kind);
tavmir_store::MediaStatus into_state(PersistedMediaStatus status);
tavmir_store::TranscriptionStatus into_state(PersistedTranscriptionStatus status);
tavmir_store::SourceKind into_state(PersistedSourceKind kind);
tavmir_store::SourceConfiguration into_state(PersistedSourceConfiguration configuration);
tavmir_store::LatestProjectSourceConfig into_state(PersistedLatestProjectSourceConfig config);
tavmir_store::PlaybackQuality into_state(PersistedPlaybackQuality quality);
// "FFmpeg" and "Native", the encoders of earlier versions, read as Hardware.
tavmir_store::VideoEncoderKind into_state(PersistedVideoEncoderKind kind);

}  // namespace tavmir_store_persistence
