// The exports that write files into a new folder (raw recordings, the timeline for editing
// software), a media file's thumbnail and waveform, and the picture of a capture source's
// pixels: over media made with ffmpeg and checked with ffprobe.

#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "body_support.hpp"
#include "tasks/export_files.hpp"
#include "tasks/source_picture.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_capture/source_manager.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_recovery/recovery.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/partial_files.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/xvfb.hpp"

namespace export_files_test {

namespace fs = std::filesystem;
using namespace body_support;
using namespace tavmir::tasks;
using tavmir_store::MediaKind;
using tavmir_store::SourceKind;

// A missing folder gives an empty list, the same as an empty one. Hidden files are listed too, so
// an exact comparison also shows that no partial file was left. Sorting is needed because
// directory order is unspecified.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

double duration_of(const fs::path& path) {
  auto probe = nlohmann::json::parse(tavmir_test_support::ffprobe(path, {"-show_entries", "format=duration"}));
  // ffprobe writes the duration as a JSON string, hence the conversion from text.
  return std::stod(probe["format"]["duration"].get<std::string>());
}

std::string format_of(const fs::path& path) {
  auto probe = nlohmann::json::parse(tavmir_test_support::ffprobe(path, {"-show_entries", "format=format_name"}));
  return probe["format"]["format_name"];
}

// Each test gets a fixture object of its own and with it a fresh temporary folder, so files of one
// test are not seen by another.
class ExportFilesTest : public ::testing::Test {
 protected:
  ProjectBuilder sources() {
    ProjectBuilder b;
    b.source("cam", "Cam 1", SourceKind::Camera{});
    b.source("mic", "Mic", SourceKind::Microphone{});
    // The colon, the space and the question mark test the cleaning of names: the files come out as
    // "Screen_main".
    b.source("screen", "Screen: main?", SourceKind::Screen{false});
    return b;
  }
  // Names the groups as an export would, without writing anything. One UniqueNames serves all
  // groups, so two equal stems end up as "name" and "name_2".
  std::vector<std::string> names_of(const tavmir_store::Project& project, bool merge) {
    std::vector<std::string> names;
    UniqueNames unique;
    for (const auto& g : export_recordings::export_groups(project, merge)) {
      names.push_back(unique.take(export_recordings::group_file_stem(g), export_recordings::group_extension(g)));
    }
    return names;
  }
  tavmir_test_support::TempDir dir_;
};

TEST_F(ExportFilesTest, RecordingGroupsAndTheirNames) {
  // These paths need not exist, as grouping and naming are tested without opening a file.
  const fs::path v = "/rec/v.mp4";
  const fs::path a = "/rec/a.wav";
  struct Case {
    std::string name;
    std::function<void(ProjectBuilder&)> build;
    bool merge;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"no clip segments", [](ProjectBuilder& b) { b.take("s1", "t1"); }, false, {}},
      {"a take shown by one clip is exported whole, unused takes keep their number",
       [&](ProjectBuilder& b) {
         // Only t1 and t3 have a segment. The one on c1 brings in all three clips of t1, t2 gives
         // nothing, and t3 still comes out as T3, not T2.
         b.take("s1", "t1", 1);
         b.take("s1", "t2", 2);
         b.take("s1", "t3", 3);
         b.clip("s1", "t1", "c1", "cam", v, MediaKind::Video);
         b.clip("s1", "t1", "c2", "mic", a, MediaKind::Audio);
         b.clip("s1", "t1", "c3", "screen", v, MediaKind::Video);
         b.clip("s1", "t2", "c4", "cam", v, MediaKind::Video);
         b.clip("s1", "t3", "c5", "mic", a, MediaKind::Audio);
         b.video_segment("s1", "x", "t1", "c1", 0, 1, tavmir_store::VideoContentKind::Camera);
         b.audio_segment("s1", "y", "t3", "c5", 0, 1);
       },
       false,
       {"S1_T1_Cam_1.mp4", "S1_T1_Mic.wav", "S1_T1_Screen_main.mp4", "S1_T3_Mic.wav"}},
      {"merged: camera with microphone, the screen alone",
       [&](ProjectBuilder& b) {
         // The segment shows only the screen clip, yet the camera and microphone of the same take
         // are exported, joined into one file. The screen comes first here but is not the one that
         // gets the sound.
         b.clip("s1", "t1", "c1", "screen", v, MediaKind::Video);
         b.clip("s1", "t1", "c2", "cam", v, MediaKind::Video);
         b.clip("s1", "t1", "c3", "mic", a, MediaKind::Audio);
         b.video_segment("s1", "x", "t1", "c1", 0, 1);
       },
       true,
       {"S1_T1_Cam_1_Mic.mp4", "S1_T1_Screen_main.mp4"}},
      {"merged: screen with microphone when there is no camera",
       [&](ProjectBuilder& b) {
         // Without a camera the screen takes the microphone's sound, so one file remains of two
         // clips.
         b.clip("s1", "t1", "c1", "screen", v, MediaKind::Video);
         b.clip("s1", "t1", "c2", "mic", a, MediaKind::Audio);
         b.video_segment("s1", "x", "t1", "c1", 0, 1);
       },
       true,
       {"S1_T1_Screen_main_Mic.mp4"}},
      {"merged without an audio partner: separate files",
       [&](ProjectBuilder& b) {
         b.clip("s1", "t1", "c1", "cam", v, MediaKind::Video);
         b.clip("s1", "t1", "c2", "screen", v, MediaKind::Video);
         b.video_segment("s1", "x", "t1", "c1", 0, 1);
       },
       true,
       {"S1_T1_Cam_1.mp4", "S1_T1_Screen_main.mp4"}},
      {"merged, the microphone without location: no merge, that clip skipped",
       [&](ProjectBuilder& b) {
         b.clip("s1", "t1", "c1", "cam", v, MediaKind::Video);
         // With no location there is nothing to merge, so the camera keeps its plain name without
         // "_Mic".
         b.clip("s1", "t1", "c2", "mic", std::nullopt, MediaKind::Audio);
         b.video_segment("s1", "x", "t1", "c1", 0, 1);
       },
       true,
       {"S1_T1_Cam_1.mp4"}},
      {"missing media or source: skipped; names that coincide get _2",
       [&](ProjectBuilder& b) {
         // c1 and c2 share source, take and extension, so the second becomes "S2_T1_Cam_1_2.mp4".
         // c3 names a source that was never added, and c4 loses its media just below; neither
         // gives a file.
         b.clip("s2", "t1", "c1", "cam", v, MediaKind::Video);
         b.clip("s2", "t1", "c2", "cam", v, MediaKind::Video);
         b.clip("s2", "t1", "c3", "gone", v, MediaKind::Video);
         b.clip("s2", "t1", "c4", "cam", v, MediaKind::Video);
         b.project.medias.erase("c4");
         // An audio segment on a video clip: it still marks the take as used.
         b.audio_segment("s2", "x", "t1", "c1", 0, 1);
         // Scene s1 exists but has no clip and gives no file; the names of the other scene still
         // begin with S2.
         b.take("s1", "t1");
       },
       false,
       {"S2_T1_Cam_1.mp4", "S2_T1_Cam_1_2.mp4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectBuilder b = sources();
    c.build(b);
    std::vector<std::string> names = names_of(b.project, c.merge);
    // The order of the groups is not part of this check, only the set of names. The expected lists
    // are therefore written sorted.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.files);
  }
}

TEST_F(ExportFilesTest, RecordingsAreCutAtTheirOffsetsWithProgressPerGroup) {
  ProjectBuilder b = sources();
  // Two seconds of video with an offset of 0.5 leave 1.5; three seconds of sound with an offset of
  // 1 leave 2. The single segment below covers only one second, which shows that the offset
  // decides the cut and the segment does not.
  b.clip("s1", "t1", "c1", "cam", make_video(dir_.path() / "cam.mp4", 64, 36, 2), MediaKind::Video, 0.5);
  b.clip("s1", "t1", "c2", "mic", make_sound(dir_.path() / "mic.wav", 3), MediaKind::Audio, 1);
  b.video_segment("s1", "x", "t1", "c1", 0, 1, tavmir_store::VideoContentKind::Camera);
  fs::create_directory(dir_.path() / "out");
  // Says it is not in a task worker, as do the other contexts of the export tests here.
  auto context = std::make_shared<TestContext>(false);
  export_recordings::ExportRecordingsTaskArgs args{b.project, dir_.path() / "out", {std::nullopt},
                                                  tavmir_store::VideoEncoderKind::Hardware};
  auto outcome = run_body<export_recordings::ExportRecordingsTaskResult>(
      [&]() -> tavmir_async::Task<export_recordings::ExportRecordingsTaskResult> {
        co_return co_await export_recordings::ExportRecordingsTask::execute(context, args);
      });
  ASSERT_TRUE(outcome.result) << outcome.failure;
  // The export makes a folder named after the project inside the chosen one.
  EXPECT_EQ(outcome.result->export_dir, dir_.path() / "out" / "Demo");
  EXPECT_EQ(files_in(outcome.result->export_dir), (std::vector<std::string>{"S1_T1_Cam_1.mp4", "S1_T1_Mic.wav"}));
  // One video frame of tolerance here, one sample at 48000 Hz for the sound below.
  EXPECT_NEAR(duration_of(outcome.result->export_dir / "S1_T1_Cam_1.mp4"), 1.5, 1.0 / 30);
  // The mono microphone stays mono, every frame from its offset on.
  EXPECT_NEAR(duration_of(outcome.result->export_dir / "S1_T1_Mic.wav"), 2.0, 1.0 / 48000);
  EXPECT_EQ(format_of(outcome.result->export_dir / "S1_T1_Mic.wav"), "wav");
  EXPECT_EQ(nlohmann::json::parse(tavmir_test_support::ffprobe(outcome.result->export_dir / "S1_T1_Mic.wav",
                                                               {"-show_entries", "stream=channels"}))["streams"][0]["channels"],
            1);
  // Only the range of each share is checked, not how many updates come, since that number depends
  // on how the work reports.
  for (const auto& u : context->updates<export_recordings::ExportRecordingsTaskUpdate>()) {
    const double p = std::get<export_recordings::ExportRecordingsTaskUpdate::Progress>(u.value).percentage;
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
  }
  // A second export of the same project gets a folder of its own.
  auto again = run_body<export_recordings::ExportRecordingsTaskResult>(
      [&]() -> tavmir_async::Task<export_recordings::ExportRecordingsTaskResult> {
        co_return co_await export_recordings::ExportRecordingsTask::execute(context, args);
      });
  ASSERT_TRUE(again.result) << again.failure;
  EXPECT_NE(again.result->export_dir, outcome.result->export_dir);
}

TEST_F(ExportFilesTest, ProgressSharesAndLostValuesDoNotEndTheForwarding) {
  auto runtime = tavmir_async::Runtime::current_thread();
  auto context = std::make_shared<TestContext>(false);
  // Holds 16 values. Of the 40 sent, numbers 0 to 23 are dropped and 24 to 39 remain.
  tavmir_async::broadcast::Sender<float> sender(16);
  // Subscribed before the first send, so that the values queue up for this receiver.
  auto receiver = sender.subscribe();
  // 40 values queue up before the forwarder reads: it loses the oldest and goes on.
  for (int i = 0; i < 40; ++i) sender.send(static_cast<float>(i) / 40);
  { auto closed = std::move(sender); }
  // Never cancelled in this test, so it is the end of the sender above that lets the forwarding
  // return once the queue is drained.
  tavmir_async::CancellationToken stop;
  // Recording 1 of 2, counted from 0: a value v is reported as (1 + v) / 2, which puts all of its
  // updates between 0.5 and 1.
  runtime.block_on(export_recordings::forward_recording_progress(std::move(receiver), context, 1, 2, stop));
  auto updates = context->updates<export_recordings::ExportRecordingsTaskUpdate>();
  // One update for each value still queued; the notice about lost values makes none of its own.
  ASSERT_EQ(updates.size(), 16u);
  // The last value sent is 39 / 40 = 0.975, so the share is 0.5 + 0.4875 = 0.9875.
  EXPECT_NEAR(std::get<0>(updates.back().value).percentage, 0.5 + 39.0 / 40 / 2, 1e-6);
  for (const auto& u : updates) {
    EXPECT_GE(std::get<0>(u.value).percentage, 0.5);
    EXPECT_LE(std::get<0>(u.value).percentage, 1.0);
  }
}

TEST_F(ExportFilesTest, ACancelInTheSecondOfThreeRecordingsKeepsOnlyTheFirst) {
  ProjectBuilder b = sources();
  b.clip("s1", "t1", "c1", "cam", make_video(dir_.path() / "short.mp4", 64, 36, 1), MediaKind::Video);
  // Long enough to be reporting when the cancel comes, and again after it.
  b.clip("s1", "t1", "c2", "screen", make_video(dir_.path() / "long.mp4", 320, 180, 60), MediaKind::Video);
  b.clip("s1", "t1", "c3", "mic", make_sound(dir_.path() / "third.wav", 1), MediaKind::Audio);
  // One segment is enough to bring in all three clips of the take.
  b.video_segment("s1", "x", "t1", "c1", 0, 1, tavmir_store::VideoContentKind::Camera);
  fs::create_directory(dir_.path() / "out");
  auto context = std::make_shared<TestContext>(false);
  // Called from inside the body's own send_update, so the cancel falls at a known point of the
  // work and not at some moment of a timer.
  context->on_update = [&](const tavmir_task::TaskUpdate& u) {
    const auto* typed = tavmir_task::payload_as<export_recordings::ExportRecordingsTaskUpdate>(u);
    // With three recordings the first fills the shares up to 1/3, so the first update at or above
    // it means that the first recording is done.
    if (typed && std::get<0>(typed->value).percentage >= 1.0 / 3) context->token.cancel();
  };
  export_recordings::ExportRecordingsTaskArgs args{b.project, dir_.path() / "out", {false},
                                                  tavmir_store::VideoEncoderKind::HardwareLegacy};
  auto outcome = run_body<export_recordings::ExportRecordingsTaskResult>(
      [&]() -> tavmir_async::Task<export_recordings::ExportRecordingsTaskResult> {
        co_return co_await export_recordings::ExportRecordingsTask::execute(context, args);
      });
  EXPECT_EQ(outcome.failure, "cancelled");
  // The listing includes hidden files, so this also shows that the cut-off second recording left
  // no partial file and that the third was not started.
  EXPECT_EQ(files_in(dir_.path() / "out" / "Demo"), (std::vector<std::string>{"S1_T1_Cam_1.mp4"}));
  // The recording finished before the cancel must be whole, not merely present.
  EXPECT_NEAR(duration_of(dir_.path() / "out" / "Demo" / "S1_T1_Cam_1.mp4"), 1.0, 1.0 / 30);
}

// What a killed export left in the folders such exports made inside the chosen one goes when
// the next one starts there: its hidden files that no writer holds, in a folder an export
// made (known by its mark, not its name) and in that folder's "medias". A whole file whose
// rename was lost is given its name. A living writer's, a folder reached through a link,
// deeper folders, the user's folders (another project's "medias" too) and the user's files,
// even of the very same form, stay.
TEST_F(ExportFilesTest, AnExportStartsBySweepingWhatAKilledOneLeft) {
  // Folders are recognised by an extended attribute. On a file system without them nothing could
  // be told apart, so the test is skipped.
  if (!tavmir_test_support::keeps_marks(dir_.path())) GTEST_SKIP() << "No extended attributes here";
  ProjectBuilder b = sources();
  b.clip("s1", "t1", "c1", "mic", make_sound(dir_.path() / "mic.wav", 1), MediaKind::Audio);
  b.audio_segment("s1", "x", "t1", "c1", 0, 1);
  const fs::path out = dir_.path() / "out";
  // The ending of a partial file's hidden name. With the leading dot added below, these user files
  // look just like an export's leftovers.
  const std::string digits = ".0123456789abcdef.part";
  // Four places a careless sweep might reach: a plain folder, a hidden one, the export's own
  // folder, and the chosen folder itself. The files are written in the ordinary way, not through a
  // partial file's writer.
  const std::vector<fs::path> users = {out / "Photos" / (".holiday.jpg" + digits),
                                       out / ".config" / (".settings.json" + digits),
                                       out / "Demo" / (".S1_T1_Mic.wav" + digits), out / (".video.mp4" + digits)};
  // Both exports must sweep alike, so the same scene is built afresh for each.
  for (const char* kind : {"timeline", "recordings"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(out);
    fs::create_directories(out);
    // Folders made as an export makes them, with its mark. The two under "deep" are marked as
    // well, so what protects their contents is the depth and not a missing mark.
    for (const char* folder : {"Demo", "Demo/medias", "Older", "Demo/deep", "Demo/deep/medias"}) {
      ASSERT_TRUE(tavmir::create_own_folder(out / folder));
    }
    // The same kind of folders without the mark, among them one named "medias" as in an export.
    for (const char* folder : {"Photos", ".config", "Other project/medias"}) fs::create_directories(out / folder);
    fs::create_directories(dir_.path() / "elsewhere");
    for (const auto& path : users) tavmir_test_support::write_file(path, "a user's");
    // Must stay alive until the checks are over: while the object exists its writer holds the
    // hidden file, and that is what the sweep has to respect.
    auto living = tavmir::PartialFile::create(out / "Demo" / "living.wav");
    // One leftover directly in a marked folder, one in its "medias", and one in another export's
    // folder, to show that the sweep is not limited to the folder of the current project's name.
    const std::vector<fs::path> dead = {
        tavmir_test_support::leave_killed_writer(out / "Demo" / "S1_T1_Mic.wav", "left by a killed export"),
        tavmir_test_support::leave_killed_writer(out / "Demo" / "medias" / "S1_Mic.wav", "left by a killed export"),
        tavmir_test_support::leave_killed_writer(out / "Older" / "S1_T2_Cam.mp4", "left by a killed export")};
    // Finished but not yet renamed. The returned path is the hidden one, which must be gone
    // afterwards while the final name holds the contents.
    const fs::path whole = tavmir_test_support::leave_killed_writer(out / "Older" / "S1_T3_Cam.mp4", "whole", true);
    // Each is kept for a different reason: a living writer, too deep a folder, a folder without
    // the mark, and a folder that is only linked to.
    const std::vector<fs::path> kept = {
        living.hidden_path(),
        tavmir_test_support::leave_killed_writer(out / "Demo" / "deep" / "medias" / "a.wav", "deeper"),
        tavmir_test_support::leave_killed_writer(out / "Other project" / "medias" / "cam.mp4", "not an export's"),
        tavmir_test_support::leave_killed_writer(dir_.path() / "elsewhere" / "b.wav", "through a link")};
    // Makes "elsewhere" look like a subfolder of the chosen one; following the link would delete
    // the last file of the list above.
    fs::create_directory_symlink(dir_.path() / "elsewhere", out / "Linked");
    std::string failure;
    if (std::string(kind) == "timeline") {
      export_timeline::ExportTimelineTaskArgs args{b.project, out};
      failure = run_body<export_timeline::ExportTimelineTaskResult>(
                    [&]() -> tavmir_async::Task<export_timeline::ExportTimelineTaskResult> {
                      co_return co_await export_timeline::ExportTimelineTask::execute(std::make_shared<TestContext>(false), args);
                    })
                    .failure;
    } else {
      export_recordings::ExportRecordingsTaskArgs args{b.project, out, {false}, tavmir_store::VideoEncoderKind::HardwareLegacy};
      failure = run_body<export_recordings::ExportRecordingsTaskResult>(
                    [&]() -> tavmir_async::Task<export_recordings::ExportRecordingsTaskResult> {
                      co_return co_await export_recordings::ExportRecordingsTask::execute(std::make_shared<TestContext>(false),
                                                                                          args);
                    })
                    .failure;
    }
    // The export itself must succeed too; leftovers of the same file name are no obstacle to it.
    EXPECT_EQ(failure, "");
    for (const auto& path : dead) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    // The contents are compared, not just the existence, so a file replaced by an export's output
    // would be noticed.
    for (const auto& path : users) EXPECT_EQ(tavmir_test_support::read_file(path), "a user's") << path;
    EXPECT_FALSE(fs::exists(whole));
    EXPECT_EQ(tavmir_test_support::read_file(out / "Older" / "S1_T3_Cam.mp4"), "whole");
    // Lies outside the chosen folder, so the clearing at the top of the loop would not reach it:
    // removing a tree deletes a link but does not follow it.
    fs::remove_all(dir_.path() / "elsewhere");
  }
}

TEST_F(ExportFilesTest, RecordingsOfAFifoFailClearly) {
  ProjectBuilder b = sources();
  // Opening a FIFO for reading blocks until someone writes to it. The export has to refuse it by
  // its file type, or this test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo.wav").c_str(), 0600), 0);
  b.clip("s1", "t1", "c1", "mic", dir_.path() / "fifo.wav", MediaKind::Audio);
  b.audio_segment("s1", "x", "t1", "c1", 0, 1);
  auto context = std::make_shared<TestContext>(false);
  export_recordings::ExportRecordingsTaskArgs args{b.project, dir_.path(), {true},
                                                  tavmir_store::VideoEncoderKind::HardwareLegacy};
  auto outcome = run_body<export_recordings::ExportRecordingsTaskResult>(
      [&]() -> tavmir_async::Task<export_recordings::ExportRecordingsTaskResult> {
        co_return co_await export_recordings::ExportRecordingsTask::execute(context, args);
      });
  // Looks for the reason only, since the text around it may carry the path.
  EXPECT_NE(outcome.failure.find("not a regular file"), std::string::npos) << outcome.failure;
}

// Names of 300 bytes (a project, two sources of one name) make folders and files cut on a
// character's boundary to what the file system holds, for a first export and a second one
// beside it.
TEST_F(ExportFilesTest, LongProjectAndSourceNamesAreCutToFitTheFileSystem) {
  // The single-byte "x" puts the boundaries between the two-byte characters at odd offsets, so a
  // cut after an even number of bytes would split one.
  std::string long_name = "x";
  while (long_name.size() < 300) long_name += "\xC3\xA9";  // é
  ProjectBuilder b;
  b.project.name = long_name;
  b.source("mic", long_name, SourceKind::Microphone{});
  b.source("mic2", long_name, SourceKind::Microphone{});
  // Two clips of one take under the same long source name: their cut names collide, and the second
  // needs its "_2" to fit in as well.
  b.clip("s1", "t1", "c1", "mic", make_sound(dir_.path() / "mic.wav", 1), MediaKind::Audio);
  b.clip("s1", "t1", "c2", "mic2", make_sound(dir_.path() / "mic2.wav", 1), MediaKind::Audio);
  b.audio_segment("s1", "x", "t1", "c1", 0, 1);
  fs::create_directory(dir_.path() / "out");
  // 255 bytes is the usual limit for one name on Linux file systems. rfind with position 0 tests
  // for a prefix.
  auto fits = [&](const std::string& name, const std::string& start) {
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(tavmir::utf8::is_valid(name)) << name;
    EXPECT_EQ(name.rfind(start, 0), 0u) << name;
  };
  // Gathers the folders of all four exports to show at the end that none shares a folder with
  // another.
  std::set<fs::path> folders;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    export_recordings::ExportRecordingsTaskArgs recordings{b.project, dir_.path() / "out", {false},
                                                           tavmir_store::VideoEncoderKind::Hardware};
    auto context = std::make_shared<TestContext>(false);
    auto outcome = run_body<export_recordings::ExportRecordingsTaskResult>(
        [&]() -> tavmir_async::Task<export_recordings::ExportRecordingsTaskResult> {
          co_return co_await export_recordings::ExportRecordingsTask::execute(context, recordings);
        });
    ASSERT_TRUE(outcome.result) << outcome.failure;
    folders.insert(outcome.result->export_dir);
    // The 100 bytes end in the middle of a character. That is harmless, as the prefix is compared
    // byte by byte.
    fits(outcome.result->export_dir.filename().string(), long_name.substr(0, 100));
    const auto files = files_in(outcome.result->export_dir);
    ASSERT_EQ(files.size(), 2u);
    for (const auto& file : files) {
      fits(file, "S1_T1_x\xC3\xA9");
      // The cut must take its bytes from the stem and leave the extension whole.
      EXPECT_TRUE(file.ends_with(".wav")) << file;
    }
    // Either may sort first, because the name with "_2" can be cut at a different place.
    EXPECT_TRUE(files[0].ends_with("_2.wav") || files[1].ends_with("_2.wav")) << files[0] << " " << files[1];

    export_timeline::ExportTimelineTaskArgs timeline{b.project, dir_.path() / "out"};
    auto copied = run_body<export_timeline::ExportTimelineTaskResult>(
        [&]() -> tavmir_async::Task<export_timeline::ExportTimelineTaskResult> {
          co_return co_await export_timeline::ExportTimelineTask::execute(std::make_shared<TestContext>(false), timeline);
        });
    ASSERT_TRUE(copied.result) << copied.failure;
    folders.insert(copied.result->export_dir);
    fits(copied.result->export_dir.filename().string(), long_name.substr(0, 100));
    const auto medias = files_in(copied.result->export_dir / "medias");
    // One file and not two: the timeline copies only media that a segment shows, while the
    // recordings export takes every clip of a used take.
    ASSERT_EQ(medias.size(), 1u);
    // These names carry the scene and the source but no take, unlike those of the recordings.
    fits(medias.front(), "S1_x\xC3\xA9");
  }
  EXPECT_EQ(folders.size(), 4u);
}

// Adds the timeline export's helpers to the shared folder and sources. The tests of the base
// fixture are not run again for it.
class ExportTimelineTest : public ExportFilesTest {
 protected:
  // Into `out`, by default the folder "out" of the test's own.
  Outcome<export_timeline::ExportTimelineTaskResult> export_timeline(std::shared_ptr<TestContext> context,
                                                                     const tavmir_store::Project& project,
                                                                     fs::path out = {}) {
    if (out.empty()) out = dir_.path() / "out";
    // Does nothing when the folder is already there, so a test can export into the same place
    // several times.
    fs::create_directories(out);
    export_timeline::ExportTimelineTaskArgs args{project, out};
    return run_body<export_timeline::ExportTimelineTaskResult>(
        [&]() -> tavmir_async::Task<export_timeline::ExportTimelineTaskResult> {
          co_return co_await export_timeline::ExportTimelineTask::execute(context, args);
        });
  }
  // The shares in the order they were sent, which lets a test compare the whole course of the
  // progress exactly.
  std::vector<double> percentages(TestContext& context) {
    std::vector<double> out;
    for (const auto& u : context.updates<export_timeline::ExportTimelineTaskUpdate>()) out.push_back(std::get<0>(u.value).percentage);
    return out;
  }
};

TEST_F(ExportTimelineTest, CopiesEachUsedMediaOnceUnderItsScenesAndSource) {
  const fs::path cam = make_video(dir_.path() / "cam.mp4", 64, 36, 1);
  const fs::path mic = make_sound(dir_.path() / "mic.wav", 1);
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the export reads it.
  std::ofstream(dir_.path() / "noext") << "x";
  ProjectBuilder b = sources();
  b.clip("s1", "t1", "cam", "cam", cam, MediaKind::Video);
  b.clip("s1", "t1", "mic", "lost-source", mic, MediaKind::Audio);
  b.clip("s1", "t1", "nowhere", "cam", std::nullopt, MediaKind::Video);
  b.clip("s2", "t1", "noext", "cam", dir_.path() / "noext", MediaKind::Video);
  // Shares the file of "cam", but in the end no segment shows this clip, so it adds neither a copy
  // nor a row to the progress.
  b.clip("s3", "t1", "cam3", "cam", cam, MediaKind::Video);
  b.video_segment("s1", "a", "t1", "cam", 0, 1, tavmir_store::VideoContentKind::Camera);
  // A second use of the same clip in the same scene; it must not give a second copy.
  b.video_segment("s1", "b", "t1", "cam", 1, 1, tavmir_store::VideoContentKind::Camera);
  b.audio_segment("s1", "c", "t1", "mic", 0, 1);
  b.video_segment("s1", "d", "t1", "nowhere", 2, 1);
  b.video_segment("s1", "e", "t1", "missing-clip", 3, 1);
  b.video_segment("s2", "a", "t1", "noext", 0, 1);
  b.video_segment("s3", "a", "s1", "cam", 0, 1);  // a clip of another scene
  // video_segment writes its own scene into the clip reference, so the kind is replaced by hand to
  // let s3 show the clip of s1. This double use makes the "1-3" in the copy's name.
  b.project.scenes["s3"].timeline.segments["a"].kind =
      tavmir_store::SceneTimelineSegmentKind::VideoClip{"s1", "t1", "cam", 0, std::nullopt, tavmir_store::VideoContentKind::Camera};
  {
    auto context = std::make_shared<TestContext>(false);
    // Has to exist before the export starts, or the warnings would not be captured.
    tavmir_test_log::Capture log;
    auto outcome = export_timeline(context, b.project);
    ASSERT_TRUE(outcome.result) << outcome.failure;
    EXPECT_EQ(files_in(outcome.result->export_dir), (std::vector<std::string>{"medias", "project.xml"}));
    EXPECT_EQ(files_in(outcome.result->export_dir / "medias"), (std::vector<std::string>{"S1-3_Cam_1.mp4", "S1_Source.wav"}));
    EXPECT_EQ(fs::file_size(outcome.result->export_dir / "medias" / "S1-3_Cam_1.mp4"), fs::file_size(cam));
    // Rows: cam, mic, nowhere (no location), noext (no extension).
    EXPECT_EQ(percentages(*context), (std::vector<double>{0.125, 0.25, 0.8}));
    auto messages = log.messages();
    for (const char* warning : {"clip not found: missing-clip", "media has no location: nowhere",
                                "media has no extension: noext", "project source not found: lost-source"}) {
      // Each warning must appear somewhere; their order and other messages do not matter.
      EXPECT_NE(std::find(messages.begin(), messages.end(), warning), messages.end()) << warning;
    }
    const std::string xml = [&] {
      std::ifstream in(outcome.result->export_dir / "project.xml");
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_NE(xml.find("<xmeml version=\"5\">"), std::string::npos);
    // The document must point to the name the copy got, not to that of the recording.
    EXPECT_NE(xml.find("S1-3_Cam_1.mp4"), std::string::npos);
  }
}

// What editing software gets of each kind of recording tells the length the file holds: a
// take finished by the encoder and a repaired one are copied as they are; a take finished
// before its header was given its length gets it in the copy.
TEST_F(ExportTimelineTest, CopiesOfRecordingsTellTheirLength) {
  const fs::path finished = dir_.path() / "screen.mp4";
  {
    tavmir_encode::EncoderOptions options;
    options.path = finished;
    options.video = true;
    // Written in fragments, like a recording; finish() below is what completes the file.
    options.fragmented = true;
    auto encoder = tavmir_encode::create_encoder(options);
    for (int i = 0; i < 150; ++i) {
      // Each frame owns a buffer, handed over with the sample so that it outlives this loop step
      // if the encoder still needs it. The row stride is 64 * 4 = 256 bytes.
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(64 * 36 * 4, static_cast<std::uint8_t>(i));
      encoder->send_video(tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 64, 36,
                                                                  {i, 30}, {{*bytes, 64 * 4}}, bytes));
    }
    encoder->finish();
  }
  auto fragmented = [&](const fs::path& path) {
    // A key frame every 30 frames starts a new fragment, so the five seconds are split into pieces
    // of one second. With empty_moov the header is written first and does not know the length.
    tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=30", "-t", "5", "-c:v", "libx264",
                                 "-g", "30", "-bf", "0", "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov",
                                 path.string()});
    return path;
  };
  const fs::path repaired = fragmented(dir_.path() / "camera.mp4");
  // Cutting off the last third imitates a recording that broke off; the recovery that follows
  // makes it playable again.
  fs::resize_file(repaired, fs::file_size(repaired) * 2 / 3);
  (void)tavmir_recovery::recover_media_in_place(repaired);
  const fs::path older = fragmented(dir_.path() / "older.mp4");
  // The starting point the test relies on: if this header already told its length, the copy would
  // prove nothing.
  ASSERT_EQ(tavmir_test_support::mp4_header_lengths(older).movie, 0.0);

