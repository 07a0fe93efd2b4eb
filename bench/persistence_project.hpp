#pragma once

// The record of the persistence benchmarks: 1 000 scenes of one take and 10 timeline
// segments each (10 000 segments), 2 000 media (every other one audio with a
// transcription), 2 000 clips and 3 project sources.

#include "tavmir_store/project.hpp"

namespace tavmir_bench {

tavmir_store::Project make_persistence_project();

}  // namespace tavmir_bench
