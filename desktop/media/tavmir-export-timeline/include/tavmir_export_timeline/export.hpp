#pragma once

// The timeline export: an ExportTimeline (tavmir_export_timeline/model.hpp) written as a
// document for editing software. Only the FCP7 interchange XML exists: one sequence of video
// and audio tracks whose clip items each carry their file (a file URL) and link to the clip
// items of their link group.
//
// The whole document is built before anything is written (file names, ids, frame numbers,
// file URLs, links: every failure of the model happens there); it is then written with our
// own small XML writer (src/fcp7/xml_writer.hpp) to a hidden file beside the path (a
// tavmir::PartialFile), which replaces the path only once whole and synced, with the mode of
// the file it replaces, and is on the drive (its folder synced) when the export returns
// (src/replacing_file.hpp). After a failure no file is left where there was none, and an
// earlier document stays as it was. Ids are unique per document (src/fcp7/types.hpp); links
// follow clip item order, video tracks first.

#include <filesystem>

#include "tavmir_export_timeline/model.hpp"

namespace tavmir_export_timeline {

// Writes the timeline in the options' format. Fails (tavmir::Error) with "Clip media has no
// file name", "Failed to convert media path to URL: " and the quoted path (a relative path,
// a component that is not UTF-8), "Failed to generate a unique ID for " and the base, or
// "<path>: <system error>" when the document cannot be written.
void export_timeline(ExportTimeline timeline, ExportOptions options);

// The FCP7 document (xmeml version 5) at `path`.
void write_fcp7(ExportTimeline timeline, std::filesystem::path path);

}  // namespace tavmir_export_timeline