  ProjectBuilder b = sources();
  b.clip("s1", "t1", "screen", "screen", finished, MediaKind::Video);
  b.clip("s1", "t1", "cam", "cam", repaired, MediaKind::Video);
  b.clip("s2", "t1", "older", "cam", older, MediaKind::Video);
  b.video_segment("s1", "a", "t1", "screen", 0, 1);
  b.video_segment("s1", "b", "t1", "cam", 1, 1, tavmir_store::VideoContentKind::Camera);
  b.video_segment("s2", "a", "t1", "older", 0, 1, tavmir_store::VideoContentKind::Camera);
  auto outcome = export_timeline(std::make_shared<TestContext>(false), b.project);
  ASSERT_TRUE(outcome.result) << outcome.failure;
  const fs::path medias = outcome.result->export_dir / "medias";
  ASSERT_EQ(files_in(medias), (std::vector<std::string>{"S1_Cam_1.mp4", "S1_Screen_main.mp4", "S2_Cam_1.mp4"}));
  // Without GStreamer only its own check is left out; the others still run.
  const std::string gstreamer = tavmir_test_support::gstreamer_missing();
  if (!gstreamer.empty()) std::cout << "GStreamer's length is not checked: " << gstreamer << std::endl;
  const struct {
    fs::path source;
    std::string copy;
    // In seconds. For the encoder's file the last of 150 frames starts at 149 / 30 and is expected
    // to last 1/120, together 4.975. The repaired file is measured, since its length depends on
    // where the cut fell. The older one holds its full 5.
    double length;
  } copies[] = {{finished, "S1_Screen_main.mp4", 149 / 30.0 + 1 / 120.0},
                {repaired, "S1_Cam_1.mp4", tavmir_test_support::ffprobe_duration(repaired)},
                {older, "S2_Cam_1.mp4", 5.0}};
  for (const auto& c : copies) {
    SCOPED_TRACE(c.copy);
    const fs::path copy = medias / c.copy;
    // Players may take the length from the fragments or from the header, so both are checked
    // against the same value.
    EXPECT_NEAR(tavmir_test_support::ffprobe_duration(copy), c.length, 0.002);
    EXPECT_NEAR(tavmir_test_support::mp4_header_lengths(copy).movie, c.length, 0.002);
    if (gstreamer.empty()) {
      EXPECT_NEAR(*tavmir_test_support::gstreamer_duration(copy), c.length, 0.002);
    }
    // The older file is the exception because its copy gets a changed header; the other two must
    // be equal byte for byte.
    if (c.source != older) {
      EXPECT_EQ(tavmir_test_support::read_file(copy), tavmir_test_support::read_file(c.source));
    }
  }
  EXPECT_EQ(tavmir_test_support::mp4_header_lengths(older).movie, 0.0);  // the project's own file stays as it was
}

