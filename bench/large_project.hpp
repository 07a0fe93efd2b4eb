#pragma once

// A large project for the benchmarks: 1 000 scenes with scripts, 2 takes of 3
// clips each (6 000 clips and medias, every third an audio media with a
// transcription), 10 timeline segments per scene of every kind, and 3 project
// sources.

#include <string>

#include "tavmir_store/project.hpp"

namespace tavmir_bench {

inline constexpr int kLargeScenes = 1000;
inline constexpr int kLargeTakes = 2;
inline constexpr int kLargeClips = 3;
inline constexpr int kLargeSegmentsPerScene = 10;

// The id of the n-th entity of a kind ("scene-", "take-", "clip-", "media-",
// "segment-", "source-"), numbered in creation order across the whole project.
std::string large_id(const char* prefix, int n);

tavmir_store::Project make_large_project();

}  // namespace tavmir_bench
