/*
 * Turns an export timeline into FCP7 XML in two passes: build_sequence fills a whole Fcp7Sequence
 * in memory, and write_document then walks it element by element into an XmlWriter. The building
 * pass shares one Fcp7Context, whose used_ids grows with each clip and whose timebase turns
 * seconds into frames; the writing pass only reads it. Links are made once both track lists exist,
 * since they copy the final clip item ids. write_fcp7 opens the output after building has
 * succeeded and commits it after the last end tag, so an exception on the way never reaches the
 * commit.
 */
#include "fcp7/document.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "fcp7/media_path.hpp"
#include "replacing_file.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_export_timeline/export.hpp"

namespace tavmir_export_timeline::fcp7 {

namespace {

// Compared byte for byte, so an upper case extension such as "PNG" does not count as a still
// image.
constexpr std::array<std::string_view, 7> kStillImageExtensions = {"png", "jpg", "gif", "bmp", "jpeg", "tiff", "webp"};

bool is_still_image(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".png" has its only dot at 0 and is no
  // still image, while "a.b.jpeg" is judged by "jpeg".
  if (dot == std::string_view::npos || dot == 0) return false;
  return std::find(kStillImageExtensions.begin(), kStillImageExtensions.end(), name.substr(dot + 1)) !=
         kStillImageExtensions.end();
}

Fcp7ClipItem clip_item(const ExportClip& clip, bool video, Fcp7Context& context) {
  std::optional<std::string> name = file_name(clip.media_path);
  if (!name) throw tavmir::Error("Clip media has no file name");
  std::optional<std::string> url = file_url(clip.media_path);
  // A name that is not UTF-8 gets through file_name with replacement characters, so it is this
  // check that turns such a path away.
  if (!url) {
    throw tavmir::Error("Failed to convert media path to URL: " + tavmir::utf8::debug_quoted(clip.media_path.native()));
  }
  const std::uint32_t timebase = context.timebase;
  Fcp7ClipItem item;
  // The file id first: the first clip of a file name gets the bare name as its file id.
  item.file.id = generate_unique_id(context.used_ids, *name);
  item.file.name = *name;
  item.file.pathurl = std::move(*url);
  // A still image on a video track has a file of one frame whatever its media_duration; on an
  // audio track the same name keeps the given length, 10 s at 60 giving 600.
  item.file.duration = video && is_still_image(*name) ? 1 : frames(clip.media_duration, timebase);
  // The bare name is in used_ids by now, taken just above or by an earlier clip, so a clip item id
  // carries a number suffix.
  item.id = generate_unique_id(context.used_ids, *name);
  // Moved last, because the ids and the still image check read the name.
  item.name = std::move(*name);
  const double length = clip.end - clip.start;
  item.start = frames(clip.start, timebase);
  item.end = frames(clip.end, timebase);
  // Rounded from the length in seconds, not taken as end minus start in frames: 0.01 to 0.02 s at
  // 60 gives start 1, end 1 and duration 1.
  item.duration = frames(length, timebase);
  item.in = frames(clip.media_start, timebase);
  // Summed in seconds before rounding: a clip from 1.5 to 4.25 s with media_start 2 has out 4.75
  // s, which is 285 at 60.
  item.out = frames(length + clip.media_start, timebase);
  item.link_group = clip.link_group;
  return item;
}

std::vector<Fcp7Track> tracks(const std::vector<ExportTrack>& model, bool video, Fcp7Context& context) {
  std::vector<Fcp7Track> out;
  out.reserve(model.size());
  for (const ExportTrack& track : model) {
    // A model track without clips still makes a track here, so positions match the model.
    Fcp7Track& made = out.emplace_back();
    for (const ExportClip& clip : track.clips) made.clip_items.push_back(clip_item(clip, video, context));
  }
  return out;
}

// Every clip item of a group links to every member, itself included, in clip item order:
// video tracks first, then audio tracks.
void link(Fcp7Sequence& sequence) {
  std::map<std::string, std::vector<Fcp7Link>> groups;
  auto each = [&sequence](auto&& f) {
    for (auto& track : sequence.video_tracks) {
      for (auto& item : track.clip_items) f(item, Fcp7MediaType::Video);
    }
    for (auto& track : sequence.audio_tracks) {
      for (auto& item : track.clip_items) f(item, Fcp7MediaType::Audio);
    }
  };
  // The first walk must have met all members before the second copies a list, or early items would
  // lack the links to later ones.
  each([&groups](Fcp7ClipItem& item, Fcp7MediaType type) {
    if (item.link_group) groups[*item.link_group].push_back({item.id, type});
  });
  each([&groups](Fcp7ClipItem& item, Fcp7MediaType) {
    // Copied, not moved, as each member of the group takes the same list. Items without a group
    // keep no links.
    if (item.link_group) item.links = groups[*item.link_group];
  });
}

void write_rate(const Fcp7Context& context, XmlWriter& writer) {
  writer.start("rate");
  write_u32_element(writer, "timebase", context.timebase);
  write_bool_element(writer, "ntsc", false);
  writer.end("rate");
}

void write_clip_item(const Fcp7ClipItem& item, bool audio, const Fcp7Context& context, XmlWriter& writer) {
  writer.start("clipitem", {{"id", item.id}});
  write_text_element(writer, "name", item.name);
  write_u32_element(writer, "duration", item.duration);
  write_u32_element(writer, "start", item.start);
  write_u32_element(writer, "end", item.end);
  write_rate(context, writer);
  write_bool_element(writer, "enabled", item.enabled);
  write_u32_element(writer, "in", item.in);
  write_u32_element(writer, "out", item.out);
  write_file(item.file, context, writer);
  // Only clip items on audio tracks name a source track, and the index is fixed at 1.
  if (audio) {
    writer.start("sourcetrack");
    write_text_element(writer, "mediatype", "audio");
    write_u32_element(writer, "trackindex", 1);
    writer.end("sourcetrack");
  }
  for (const Fcp7Link& link : item.links) {
    writer.start("link");
    write_text_element(writer, "linkclipref", link.clip_ref);
    write_text_element(writer, "mediatype", link.media_type == Fcp7MediaType::Video ? "video" : "audio");
    writer.end("link");
  }
  writer.end("clipitem");
}

void write_track(const Fcp7Track& track, bool audio, const Fcp7Context& context, XmlWriter& writer) {
  writer.start("track");
  for (const Fcp7ClipItem& item : track.clip_items) write_clip_item(item, audio, context, writer);
  write_bool_element(writer, "enabled", track.enabled);
  write_bool_element(writer, "locked", track.locked);
  writer.end("track");
}

void write_sequence(const Fcp7Sequence& sequence, const Fcp7Context& context, XmlWriter& writer) {
  writer.start("sequence");
  write_text_element(writer, "name", sequence.name);
  write_u32_element(writer, "duration", sequence.duration);
  write_rate(context, writer);
  writer.start("media");
  writer.start("video");
  for (const Fcp7Track& track : sequence.video_tracks) write_track(track, false, context, writer);
  // The format stands inside the video element after its tracks and is written even when there are
  // none.
  writer.start("format");
  writer.start("samplecharacteristics");
  write_u32_element(writer, "width", sequence.width);
  write_u32_element(writer, "height", sequence.height);
  write_text_element(writer, "pixelaspectratio", "square");
  write_rate(context, writer);
  writer.end("samplecharacteristics");
  writer.end("format");
  writer.end("video");
  writer.start("audio");
  for (const Fcp7Track& track : sequence.audio_tracks) write_track(track, true, context, writer);
  writer.end("audio");
  writer.end("media");
  writer.end("sequence");
}

}  // namespace

Fcp7Sequence build_sequence(const ExportTimeline& timeline, Fcp7Context& context) {
  Fcp7Sequence sequence;
  // Video goes first, so when a video and an audio clip share a file name the video clip gets the
  // bare name as its file id.
  sequence.video_tracks = tracks(timeline.video_tracks, true, context);
  sequence.audio_tracks = tracks(timeline.audio_tracks, false, context);
  link(sequence);
  // The timeline's length or the latest end; negative ends count as 0 and ends that are no
  // number are passed over.
  double last_end = timeline.duration > 0 ? timeline.duration : 0;
  for (const auto* model : {&timeline.video_tracks, &timeline.audio_tracks}) {
    for (const ExportTrack& track : *model) {
      // A comparison with an end that is not a number is false and keeps last_end. With a latest
      // end of 2 s at 60, a timeline length of 4 gives 240 and a length of 1 gives 120.
      for (const ExportClip& clip : track.clips) last_end = clip.end > last_end ? clip.end : last_end;
    }
  }
  sequence.duration = frames(last_end, context.timebase);
  sequence.name = timeline.name;
  sequence.width = timeline.width;
  sequence.height = timeline.height;
  return sequence;
}

// Each clip item has a file with an id of its own, so the element is written in full each time,
// even for media used before.
void write_file(const Fcp7File& file, const Fcp7Context& context, XmlWriter& writer) {
  writer.start("file", {{"id", file.id}});
  write_text_element(writer, "name", file.name);
  write_u32_element(writer, "duration", file.duration);
  write_text_element(writer, "pathurl", file.pathurl);
  write_rate(context, writer);
  writer.end("file");
}

void write_document(const std::vector<Fcp7Sequence>& sequences, const Fcp7Context& context, XmlWriter& writer) {
  writer.declaration();
  writer.doctype("xmeml");
  writer.start("xmeml", {{"version", "5"}});
  for (const Fcp7Sequence& sequence : sequences) write_sequence(sequence, context, writer);
  writer.end("xmeml");
}

}  // namespace tavmir_export_timeline::fcp7

namespace tavmir_export_timeline {

void write_fcp7(ExportTimeline timeline, std::filesystem::path path) {
  fcp7::Fcp7Context context;
  // Must be set before build_sequence, which computes all frame numbers with it; at the default 0
  // they would all be 0.
  context.timebase = timeline.timebase;
  std::vector<fcp7::Fcp7Sequence> sequences;
  sequences.push_back(fcp7::build_sequence(timeline, context));
  ReplacingFile file(std::move(path));
  fcp7::XmlWriter writer(file);
  fcp7::write_document(sequences, context, writer);
  // Writes the buffered tail and gives the document its path; without it the path would keep what
  // it had.
  file.commit();
}

void export_timeline(ExportTimeline timeline, ExportOptions options) {
  switch (options.format) {
    case ExportFormat::Fcp7:
      write_fcp7(std::move(timeline), std::move(options.exported_project_path));
      return;
  }
  // Met only by a format value without a case above, since the case returns.
  throw tavmir::Error("Unknown export format");
}

}  // namespace tavmir_export_timeline