// A folder of its own on another file system than `here`'s (where the kernel copies no file
// across), removed with everything in it at the end; none where the machine has none.
class OtherFileSystemDir {
 public:
  // Leaves path_ empty when no candidate fits, and the test must check for that before using it.
  explicit OtherFileSystemDir(const fs::path& here) {
    struct stat own {};
    if (::stat(here.c_str(), &own) != 0) return;
    for (const char* candidate : {"/dev/shm", "/tmp", "/var/tmp"}) {
      struct stat other {};
      // Passes over a candidate that is missing, is no folder, or has the same device number,
      // which means the same file system.
      if (::stat(candidate, &other) != 0 || !S_ISDIR(other.st_mode) || other.st_dev == own.st_dev) continue;
      std::string name = std::string(candidate) + "/tavmir-test-XXXXXX";
      // mkdtemp replaces the X's inside the string itself, so the real name is read from it
      // afterwards. If it fails, the next candidate is tried.
      if (::mkdtemp(name.data()) != nullptr) {
        path_ = name;
        return;
      }
    }
  }
  ~OtherFileSystemDir() {
    // Errors are collected here and ignored, since a destructor must not throw.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  OtherFileSystemDir(const OtherFileSystemDir&) = delete;
  OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Into a folder on another file system (a USB stick, another partition) the copies are whole,
// a cancel still keeps only the copies made before it, and a copy that cannot be finished
// leaves nothing of itself.
TEST_F(ExportTimelineTest, CopiesIntoAnotherFileSystem) {
  OtherFileSystemDir other(dir_.path());
  if (other.path().empty()) {
    GTEST_SKIP() << "No second file system: /dev/shm, /tmp and /var/tmp are on the one of " << dir_.path();
  }
  // Several pieces of the copy, the last one short, and bytes that show where each lands.
  std::string bytes(3 * 1024 * 1024 + 12345, '\0');
  // The value depends on the index, so a piece that is missing or written at a wrong offset
  // changes the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  tavmir_test_support::write_file(dir_.path() / "long.wav", bytes);
  ProjectBuilder b = sources();
  // The bytes are no real sound: the export copies the file without decoding it. The source "cam"
  // gives the copy its name, S1_Cam_1.wav.
  b.clip("s1", "t1", "long", "cam", dir_.path() / "long.wav", MediaKind::Audio);
  b.clip("s1", "t1", "mic", "mic", make_sound(dir_.path() / "mic.wav", 1), MediaKind::Audio);
  b.audio_segment("s1", "a", "t1", "long", 0, 1);
  b.audio_segment("s1", "b", "t1", "mic", 1, 1);
  {
    SCOPED_TRACE("whole copies");
    auto outcome = export_timeline(std::make_shared<TestContext>(false), b.project, other.path() / "whole");
    ASSERT_TRUE(outcome.result) << outcome.failure;
    const fs::path medias = outcome.result->export_dir / "medias";
    ASSERT_EQ(files_in(medias), (std::vector<std::string>{"S1_Cam_1.wav", "S1_Mic.wav"}));
    // Compared inside EXPECT_TRUE, so a failure does not print megabytes of bytes.
    EXPECT_TRUE(tavmir_test_support::read_file(medias / "S1_Cam_1.wav") == bytes);
    EXPECT_EQ(tavmir_test_support::read_file(medias / "S1_Mic.wav"), tavmir_test_support::read_file(dir_.path() / "mic.wav"));
    EXPECT_EQ(files_in(outcome.result->export_dir), (std::vector<std::string>{"medias", "project.xml"}));
  }
  {
    SCOPED_TRACE("cancelled after the first copy");
    auto context = std::make_shared<TestContext>(false);
    // The first update comes after the first copy, so exactly one file is expected to stay.
    context->on_update = [&](const tavmir_task::TaskUpdate&) { context->token.cancel(); };
    auto outcome = export_timeline(context, b.project, other.path() / "cancelled");
    EXPECT_EQ(outcome.failure, "cancelled");
    const std::vector<std::string> dirs = files_in(other.path() / "cancelled");
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(files_in(other.path() / "cancelled" / dirs[0] / "medias"), (std::vector<std::string>{"S1_Cam_1.wav"}));
  }
  {
    SCOPED_TRACE("a copy that cannot be finished");
    // Files may not grow past 1 MiB while the export runs: the copy's second piece fails.
    struct rlimit before {};
    // The limit applies to the whole process, so the old value is kept for restoring it right
    // after the export.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct sigaction ignore {};
    struct sigaction previous {};
    // By default this signal ends the process. Ignored, it lets the write fail with an ordinary
    // error, and so it must be ignored before the limit goes down.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit small = before;
    // Only the soft limit is lowered; an unprivileged process could not raise a lowered hard limit
    // again.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // No assertion stands between this call and the restoring, because a failed ASSERT returns at
    // once and would leave the limit in force for later tests.
    auto outcome = export_timeline(std::make_shared<TestContext>(false), b.project, other.path() / "failed");
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    const std::vector<std::string> dirs = files_in(other.path() / "failed");
    ASSERT_EQ(dirs.size(), 1u);
    const fs::path medias = other.path() / "failed" / dirs[0] / "medias";
    // Names the copy being written and not the source, together with the system's text for the
    // error.
    EXPECT_EQ(outcome.failure, "other " + (medias / "S1_Cam_1.wav").string() + ": File too large");
    // Neither the final name nor a hidden partial file may be left.
    EXPECT_EQ(files_in(medias), std::vector<std::string>{});
  }
}

TEST_F(ExportTimelineTest, EmptyProjectsCancelsAndFifos) {
  {
    SCOPED_TRACE("no clip segments");
    auto context = std::make_shared<TestContext>(false);
    auto outcome = export_timeline(context, sources().project);
    ASSERT_TRUE(outcome.result) << outcome.failure;
    // The folder is made even when there is nothing to copy.
    EXPECT_EQ(files_in(outcome.result->export_dir / "medias"), std::vector<std::string>{});
    // With no rows to copy, only the step after the copying reports.
    EXPECT_EQ(percentages(*context), (std::vector<double>{0.8}));
  }
  ProjectBuilder b = sources();
  // All three clips have the source "cam", so their copies compete for one name; the first to be
  // copied gets it without a number.
  for (const char* id : {"m1", "m2", "m3"}) {
    b.clip("s1", "t1", id, "cam", make_sound(dir_.path() / (std::string(id) + ".wav"), 1), MediaKind::Audio);
    b.audio_segment("s1", id, "t1", id, 0, 1);
  }
  {
    SCOPED_TRACE("cancelled after the first copy");
    auto context = std::make_shared<TestContext>(false);
    // Cancels again at the first update, this time with two copies still to come.
    context->on_update = [&](const tavmir_task::TaskUpdate&) { context->token.cancel(); };
    auto outcome = export_timeline(context, b.project);
    EXPECT_EQ(outcome.failure, "cancelled");
    std::vector<std::string> dirs = files_in(dir_.path() / "out");
    ASSERT_FALSE(dirs.empty());
    // The first block has already exported to "Demo" in the same folder, so this export has a
    // folder of its own, taken here as the last in sorted order.
    EXPECT_EQ(files_in(dir_.path() / "out" / dirs.back() / "medias"), (std::vector<std::string>{"S1_Cam_1.wav"}));
  }
  {
    SCOPED_TRACE("a FIFO as a media location");
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo.wav").c_str(), 0600), 0);
    // The second of three files, so the failure comes when a copy has already been made.
    b.project.medias["m2"].location = (dir_.path() / "fifo.wav").string();
    auto outcome = export_timeline(std::make_shared<TestContext>(false), b.project);
    EXPECT_EQ(outcome.failure, "other " + (dir_.path() / "fifo.wav").string() + ": not a regular file");
  }
}

TEST_F(ExportFilesTest, ThumbnailsAndWaveforms) {
  struct Size {
    int width, height;
    std::uint32_t thumb_width, thumb_height;
  };
  // The longer side becomes 200 and the other follows the ratio, rounded down: 200 * 1080 / 1920 =
  // 112.5 gives 112. The square case shows that a picture with equal sides keeps them equal.
  for (const Size& s : std::vector<Size>{{1920, 1080, 200, 112}, {1080, 1920, 112, 200}, {300, 300, 200, 200}}) {
    SCOPED_TRACE(s.width);
    const fs::path video = make_video(dir_.path() / "v.mp4", s.width, s.height, 0.2);
    compute_thumbnail::ComputeThumbnailTaskArgs args{video, 0};
    auto outcome = run_body<compute_thumbnail::ComputeThumbnailTaskResult>(
        [&]() -> tavmir_async::Task<compute_thumbnail::ComputeThumbnailTaskResult> {
          // This body is run without a context, as is the waveform's below.
          co_return co_await compute_thumbnail::ComputeThumbnailTask::execute(nullptr, args);
        });
    ASSERT_TRUE(outcome.result) << outcome.failure;
    EXPECT_EQ(outcome.result->thumbnail.width, s.thumb_width);
    EXPECT_EQ(outcome.result->thumbnail.height, s.thumb_height);
    // Asserted, because the next two lines index the first two bytes.
    ASSERT_GE(outcome.result->thumbnail.bytes.size(), 2u);
    EXPECT_EQ(outcome.result->thumbnail.bytes[0], 0xff);
    EXPECT_EQ(outcome.result->thumbnail.bytes[1], 0xd8);
  }
  const fs::path sound = make_sound(dir_.path() / "s.wav", 2.5, 16000);
  const fs::path silent_video = make_video(dir_.path() / "silent.mp4", 64, 36, 0.5);
  struct Wave {
    fs::path path;
    std::size_t bytes;
    std::string failure;
  };
  // Half a thousand bytes for 2.5 seconds is 200 per second, or one for 80 samples at 16000 Hz. A
  // video without sound is no error but gives an empty waveform; a missing file is an error.
  for (const Wave& w : std::vector<Wave>{{sound, 500, ""}, {silent_video, 0, ""}, {dir_.path() / "missing.wav", 0, "other unable to open decoder"}}) {
    SCOPED_TRACE(w.path.filename().string());
    compute_waveform::ComputeWaveformTaskArgs args{w.path};
    auto outcome = run_body<compute_waveform::ComputeWaveformTaskResult>(
        [&]() -> tavmir_async::Task<compute_waveform::ComputeWaveformTaskResult> {
          co_return co_await compute_waveform::ComputeWaveformTask::execute(nullptr, args);
        });
    EXPECT_EQ(outcome.failure, w.failure);
    // On failure there is no result, so the expected size of the missing file is not looked at.
    if (outcome.result) {
      EXPECT_EQ(outcome.result->waveform.size(), w.bytes);
    }
  }
  // The opposite case: a file with sound only has no picture to make a thumbnail of.
  compute_thumbnail::ComputeThumbnailTaskArgs audio_only{sound, 0};
  auto refused = run_body<compute_thumbnail::ComputeThumbnailTaskResult>(
      [&]() -> tavmir_async::Task<compute_thumbnail::ComputeThumbnailTaskResult> {
        co_return co_await compute_thumbnail::ComputeThumbnailTask::execute(nullptr, audio_only);
      });
  EXPECT_EQ(refused.failure, "other no video sample found");
}

TEST(SourcePicture, BgraAndRgbaBecomeAnRgbPng) {
  // Rows padded to 12 bytes: two pixels and 4 bytes of padding.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{
      10, 20, 30, 255, 1, 2, 3, 255, 9, 9, 9, 9,  //
      4, 5, 6, 255, 7, 8, 9, 255, 9, 9, 9, 9});
  // Both formats are read from the same bytes, so only the order of the channels can make the
  // results differ. A row has 8 bytes of pixels but a stride of 12.
  auto sample_of = [&](tavmir_sample::VideoSampleFormat format) {
    return tavmir_sample::make_memory_video_sample(format, 2, 2, tavmir_time::Time{0, 1},
                                                   {tavmir_sample::VideoSamplePlane{*pixels, 12}}, pixels);
  };
  using tavmir::tasks::source_thumbnail::encode_png_rgb;
  using tavmir::tasks::source_thumbnail::rgb_of;
  // The bytes 10, 20, 30, 255 become 30, 20, 10: blue and red change places and alpha is dropped.
  // No 9 of the padding may appear after the second pixel.
  EXPECT_EQ(rgb_of(*sample_of(tavmir_sample::VideoSampleFormat::BGRA)),
            (std::vector<std::uint8_t>{30, 20, 10, 3, 2, 1, 6, 5, 4, 9, 8, 7}));
  EXPECT_EQ(rgb_of(*sample_of(tavmir_sample::VideoSampleFormat::RGBA)),
            (std::vector<std::uint8_t>{10, 20, 30, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  auto nv12 = tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::NV12, 2, 2, tavmir_time::Time{0, 1},
                                                      {tavmir_sample::VideoSamplePlane{*pixels, 2}}, pixels);
  // The message names the format, so a new kind of source can be recognised from the failure.
  EXPECT_EQ(tavmir_test_support::error_of([&] { rgb_of(*nv12); }), "Unsupported format: NV12");

  const std::vector<std::uint8_t> rgb = rgb_of(*sample_of(tavmir_sample::VideoSampleFormat::BGRA));
  const std::vector<std::uint8_t> png = encode_png_rgb(rgb, 2, 2);
  png_image image{};
  // libpng refuses the structure unless the version is set before the first call.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  EXPECT_EQ(image.width, 2u);
  EXPECT_EQ(image.height, 2u);
  // The format is still the file's own at this point, so this proves that the PNG has no alpha
  // channel.
  EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGB));
  // The size is known only after the header was read: 2 * 2 * 3 = 12 bytes.
  std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, the same layout as in rgb.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
  EXPECT_EQ(back, rgb);
}

}  // namespace export_files_test

