#pragma once

// What the times of a recording can be. A media's duration, a clip's offset into its media
// and a timeline segment's place come from services, pages and project files. A value that
// no file can have (negative, not finite, longer than any recording) is refused where it
// enters the store, and a project file that holds one is repaired as it is read.

#include <string>
#include <string_view>
#include <vector>

#include "tavmir_store/model_store.hpp"

namespace tavmir_store {

// The longest a recording can last: a week.
inline constexpr double kMaxMediaSeconds = 7.0 * 24.0 * 60.0 * 60.0;

// A duration or an offset that a recorded file can have: finite, from 0 to kMaxMediaSeconds.
bool is_possible_media_time(double seconds);
// A place on a scene's timeline: finite, within kMaxMediaSeconds of the scene's start.
bool is_possible_timeline_start(double seconds);

// "The <what> is <seconds> s, which no recording can have (0 to 604800 s)"
std::string impossible_media_time(std::string_view what, double seconds);

// Throw tavmir::Error with the text above for the first impossible value: of a media its
// duration; of a take its clips' start offsets and durations; of a scene its takes and its
// timeline segments' starts and durations; of a project its media and scenes.
void check_media_times(const Media& media);
void check_media_times(const Take& take);
void check_media_times(const Scene& scene);
void check_media_times(const Project& project);

// Makes a project as a file held it possible, saying what it changed, one text per value:
// a media with an impossible duration becomes an error with the text above and loses the
// duration; an impossible clip offset becomes 0 (the start of the file) and an impossible
// clip duration absent (the clip lasts as long as its media); a segment's impossible start
// or duration becomes 0.
std::vector<std::string> repair_media_times(Project& project);

}  // namespace tavmir_store
