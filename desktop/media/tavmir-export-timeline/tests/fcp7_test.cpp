// The FCP7 document written to real files: a golden document, frame numbers, still images,
// ids and links, file URLs, and what stays on disk when an export fails. xmllint reads every
// document written.

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fcp7/document.hpp"
#include "fcp7/types.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_export_timeline/export.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/file_size_limit.hpp"
#include "tavmir_test_support/process.hpp"

namespace fcp7_test {

namespace fs = std::filesystem;
using namespace tavmir_export_timeline;
using tavmir_export_timeline::fcp7::Fcp7Context;
using tavmir_export_timeline::fcp7::Fcp7Sequence;
using tavmir_test_support::TempDir;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Media lasts 10 s unless a test says otherwise, which makes a file duration of 600 at the
// timebase of timeline_of.
ExportClip clip(fs::path path, double start, double end, double media_start = 0, double media_duration = 10,
                std::optional<std::string> group = std::nullopt) {
  return ExportClip{std::move(path), media_duration, std::move(group), media_start, start, end};
}

// The timebase is 60, so expected frame numbers in these tests are seconds times 60, rounded.
ExportTimeline timeline_of(std::vector<ExportTrack> video, std::vector<ExportTrack> audio = {}) {
  return ExportTimeline{"Demo", std::move(video), std::move(audio), 60, 1920, 1080};
}

// timeline_of gives no duration, so a test that needs a timeline length of its own sets it on this
// copy.
ExportTimeline lasting(ExportTimeline timeline, double duration) {
  timeline.duration = duration;
  return timeline;
}

// Builds in memory with a fresh context: no id is taken at the start and nothing reaches the disk.
Fcp7Sequence sequence_of(const ExportTimeline& timeline) {
  Fcp7Context context;
  context.timebase = timeline.timebase;
  return fcp7::build_sequence(timeline, context);
}

// Only tavmir::Error is turned into text; an exception of another type passes through and fails
// the test. A run that throws nothing gives "no error", which tests compare with too.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const tavmir::Error& e) {
    return std::string(e.text());
  }
  return "no error";
}