namespace export_files_test {

// The pixel at (x, y) of a PNG file as RGB.
std::array<std::uint8_t, 3> png_pixel(const std::vector<std::uint8_t>& png, std::uint32_t x, std::uint32_t y,
                                      std::uint32_t* width, std::uint32_t* height) {
  // Reads the whole picture and returns one pixel, with the size through the two pointers, which
  // must not be null. x and y have to lie inside the picture, as they are not checked.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) throw std::runtime_error("not a PNG");
  *width = image.width;
  *height = image.height;
  EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGB));
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr);
  // y is widened first, so the product is not computed in 32 bits. For (99, 49) in a picture 100
  // wide this is (4900 + 99) * 3 = 14997, the last pixel of 15000 bytes.
  const std::size_t at = (std::size_t{y} * image.width + x) * 3;
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

TEST(SourcePicture, DisplaysAndWindowsUnderXvfb) {
  tavmir_test_support::Xvfb x("1920x1080x24");
  if (!x.display()) GTEST_SKIP() << x.reason();
  // Comes before the windows and the source manager, which have to work on this display.
  x.use();
  // Started before the sources are listed, so that its microphone can be among them. Whether it
  // runs is asked only near the end.
  tavmir_test_support::PrivatePulse pulse;
  tavmir_test_support::TestWindows windows(TEST_WINDOWS);
  const std::uint32_t w = windows.open(tavmir_test_support::TestWindows::Kind::Normal, "Painted");
  // At the top left corner of the screen, so the pixel checked in the display's picture lies
  // inside this window.
  windows.set_geometry(w, 0, 0, 200, 100);
  windows.set_color(w, 0x1e140a);  // BGRA bytes 10, 20, 30
  std::string display_id;
  std::string microphone_id;
  {
    // Lives only in this block: the ids are copied out, and the pictures below are asked for by id
    // alone.
    tavmir_capture::source::SourceManager manager;
    for (const auto& entry : manager.sources()) {
      // Null for a source that is no screen source, such as a microphone; the second branch
      // depends on that.
      auto screen = tavmir_capture::downcast<tavmir_capture::screen::NativeScreenSource>(entry.source);
      if (screen && std::holds_alternative<tavmir_capture::screen::NativeScreenSource::Display>(screen->value())) {
        display_id = entry.source->id();
      } else if (!screen && entry.source->id().find(tavmir_test_support::PrivatePulse::kSource) != std::string::npos) {
        microphone_id = entry.source->id();
      }
    }
  }
  ASSERT_FALSE(display_id.empty());
  using tavmir::tasks::source_thumbnail::source_picture;
  std::uint32_t width = 0, height = 0;
  const auto display = source_picture(display_id);
  // The picture is half the screen's size, so (10, 10) shows the screen's (20, 20), well inside
  // the painted window of 200 by 100. The colour 0x1e140a is red 30, green 20, blue 10.
  EXPECT_EQ(png_pixel(display.data, 10, 10, &width, &height), (std::array<std::uint8_t, 3>{30, 20, 10}));
  EXPECT_EQ(width, 960u);
  EXPECT_EQ(height, 540u);
  // A window's source id is its X window number in decimal.
  const auto window = source_picture(std::to_string(w));
  // The last pixel of the halved window, which shows that the colour reaches the far corner and no
  // border or background is caught.
  EXPECT_EQ(png_pixel(window.data, 99, 49, &width, &height), (std::array<std::uint8_t, 3>{30, 20, 10}));
  EXPECT_EQ(width, 100u);
  EXPECT_EQ(height, 50u);
  EXPECT_EQ(tavmir_test_support::error_of([] { source_picture("no such source"); }), "Source not found");
  // Only the microphone check needs the sound server, so a machine without one has still run all
  // the picture checks above.
  if (!pulse.running()) GTEST_SKIP() << pulse.reason();
  ASSERT_FALSE(microphone_id.empty());
  // The id exists but belongs to a sound source, and that must be told apart from an unknown id.
  EXPECT_EQ(tavmir_test_support::error_of([&] { source_picture(microphone_id); }), "Source is not a NativeScreenSource");
}

}  // namespace export_files_test
