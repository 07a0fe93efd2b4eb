#pragma once

// The length of a finished fragmented MP4, written into its header. A recording's header is
// written before its first picture ("empty_moov"), so it says every length is 0, and players
// that trust the header (GStreamer) take the start of the last fragment for the end. Once the
// file is finished, its fragments tell how long each track lasts: that goes into the media
// header of each track (`mdhd`), its track header (`tkhd`) and the movie header (`mvhd`),
// the movie's last. Each is a field of its own size rewritten in place: no byte of the file
// moves, and a file cut anywhere while this runs is the file before or after it, or one with
// only some of the lengths, each true.

#include <filesystem>
#include <functional>

namespace tavmir_encode {

// True when lengths were written. False, with nothing written, for a file that is not a
// fragmented MP4 with an empty header of the kind this program writes (a WAV file, a plain
// MP4, one whose movie length is already there, one whose header does not follow its file
// type within a few boxes, one without fragments, edit lists or boxes cut short). Throws
// tavmir::Error when the file cannot be opened, read or written.
// `stop`, when given, is asked before each of the file's boxes is read: once it answers
// true the pass ends there, false and nothing written (an export that was cancelled).
bool write_fragmented_length(const std::filesystem::path& path, const std::function<bool()>& stop = {});
// The same over a descriptor open for reading and writing, which stays open (a file not yet
// under its name); `shown_as` names it in errors.
bool write_fragmented_length(int fd, const std::filesystem::path& shown_as, const std::function<bool()>& stop = {});

}  // namespace tavmir_encode