void expect_well_formed(const fs::path& path) {
  const auto result = tavmir_test_support::run({"xmllint", "--noout", path.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // A mere warning from xmllint leaves the exit code at 0, so its error stream must be empty as
  // well.
  EXPECT_EQ(result.err, "");
}

// The document written for `timeline`, checked by xmllint.
std::string export_text(const ExportTimeline& timeline) {
  TempDir dir;
  const fs::path path = dir / "project.xml";
  export_timeline(timeline, ExportOptions{path, ExportFormat::Fcp7});
  expect_well_formed(path);
  return tavmir_test_support::read_file(path);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  // directory_iterator also lists hidden names, so a partial file left behind would show up here.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // The order of directory_iterator is unspecified; sorting lets callers compare with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Fcp7, GoldenDocument) {
  const ExportTimeline timeline{
      "Demo",
      {ExportTrack{{clip("/media/take 1.mp4", 0, 1.5, 0, 12.5, "take-1"), clip("/media/title.png", 1.5, 4.25, 2, 3)}},
       ExportTrack{}},
      {ExportTrack{{clip("/media/take 1.wav", 0, 1.5, 0.25, 12.5, "take-1")}}},
      60,
      1920,
      1080};
  // The fixed seed makes the id suffixes repeat, which a byte for byte comparison needs. The
  // generator belongs to the thread, so the export has to run on this one.
  fcp7::seed_unique_ids(42);
  const std::string text = export_text(timeline);
  const std::string golden =
      tavmir_test_support::read_file(fs::path(TAVMIR_EXPORT_TIMELINE_TEST_DATA) / "golden_project.xml");
  // The writer puts no line feed after the last end tag, so those at the end of the stored file
  // are cut off before comparing.
  EXPECT_EQ(text, golden.substr(0, golden.find_last_not_of('\n') + 1));
  const auto lines = tavmir_test_support::lines_of(text + "\n");
  ASSERT_GE(lines.size(), 10u);
  // The title clip ends last, at 4.25 s, and 4.25 times 60 is 255.
  EXPECT_EQ(lines[5], "    <duration>255</duration>");
  EXPECT_EQ(lines.back(), "</xmeml>");

  // Another export differs only in the suffix numbers.
  const std::regex suffix(R"(_[0-9]+<|_[0-9]+")");
  // The generator is not seeded again, so this export draws further numbers. The pattern masks
  // them on both sides, before "<" in link references and before the quote in id attributes.
  EXPECT_EQ(std::regex_replace(export_text(timeline), suffix, "_N"), std::regex_replace(text, suffix, "_N"));
}

TEST(Fcp7, FramesAreRoundedPerValueAndHeldInRange) {
  struct Case {
    const char* name;
    ExportClip clip;
    std::uint32_t start, end, duration, in, out;
  };
  // Each value is rounded by itself. In "half away from zero" 0.125 s is 7.5 frames and gives 8,
  // 0.375 s is 22.5 and gives 23, yet the length of 0.25 s is exactly 15. In "end before start"
  // the length is -1 s, so duration and out are held at 0. In "negative" the length of 0.5 s still
  // gives 30, while in at -3 s and out at -2.5 s become 0.
  const Case cases[] = {
      {"plain", clip("/m/a.mp4", 1.5, 4.25, 2), 90, 255, 165, 120, 285},
      {"rounded each", clip("/m/a.mp4", 0.01, 0.02, 0.01), 1, 1, 1, 1, 1},
      {"half away from zero", clip("/m/a.mp4", 0.125, 0.375, 0.625), 8, 23, 15, 38, 53},
      {"end before start", clip("/m/a.mp4", 2, 1), 120, 60, 0, 0, 0},
      {"negative", clip("/m/a.mp4", -1, -0.5, -3), 0, 0, 30, 0, 0},
      {"not a number", clip("/m/a.mp4", kNaN, kNaN, kNaN), 0, 0, 0, 0, 0},
      {"huge", clip("/m/a.mp4", 1e300, std::numeric_limits<double>::infinity(), 1e12), 4294967295u, 4294967295u,
       4294967295u, 4294967295u, 4294967295u},
  };
  for (const Case& c : cases) {
    const Fcp7Sequence sequence = sequence_of(timeline_of({ExportTrack{{c.clip}}}));
    const auto& item = sequence.video_tracks.at(0).clip_items.at(0);
    // Compared as one list, so a failure shows all five numbers of the case together.
    EXPECT_EQ((std::vector<std::uint32_t>{item.start, item.end, item.duration, item.in, item.out}),
              (std::vector<std::uint32_t>{c.start, c.end, c.duration, c.in, c.out}))
        << c.name;
  }
}

TEST(Fcp7, SequenceDurationIsTheTimelinesLengthOrTheLatestEndOfAnyTrack) {
  struct Case {
    const char* name;
    ExportTimeline timeline;
    std::uint32_t duration;
  };
  // The audio clip ending at 3.5 s gives 210 although the video stops at 2 s. A negative end never
  // exceeds the starting 0, and comparisons with a value that is not a number are false, so such
  // ends and such a timeline length leave 0.
  const Case cases[] = {
      {"no tracks", timeline_of({}), 0},
      {"audio ends last",
       timeline_of({ExportTrack{{clip("/m/v.mp4", 0, 2)}}}, {ExportTrack{{clip("/m/a.wav", 1, 3.5)}}}), 210},
      {"negative and no number",
       timeline_of({ExportTrack{{clip("/m/v.mp4", -5, -1), clip("/m/v.mp4", 0, kNaN)}}}), 0},
      // A timeline longer than its clips (a scene not recorded yet at its end) lasts as long.
      {"the timeline's length", lasting(timeline_of({ExportTrack{{clip("/m/v.mp4", 0, 2)}}}), 4), 240},
      {"clips past it", lasting(timeline_of({ExportTrack{{clip("/m/v.mp4", 0, 2)}}}), 1), 120},
      {"a length that is no number", lasting(timeline_of({}), kNaN), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(sequence_of(c.timeline).duration, c.duration) << c.name;
}

TEST(Fcp7, EmptyTimelineAndTracks) {
  const std::string empty = export_text(timeline_of({}));
  // Without tracks the format follows the opening video tag directly.
  EXPECT_NE(empty.find("    <media>\n      <video>\n        <format>"), std::string::npos) << empty;
  EXPECT_NE(empty.find("      <audio>\n      </audio>"), std::string::npos) << empty;
  // A track without clips is still written, with just its two flags.
  const std::string tracks = export_text(timeline_of({ExportTrack{}}, {ExportTrack{}}));
  EXPECT_NE(tracks.find("      <video>\n        <track>\n          <enabled>TRUE</enabled>\n"
                        "          <locked>FALSE</locked>\n        </track>\n        <format>"),
            std::string::npos)
      << tracks;
  EXPECT_NE(tracks.find("      <audio>\n        <track>\n          <enabled>TRUE</enabled>\n"
                        "          <locked>FALSE</locked>\n        </track>\n      </audio>"),
            std::string::npos)
      << tracks;
}

TEST(Fcp7, StillImagesLastOneFrame) {
  struct Case {
    const char* path;
    bool video;
    std::uint32_t duration;
  };
  // A duration of 600 is the helper's 10 s and means the name was not taken for a still image:
  // "PNG" differs in case, "jpe" is not in the list, ".png" has only a leading dot, "png" has no
  // dot, and the last case is on an audio track.
  const Case cases[] = {
      {"/m/title.png", true, 1},   {"/m/a.b.jpeg", true, 1},    {"/m/x.webp", true, 1},
      {"/m/title.PNG", true, 600}, {"/m/title.jpe", true, 600}, {"/m/.png", true, 600},
      {"/m/png", true, 600},       {"/m/title.png", false, 600},
  };
  for (const Case& c : cases) {
    const ExportTrack track{{clip(c.path, 0, 1)}};
    const Fcp7Sequence sequence = c.video ? sequence_of(timeline_of({track})) : sequence_of(timeline_of({}, {track}));
    const auto& tracks = c.video ? sequence.video_tracks : sequence.audio_tracks;
    EXPECT_EQ(tracks.at(0).clip_items.at(0).file.duration, c.duration) << c.path << (c.video ? " video" : " audio");
  }
}

TEST(Fcp7, IdsOfClipsOfOneFileName) {
  // The checks below accept any suffix; the seed only makes each run draw the same ones.
  fcp7::seed_unique_ids(3);
  const Fcp7Sequence sequence = sequence_of(
      timeline_of({ExportTrack{{clip("/a/clip.mp4", 0, 1), clip("/b/clip.mp4", 1, 2)}}},
                  {ExportTrack{{clip("/a/clip.mp4", 0, 1)}}}));
  const auto& first = sequence.video_tracks[0].clip_items[0];
  const auto& second = sequence.video_tracks[0].clip_items[1];
  const auto& audio = sequence.audio_tracks[0].clip_items[0];
  // Three clips of one name ask for six ids, and only the very first request finds the bare name
  // free.
  EXPECT_EQ(first.file.id, "clip.mp4");
  const std::regex suffixed(R"(clip\.mp4_[0-9]+)");
  for (const std::string* id : {&first.id, &second.file.id, &second.id, &audio.file.id, &audio.id}) {
    EXPECT_TRUE(std::regex_match(*id, suffixed)) << *id;
  }
  // Equal ids would collapse into one entry, so six entries mean that all six differ. The audio
  // clip has the same path as the first video clip and still gets a file id of its own.
  const std::set<std::string> ids{first.file.id, first.id, second.file.id, second.id, audio.file.id, audio.id};
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(first.file.pathurl, "file:///a/clip.mp4");
  // Ids come from the file name alone, so the URL is what tells the two folders apart.
  EXPECT_EQ(second.file.pathurl, "file:///b/clip.mp4");
  EXPECT_EQ(second.name, "clip.mp4");
}

TEST(Fcp7, ClipsOfAGroupLinkToEachOther) {
  const Fcp7Sequence sequence = sequence_of(timeline_of(
      {ExportTrack{{clip("/m/v.mp4", 0, 1, 0, 10, "g"), clip("/m/solo.mp4", 1, 2, 0, 10, "alone"),
                    clip("/m/none.mp4", 2, 3)}}},
      {ExportTrack{{clip("/m/a.wav", 0, 1, 0, 10, "g")}}}));
  auto links = [](const fcp7::Fcp7ClipItem& item) {
    std::vector<std::string> out;
    for (const auto& l : item.links) {
      out.push_back(l.clip_ref + (l.media_type == fcp7::Fcp7MediaType::Video ? " video" : " audio"));
    }
    return out;
  };
  const auto& video = sequence.video_tracks[0].clip_items;
  const auto& audio = sequence.audio_tracks[0].clip_items[0];
  // Both members must carry this same list, each with itself in it and the video item first.
  const std::vector<std::string> group{video[0].id + " video", audio.id + " audio"};
  EXPECT_EQ(links(video[0]), group);
  EXPECT_EQ(links(audio), group);
  // A group of one still links to itself, whereas the clip without a group below has no links at
  // all.
  EXPECT_EQ(links(video[1]), std::vector<std::string>{video[1].id + " video"});
  EXPECT_TRUE(links(video[2]).empty());
}

TEST(Fcp7, FileUrlsAndPathsThatHaveNone) {
  struct Case {
    std::string path;
    std::string outcome;  // the file URL as the document writes it, or the error
  };
  const std::string kNoUrl = "Failed to convert media path to URL: ";
  // Expected URLs are written as they stand in the XML: percent encoding leaves & and ' alone, and
  // the writer then turns them into entities. The name is asked for before the URL, so the empty
  // path reports the missing name although it is relative too. For "/m/." the name skips the last
  // component and is "m", while the URL keeps the dot.
  const Case cases[] = {
      {"/media/take 1#2.mp4", "file:///media/take%201%232.mp4"},
      {"/m/a&b'c.mp4", "file:///m/a&amp;b&apos;c.mp4"},
      {"/m/Caf\xC3\xA9 \xF0\x9F\x8E\xAC.mp4", "file:///m/Caf%C3%A9%20%F0%9F%8E%AC.mp4"},
      {"/m/%?{}`<>\"\x01\x7F.mp4", "file:///m/%25%3F%7B%7D%60%3C%3E%22%01%7F.mp4"},
      {"/m/[x]=;,@!$()*+~:.mp4", "file:///m/[x]=;,@!$()*+~:.mp4"},
      {"//m//./../clip.mp4/", "file:///m/./../clip.mp4"},
      {"m/clip.mp4", kNoUrl + "\"m/clip.mp4\""},
      {"/m/\xFF\x01.mp4", kNoUrl + "\"/m/\\xFF\\u{1}.mp4\""},
      {"/", "Clip media has no file name"},
      {"", "Clip media has no file name"},
      {"/m/..", "Clip media has no file name"},
      {"/m/.", "file:///m/."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir / "project.xml";
    const ExportTimeline timeline = timeline_of({ExportTrack{{clip(c.path, 0, 1)}}});
    const std::string error = failure([&] { export_timeline(timeline, {path, ExportFormat::Fcp7}); });
    // The prefix tells the two kinds of case apart: an expected URL means the export must succeed,
    // other text is the expected error.
    if (c.outcome.starts_with("file://")) {
      ASSERT_EQ(error, "no error") << c.path;
      expect_well_formed(path);
      EXPECT_NE(tavmir_test_support::read_file(path).find("<pathurl>" + c.outcome + "</pathurl>"), std::string::npos)
          << c.path;
    } else {
      EXPECT_EQ(error, c.outcome) << c.path;
      // These errors come from building the sequence, before the output is created, so not even a
      // hidden file may be there.
      EXPECT_TRUE(names_in(dir.path()).empty()) << c.path;
    }
  }
}

TEST(Fcp7, NamesWithMarkupOrControlCharactersStayWellFormed) {
  ExportTimeline timeline = timeline_of({ExportTrack{{clip("/m/a&b <c>\t'd\".mp4", 0, 1)}}});
  // The two controls 0x01 and 0x1B are forbidden in XML 1.0 and become one U+FFFD each; 0x7F is
  // allowed and stays as it is.
  timeline.name = "Q&A <1>\x01\x1B end\x7F";
  const std::string text = export_text(timeline);
  EXPECT_NE(text.find("<name>Q&amp;A &lt;1&gt;\xEF\xBF\xBD\xEF\xBF\xBD end\x7F</name>"), std::string::npos) << text;
  EXPECT_NE(text.find("<name>a&amp;b &lt;c&gt;\t&apos;d&quot;.mp4</name>"), std::string::npos) << text;
  // The file id is the name itself, so it needs the same escaping inside an attribute.
  EXPECT_NE(text.find("<file id=\"a&amp;b &lt;c&gt;\t&apos;d&quot;.mp4\">"), std::string::npos) << text;
}

// A failure leaves no file where there was none and an earlier document as it was; a
// document that replaces another keeps its mode.
TEST(Fcp7, WhatAFailedExportLeavesOnDisk) {
  TempDir dir;
  const fs::path path = dir / "project.xml";
  const ExportTimeline good = timeline_of({ExportTrack{{clip("/m/a.mp4", 0, 1)}}});
  const ExportTimeline no_name = timeline_of({ExportTrack{{clip("/", 0, 1)}}});
  const ExportTimeline relative = timeline_of({ExportTrack{{clip("a.mp4", 0, 1)}}});

  // First the case without an earlier document: the path "/" has no file name and the folder must
  // stay empty.
  EXPECT_EQ(failure([&] { export_timeline(no_name, {path, ExportFormat::Fcp7}); }), "Clip media has no file name");
  EXPECT_TRUE(names_in(dir.path()).empty());

  tavmir_test_support::write_file(path, "earlier");
  // A new file asked for with 0666 would get 0644 under the common umask 022, so 0640 at the end
  // shows that the mode was carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_NE(failure([&] { export_timeline(relative, {path, ExportFormat::Fcp7}); }), "no error");
  {
    // The document is longer than 100 bytes but far shorter than the 64 KiB buffer, so the write
    // that hits the limit is the one made at commit. The limit must end with this block, or the
    // good export below would fail as well.
    tavmir_test_support::FileSizeLimit limit(100);
    EXPECT_EQ(failure([&] { export_timeline(good, {path, ExportFormat::Fcp7}); }), path.string() + ": File too large");
  }
  // Checked after both kinds of failure, one while building and one while writing.
  EXPECT_EQ(tavmir_test_support::read_file(path), "earlier");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"project.xml"});

  // With the limit gone the same timeline replaces the earlier document.
  export_timeline(good, {path, ExportFormat::Fcp7});
  expect_well_formed(path);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"project.xml"});

  // The folder "none" does not exist, so the hidden file cannot be created beside the path, and
  // the error names the path asked for, not the hidden one.
  const fs::path missing = dir / "none" / "project.xml";
  EXPECT_EQ(failure([&] { export_timeline(good, {missing, ExportFormat::Fcp7}); }),
            missing.string() + ": No such file or directory");
}

// The document is on the drive when the export returns: its folder is synced once the name is
// there, and a folder that cannot be synced (a drive pulled) fails the export.
TEST(Fcp7, TheDocumentIsOnTheDriveWhenTheExportReturns) {
  TempDir dir;
  const fs::path path = dir / "project.xml";
  std::vector<bool> named_at_folder_syncs;
  int answer = 0;
  // At the folder step the hook notes whether the document already has its final name, then
  // returns answer as the outcome of that step; other steps get 0 and go on as usual.
  tavmir::detail::set_sync_hook([&](int, tavmir::detail::SyncStep step) {
    if (step == tavmir::detail::SyncStep::Folder) named_at_folder_syncs.push_back(fs::exists(path));
    return step == tavmir::detail::SyncStep::Folder ? answer : 0;
  });
  const ExportTimeline good = timeline_of({ExportTrack{{clip("/m/a.mp4", 0, 1)}}});
  export_timeline(good, {path, ExportFormat::Fcp7});
  // One entry that is true means a single folder sync, made after the rename. Syncing before it
  // would record false.
  EXPECT_EQ(named_at_folder_syncs, std::vector<bool>{true});
  // The hook holds answer by reference, so the next folder sync reports EIO without a new hook
  // being set.
  answer = EIO;
  EXPECT_EQ(failure([&] { export_timeline(good, {path, ExportFormat::Fcp7}); }),
            path.string() + ": Input/output error");
  // The hook refers to locals of this test, so it has to be removed before they go out of scope,
  // or a later export would call into dead variables.
  tavmir::detail::set_sync_hook({});
}

}  // namespace fcp7_test
