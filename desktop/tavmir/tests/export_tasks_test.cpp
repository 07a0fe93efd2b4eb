// The export, thumbnail, waveform and source picture bodies in real task worker processes
// (this binary is its own worker): each kind's main path and a cancel that reaches it over
// the worker's channel, with media made with ffmpeg and checked with ffprobe; the source
// pictures under an Xvfb of the test's own. The worker finds "nnnoiseless.rnn" in
// "resources" beside this binary, as the program's workers do beside the executable.

#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/source_thumbnail/actor.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "service/service_support.hpp"
#include "task_actor_support.hpp"
#include "tasks/body_support.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_capture/source_manager.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/xvfb.hpp"

namespace export_tasks_test {

namespace fs = std::filesystem;
namespace tasks = tavmir::tasks;
using body_support::make_sound;
using body_support::make_video;
using body_support::ProjectBuilder;
using tavmir::process::main::runtime::actors::task::TaskActorHandle;
using tavmir_async::Task;
using tavmir_store::MediaKind;
using tavmir_store::SourceKind;
using tavmir_task::TaskPriority;

// A file that cannot be opened reads as an empty string, so a comparison with "earlier" also fails
// when the file is gone. Binary mode keeps the bytes exact, which matters where an MP4 is read
// here to be cut in half.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because a directory iterator gives no fixed order, so results can be compared with a
// literal list. Dot files are listed too, which lets an exact comparison catch hidden leftovers.
// It does not descend: a subfolder shows up as its bare name, and a missing folder as an empty
// list.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ffprobe's JSON gives width, height and channels as numbers, but sample_rate, r_frame_rate and
// duration as strings. That is why the checks compare with "48000" and "60/1" and pass the
// duration through std::stod.
nlohmann::json probe(const fs::path& path) {
  return nlohmann::json::parse(tavmir_test_support::ffprobe(
      path, {"-show_entries", "stream=codec_name,width,height,r_frame_rate,sample_rate,channels:format=duration"}));
}

double duration_of(const fs::path& path) { return std::stod(probe(path)["format"]["duration"].get<std::string>()); }

// The search resumes one character after a match begins, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The result, or the failure as the caller sees it ("cancelled", "other <text>").
template <class K>
Task<std::pair<std::shared_ptr<const typename K::Result>, std::string>> outcome_of(Task<std::shared_ptr<const typename K::Result>> run) {
  // A failure leaves the pointer null and puts its text in the second half; a success leaves the
  // text empty. Tests can therefore write EXPECT_TRUE(first) << second, or compare the text alone.
  std::pair<std::shared_ptr<const typename K::Result>, std::string> out;
  try {
    out.first = co_await std::move(run);
  } catch (const std::exception&) {
    out.second = tavmir::Error::from_current().short_form();
  }
  co_return out;
}

// Test bodies are coroutines handed to run(), and inside them run_kind() carries a request from
// creation to its outcome. Failures come back as values instead of exceptions, so a body can go on
// to its next request after one that fails.
class ExportTasksTest : public service_test::ServiceTest {
 protected:
  // Bodies capture the test's locals by reference, and the tests inspect folders and logs after
  // run() returns, so the body must have ended by then. Inside a body use EXPECT with an `if`
  // guard: the ASSERT macros contain a plain `return`, which a coroutine may not have.
  template <class F>
  void run(F body) {
    task_actor_support::run_with_task_actor(main_socket(), std::move(body));
  }

  // Runs a request of kind K; with `cancel_when`, cancels it at the first update for which it
  // answers true (an update of the kind's own record).
  template <class K>
  static Task<std::pair<std::shared_ptr<const typename K::Result>, std::string>> run_kind(
      const TaskActorHandle& actor, typename K::Args args,
      std::function<bool(const typename K::Update&)> cancel_when = nullptr) {
    // Creating the request apart from running it gives its id beforehand; both the subscription
    // and the cancel need that id.
    auto request = co_await actor.create_request<K>(std::move(args), TaskPriority::Normal);
    if (!cancel_when) co_return co_await outcome_of<K>(actor.run<K>(request));
    // Subscribed before the run is started, so that the first update, at which several tests
    // cancel, cannot slip by.
    auto updates = co_await actor.subscribe_task_updates(request->id);
    // Spawned so that the request makes progress while this coroutine waits for updates.
    // outcome_of turns a task's failure into text, so the join below hands back a pair in that
    // case too.
    auto running = tavmir_async::spawn(outcome_of<K>(actor.run<K>(request)));
    for (;;) {
      // Declared outside the try block because it is used after it; the optional lets it start out
      // without a value.
      std::optional<typename K::Update> update;
      try {
        update = tavmir_task::downcast_update<K>(co_await updates.recv());
      } catch (const tavmir_async::ChannelClosed&) {
        break;  // ended before the cancel: the caller's checks will say so
      }
      // The predicate sees the updates in turn until it answers true. One that keeps answering
      // false makes this loop a plain collector that reads until the channel closes, which is how
      // the tests record progress.
      if (cancel_when(*update)) {
        co_await actor.cancel_task(request->id);
        break;
      }
    }
    // Joined after a cancel as well: the pair then shows what came of it, "cancelled" or a result
    // if the task finished regardless.
    co_return co_await running.join();
  }
};

// A 64x36 screen recording with a microphone beside it, both on the timeline.
tavmir_store::Project screen_and_mic(const fs::path& dir, double seconds) {
  // The media files get fixed names inside `dir`, which this function does not create. Two
  // projects in one test need two folders, or the second would write over the first one's media.
  ProjectBuilder b;
  b.source("screen", "Screen", SourceKind::Screen{false});
  b.source("mic", "Mic", SourceKind::Microphone{});
  b.clip("s1", "t1", "screen", "screen", make_video(dir / "screen.mp4", 64, 36, seconds), MediaKind::Video);
  b.clip("s1", "t1", "mic", "mic", make_sound(dir / "mic.wav", seconds), MediaKind::Audio);
  b.video_segment("s1", "v", "t1", "screen", 0, seconds);
  b.audio_segment("s1", "a", "t1", "mic", 0, seconds);
  return b.project;
}

TEST_F(ExportTasksTest, ExportVideoWritesTheFileAndACancelKeepsAnEarlierOne) {
  using tasks::export_video::ExportVideoTask;
  using Update = tasks::export_video::ExportVideoTaskUpdate;
  // Both exports below share this path, so the cancelled one has a finished file that it could
  // damage.
  const fs::path out = tmp_ / "target" / "out.mp4";
  fs::create_directories(tmp_ / "target");
  fs::create_directories(tmp_ / "long");
  tasks::export_video::ExportVideoTaskArgs short_export{screen_and_mic(tmp_.path(), 1), out,
                                                        tavmir_store::VideoEncoderKind::Hardware};
  // Thirty seconds of material, against one second in the short export, leaves plenty of work to
  // do when the cancel arrives at the first progress.
  tasks::export_video::ExportVideoTaskArgs long_export{screen_and_mic(tmp_ / "long", 30), out,
                                                       tavmir_store::VideoEncoderKind::HardwareLegacy};
  run([&](TaskActorHandle& actor) -> Task<void> {
    std::vector<double> totals;
    // Records the total that each update reports and never asks for a cancel.
    std::function<bool(const Update&)> note = [&](const Update& u) {
      totals.push_back(std::get<Update::Progress>(u.value).total_time);
      return false;
    };
    auto [done, failure] = co_await run_kind<ExportVideoTask>(actor, short_export, note);
    EXPECT_TRUE(done) << failure;
    auto probed = probe(out);
    // This refers into `probed`, so the parsed JSON has to stay in a named variable; indexing a
    // temporary here would leave the reference dangling.
    const auto& streams = probed["streams"];
    EXPECT_EQ(streams.size(), 2u);
    // EXPECT does not stop the body, and indexing a const JSON array past its end is undefined, so
    // the count is tested again before the elements are read.
    if (streams.size() == 2) {
      EXPECT_EQ(streams[0]["codec_name"], "h264");
      EXPECT_EQ(streams[0]["width"], 64);
      EXPECT_EQ(streams[0]["height"], 36);
      EXPECT_EQ(streams[0]["r_frame_rate"], "60/1");
      EXPECT_EQ(streams[1]["codec_name"], "aac");
      EXPECT_EQ(streams[1]["sample_rate"], "48000");
      EXPECT_EQ(streams[1]["channels"], 1);
    }
    // The allowance of 0.05 s is three frames at 60 per second, or a little over two AAC frames of
    // 1024 samples at 48000 Hz, about 21 ms each.
    EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 1.0, 0.05);
    // The first progress goes out at once, before the file is done.
    EXPECT_FALSE(totals.empty());
    // front() on an empty vector is undefined, hence the guard after an EXPECT that does not stop.
    // The total is the project's length of 1 s.
    if (!totals.empty()) {
      EXPECT_EQ(totals.front(), 1.0);
    }

    // A long export cancelled at its first progress: the earlier file stays as it was.
    std::ofstream(out, std::ios::trunc) << "earlier";
    std::function<bool(const Update&)> at_once = [](const Update&) { return true; };
    auto cancelled = co_await run_kind<ExportVideoTask>(actor, long_export, at_once);
    EXPECT_EQ(cancelled.second, "cancelled");
    EXPECT_EQ(read_text(out), "earlier");
  });
  EXPECT_EQ(files_in(tmp_ / "target"), std::vector<std::string>{"out.mp4"});  // no hidden output left
  // The log covers both exports and just the long one was cancelled, so one such line shows that
  // the cancel got as far as the worker's export body.
  EXPECT_EQ(count_of(service_output(), "Received cancel signal, terminating export video task..."), 1u);
}

// A worker killed while it writes leaves its hidden file beside the path; the next export
// into that folder removes it, and nothing else there.
TEST_F(ExportTasksTest, AKilledExportWorkersHiddenFileGoesWithTheNextExportIntoItsFolder) {
  using tasks::export_video::ExportVideoTask;
  using Update = tasks::export_video::ExportVideoTaskUpdate;
  const fs::path target = tmp_ / "target";
  fs::create_directories(target);
  fs::create_directories(tmp_ / "long");
  std::ofstream(target / "out.mp4") << "earlier";
  // Looks like a partial output but was not made by an export. It has to survive the clean-up, so
  // matching on such a suffix would fail this test.
  std::ofstream(target / "out.mp4.part") << "a user's";
  tasks::export_video::ExportVideoTaskArgs long_export{screen_and_mic(tmp_ / "long", 30), target / "out.mp4",
                                                       tavmir_store::VideoEncoderKind::HardwareLegacy};
  tasks::export_video::ExportVideoTaskArgs next_export{screen_and_mic(tmp_.path(), 1), target / "next.mp4",
                                                       tavmir_store::VideoEncoderKind::HardwareLegacy};
  run([&](TaskActorHandle& actor) -> Task<void> {
    std::vector<pid_t> killed;
    // Kills on the first update for which a worker is found; updates that were already queued then
    // find `killed` filled and do nothing. It answers false throughout, so no cancel is sent and
    // the outcome comes from the worker's death alone.
    std::function<bool(const Update&)> kill_worker = [&](const Update&) {
      if (killed.empty()) {
        killed = tavmir_test_support::children_running(::getpid(), "task_worker");
        // SIGKILL cannot be caught, so the worker gets no chance to remove its unfinished output.
        for (pid_t pid : killed) ::kill(pid, SIGKILL);
      }
      return false;
    };
    auto crashed = co_await run_kind<ExportVideoTask>(actor, long_export, kill_worker);
    EXPECT_EQ(crashed.second, "crashed");
    EXPECT_EQ(killed.size(), 1u);
    std::vector<std::string> left = files_in(target);
    // Three names: out.mp4, out.mp4.part and the hidden file. The list is printed on failure
    // because the hidden name is not spelled out here.
    EXPECT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
    EXPECT_EQ(read_text(target / "out.mp4"), "earlier");

    // The next export writes next.mp4, not out.mp4, so the leftover has to be found by its folder
    // and not by the name of the new output.
    auto [done, failure] = co_await run_kind<ExportVideoTask>(actor, next_export);
    EXPECT_TRUE(done) << failure;
  });
  EXPECT_EQ(files_in(target), (std::vector<std::string>{"next.mp4", "out.mp4", "out.mp4.part"}));
  EXPECT_EQ(read_text(target / "out.mp4"), "earlier");
}

TEST_F(ExportTasksTest, ExportRecordingsWritesEachGroupAndACancelKeepsOnlyFinishedFiles) {
  using tasks::export_recordings::ExportRecordingsTask;
  using Update = tasks::export_recordings::ExportRecordingsTaskUpdate;
  ProjectBuilder b;
  b.source("cam", "Cam 1", SourceKind::Camera{});
  b.source("mic", "Mic", SourceKind::Microphone{});
  b.source("screen", "Screen", SourceKind::Screen{false});
  // The trailing numbers, 0.5 for the 1 s picture here and 1 for the 2 s sound below, are shorter
  // than the media. The exported files are later expected to last just that long.
  b.clip("s1", "t1", "c1", "cam", make_video(tmp_ / "cam.mp4", 64, 36, 1), MediaKind::Video, 0.5);
  b.clip("s1", "t1", "c3", "mic", make_sound(tmp_ / "mic.wav", 2), MediaKind::Audio, 1);
  b.video_segment("s1", "x", "t1", "c1", 0, 1, tavmir_store::VideoContentKind::Camera);
  fs::create_directories(tmp_ / "out");
  fs::create_directories(tmp_ / "cancelled");
  // Filled in before the long screen clip joins the builder, so this export has two groups while
  // `three` has all of them. Moving the clip up would change what `two` is expected to write.
  tasks::export_recordings::ExportRecordingsTaskArgs two{b.project, tmp_ / "out", {false},
                                                         tavmir_store::VideoEncoderKind::Hardware};
  // Three groups, cancelled once the second (long) one reports.
  b.clip("s1", "t1", "c2", "screen", make_video(tmp_ / "long.mp4", 320, 180, 60), MediaKind::Video);
  tasks::export_recordings::ExportRecordingsTaskArgs three{b.project, tmp_ / "cancelled", {false},
                                                           tavmir_store::VideoEncoderKind::Hardware};
  run([&](TaskActorHandle& actor) -> Task<void> {
    std::vector<double> shares;
    std::function<bool(const Update&)> note = [&](const Update& u) {
      // Despite its name the value is a share from 0 to 1, as the range check below requires.
      shares.push_back(std::get<Update::Progress>(u.value).percentage);
      return false;
    };
    auto [done, failure] = co_await run_kind<ExportRecordingsTask>(actor, two, note);
    EXPECT_TRUE(done) << failure;
    if (done) {
      // The export makes a folder of its own, "Demo", inside the one it was given. In the file
      // names the space of "Cam 1" becomes an underscore.
      EXPECT_EQ(done->export_dir, tmp_ / "out" / "Demo");
      EXPECT_EQ(files_in(done->export_dir), (std::vector<std::string>{"S1_T1_Cam_1.mp4", "S1_T1_Mic.wav"}));
      // One frame at 30 per second, about 33 ms, is allowed either way.
      EXPECT_NEAR(duration_of(done->export_dir / "S1_T1_Cam_1.mp4"), 0.5, 1.0 / 30);
      EXPECT_NEAR(duration_of(done->export_dir / "S1_T1_Mic.wav"), 1.0, 1.0 / 30);
    }
    for (double share : shares) EXPECT_TRUE(share >= 0 && share <= 1) << share;

    std::function<bool(const Update&)> in_second = [](const Update& u) {
      // With three groups each counts for a third. A report of exactly 1/3 still belongs to the
      // finished first group and does not cancel; anything above it means that the second is under
      // way.
      return std::get<Update::Progress>(u.value).percentage > 1.0 / 3;
    };
    auto cancelled = co_await run_kind<ExportRecordingsTask>(actor, three, in_second);
    EXPECT_EQ(cancelled.second, "cancelled");
  });
  // The finished first file stays; the long group's unfinished output must be gone, and the
  // microphone's file must not have been started.
  EXPECT_EQ(files_in(tmp_ / "cancelled" / "Demo"), (std::vector<std::string>{"S1_T1_Cam_1.mp4"}));
}

TEST_F(ExportTasksTest, ExportTimelineCancelledMidCopyKeepsEarlierCopiesOnly) {
  using tasks::export_timeline::ExportTimelineTask;
  using Update = tasks::export_timeline::ExportTimelineTaskUpdate;
  ProjectBuilder b;
  b.source("cam", "Cam", SourceKind::Camera{});
  b.clip("s1", "t1", "m1", "cam", make_sound(tmp_ / "m1.wav", 1), MediaKind::Audio);
  b.audio_segment("s1", "m1", "t1", "m1", 0, 1);
  // Large enough that its copy, in pieces of 8 MiB, is still running when the cancel comes.
  for (const char* id : {"m2", "m3"}) {
    const fs::path big = tmp_ / (std::string(id) + ".wav");
    // The temporary stream closes at the end of this statement, so the four bytes are on file
    // before the resize. The rest reads as zeros: the test needs bytes to copy, not a playable
    // sound.
    std::ofstream(big) << "RIFF";
    // 256 MiB, which makes 32 pieces of 8 MiB for each of the two big files.
    fs::resize_file(big, 256u << 20);
    b.clip("s1", "t1", id, "cam", big, MediaKind::Audio);
    b.audio_segment("s1", id, "t1", id, 1, 1);
  }
  fs::create_directories(tmp_ / "out");
  tasks::export_timeline::ExportTimelineTaskArgs args{b.project, tmp_ / "out"};
  run([&](TaskActorHandle& actor) -> Task<void> {
    std::function<bool(const Update&)> at_once = [](const Update&) { return true; };
    auto cancelled = co_await run_kind<ExportTimelineTask>(actor, args, at_once);
    EXPECT_EQ(cancelled.second, "cancelled");
  });
  const std::vector<std::string> dirs = files_in(tmp_ / "out");
  // The export picks the folder's name, so the test takes whatever single entry it finds. This has
  // to be an ASSERT because dirs[0] is read next.
  ASSERT_EQ(dirs.size(), 1u);
  // Nothing beside "medias" means that the cancelled export had not yet written a timeline file.
  EXPECT_EQ(files_in(tmp_ / "out" / dirs[0]), std::vector<std::string>{"medias"});
  // The copy of m1, the small first clip. A partly copied m2 would appear as a second name.
  EXPECT_EQ(files_in(tmp_ / "out" / dirs[0] / "medias"), std::vector<std::string>{"S1_Cam.wav"});
}

// A screen recording cut before its first fragment cannot be decoded: the export leaves its
// layer out (the sound is there), says why in the log, and the same worker then answers
// its thumbnail with the reason.
TEST_F(ExportTasksTest, ARecordingCutBeforeItsFirstFragmentIsLeftOutOfTheExport) {
  using tasks::compute_thumbnail::ComputeThumbnailTask;
  using tasks::export_video::ExportVideoTask;
  tavmir_test_support::make_recording_cut_before_first_fragment(tmp_ / "screen.mp4", 64, 36);
  ProjectBuilder b;
  b.source("screen", "Screen", SourceKind::Screen{false});
  b.source("mic", "Mic", SourceKind::Microphone{});
  b.clip("s1", "t1", "screen", "screen", tmp_ / "screen.mp4", MediaKind::Video);
  b.clip("s1", "t1", "mic", "mic", make_sound(tmp_ / "mic.wav", 1), MediaKind::Audio);
  b.video_segment("s1", "v", "t1", "screen", 0, 1);
  b.audio_segment("s1", "a", "t1", "mic", 0, 1);
  const fs::path out = tmp_ / "out.mp4";
  tasks::export_video::ExportVideoTaskArgs args{b.project, out, tavmir_store::VideoEncoderKind::Hardware};
  run([&](TaskActorHandle& actor) -> Task<void> {
    auto exported = co_await run_kind<ExportVideoTask>(actor, args);
    EXPECT_TRUE(exported.first) << exported.second;
    // Named first: g++ destroys an aggregate made inside a co_await twice.
    ComputeThumbnailTask::Args thumbnail{tmp_ / "screen.mp4", 0};
    auto picture = co_await run_kind<ComputeThumbnailTask>(actor, std::move(thumbnail));
    EXPECT_EQ(picture.second, "other Video stream has no known pixel format");
  });
  // Held by value, since the JSON that probe() returns is gone at the end of this statement.
  const auto streams = probe(out)["streams"];
  // Leaving out the only picture layer does not drop the video stream: the export still has one
  // stream of each kind.
  EXPECT_EQ(streams.size(), 2u);
  EXPECT_NEAR(duration_of(out), 1.0, 0.05);
  EXPECT_NE(service_output().find("Video stream has no known pixel format"), std::string::npos);
  EXPECT_EQ(count_of(service_output(), "' panicked: "), 0u);  // "Task '<id>' panicked: "
}

// What the media code fails with for damaged inputs and unwritable outputs reaches the
// requester as a failure with FFmpeg's own text, not as a crash; the earlier file at an
// export's path stays.
TEST_F(ExportTasksTest, FailuresOfTheMediaCodeAreTaskFailuresWithTheirText) {
  using tasks::compute_thumbnail::ComputeThumbnailTask;
  using tasks::export_video::ExportVideoTask;
  using tasks::recover_media::RecoverMediaTask;
  // The index of an MP4 written last: cut in half, the file has none.
  make_video(tmp_ / "whole.mp4", 64, 36, 1);
  const std::string whole = read_text(tmp_ / "whole.mp4");
  tavmir_test_support::write_file(tmp_ / "truncated.mp4", whole.substr(0, whole.size() / 2));
  // The same bytes under a second name, so that the recovery has a file of its own and cannot
  // disturb the thumbnail's input.
  tavmir_test_support::write_file(tmp_ / "recording.mp4", whole.substr(0, whole.size() / 2));
  tavmir_test_support::write_file(tmp_ / "empty.mp4", "");
  std::string noise(4096, '\0');
  // A fixed formula instead of a random generator, so each run sees the same bytes. The cast keeps
  // the low eight bits after the shift: for i = 1, 2654435761 >> 13 is 324027, whose low byte is
  // 187.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  tavmir_test_support::write_file(tmp_ / "noise.mp4", noise);
  // The project itself can be exported, so the two export failures below come from their output
  // paths.
  const tavmir_store::Project project = screen_and_mic(tmp_.path(), 0.5);
  fs::create_directories(tmp_ / "out");
  tavmir_test_support::write_file(tmp_ / "out" / "earlier.mp4", "earlier");
  run([&](TaskActorHandle& actor) -> Task<void> {
    // Collected in the order of the requests and compared in one go. A request that unexpectedly
    // succeeds adds an empty string, which breaks the comparison at its place.
    std::vector<std::string> got;
    for (const char* name : {"truncated.mp4", "empty.mp4", "noise.mp4"}) {
      ComputeThumbnailTask::Args thumbnail{tmp_ / name, 0};  // named: see above
      got.push_back((co_await run_kind<ComputeThumbnailTask>(actor, std::move(thumbnail))).second);
    }
    RecoverMediaTask::Args recovery{tmp_ / "recording.mp4"};
    got.push_back((co_await run_kind<RecoverMediaTask>(actor, std::move(recovery))).second);
    // The first path lies in a folder that does not exist and that the export is not to create.
    // The second name has 304 bytes, above the 255 that Linux file systems commonly allow.
    for (const fs::path& path : {tmp_ / "missing" / "out.mp4", tmp_ / "out" / (std::string(300, 'n') + ".mp4")}) {
      tasks::export_video::ExportVideoTaskArgs args{project, path, tavmir_store::VideoEncoderKind::Hardware};
      got.push_back((co_await run_kind<ExportVideoTask>(actor, args)).second);
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "other Invalid data found when processing input",
                       "other Invalid data found when processing input",
                       "other Invalid data found when processing input",
                       "other Invalid data found when processing input",
                       "other No such file or directory",
                       "other File name too long",
                   }));
  });
  // Also shows that the failed exports left no hidden file in the folder.
  EXPECT_EQ(files_in(tmp_ / "out"), std::vector<std::string>{"earlier.mp4"});
  EXPECT_EQ(read_text(tmp_ / "out" / "earlier.mp4"), "earlier");
  EXPECT_EQ(count_of(service_output(), "' panicked: "), 0u);  // "Task '<id>' panicked: "
}

// Neither kind looks at its token: a cancel while the codec works on the blocking pool
// reaches the worker, which answers the result; the next request runs in the same process.
TEST_F(ExportTasksTest, ThumbnailsAndWaveformsAnswerTheirResultAlsoWhenCancelled) {
  using tasks::compute_thumbnail::ComputeThumbnailTask;
  using tasks::compute_waveform::ComputeWaveformTask;
  make_video(tmp_ / "tall.mp4", 1080, 1920, 0.2);
  make_video(tmp_ / "long.mp4", 160, 90, 4);
  make_sound(tmp_ / "product.wav", 2.5, 16000);  // the test kind hands this name to the program's body
  // Both sounds must be called product.wav, so the longer one needs a folder of its own.
  fs::create_directories(tmp_ / "long");
  make_sound(tmp_ / "long" / "product.wav", 30);
  tasks::compute_thumbnail::ComputeThumbnailTaskArgs tall{tmp_ / "tall.mp4", 0};
  tasks::compute_thumbnail::ComputeThumbnailTaskArgs sound_only{tmp_ / "product.wav", 0};
  tasks::compute_thumbnail::ComputeThumbnailTaskArgs late{tmp_ / "long.mp4", 3.5};
  tasks::compute_waveform::ComputeWaveformTaskArgs wave{tmp_ / "product.wav"};
  tasks::compute_waveform::ComputeWaveformTaskArgs long_wave{tmp_ / "long" / "product.wav"};
  run([&](TaskActorHandle& actor) -> Task<void> {
    auto picture = co_await run_kind<ComputeThumbnailTask>(actor, tall);
    EXPECT_TRUE(picture.first) << picture.second;
    if (picture.first) {
      // The longer side is brought to 200: 1080 * 200 / 1920 is 112.5, which comes out as 112.
      EXPECT_EQ(picture.first->thumbnail.width, 112u);
      EXPECT_EQ(picture.first->thumbnail.height, 200u);
    }
    auto refused = co_await run_kind<ComputeThumbnailTask>(actor, sound_only);
    EXPECT_EQ(refused.second, "other no video sample found");
    auto waveform = co_await run_kind<ComputeWaveformTask>(actor, wave);
    EXPECT_TRUE(waveform.first) << waveform.second;
    if (waveform.first) {
      // 200 values for each second: 2.5 s give 500, and the 30 s sound further down gives 6000.
      EXPECT_EQ(waveform.first->waveform.size(), 500u);
    }

    // Cancels once the worker has the request.
    auto cancel_when_received = [&](tavmir_task::TaskRequestId id, std::string kind) -> Task<void> {
      // The comma after the id is part of the match; without it, id 1 would also match the line of
      // id 12.
      const std::string line = "Received task request: [kind=" + kind + ", id=" + std::to_string(id) + ",";
      // Waits up to 1000 times 5 ms, about 5 s, for the line. If it never comes the cancel is sent
      // anyway, and the test does not hang.
      for (int i = 0; i < 1000 && count_of(service_output(), line) == 0; ++i) {
        co_await tavmir_async::sleep(std::chrono::milliseconds(5));
      }
      co_await actor.cancel_task(id);
    };
    // Not through run_kind, which cancels on an update: here the signal is the worker's log line,
    // so the id must be at hand while the request runs.
    auto late_request = co_await actor.create_request<ComputeThumbnailTask>(late, TaskPriority::Normal);
    auto late_run = tavmir_async::spawn(outcome_of<ComputeThumbnailTask>(actor.run<ComputeThumbnailTask>(late_request)));
    co_await cancel_when_received(late_request->id, "compute_thumbnail");
    auto late_picture = co_await late_run.join();
    EXPECT_TRUE(late_picture.first) << late_picture.second;
    if (late_picture.first) {
      // The source is 160 wide, so a small picture is enlarged to 200 as well.
      EXPECT_EQ(late_picture.first->thumbnail.width, 200u);
    }

    auto wave_request = co_await actor.create_request<ComputeWaveformTask>(long_wave, TaskPriority::Normal);
    auto wave_run = tavmir_async::spawn(outcome_of<ComputeWaveformTask>(actor.run<ComputeWaveformTask>(wave_request)));
    co_await cancel_when_received(wave_request->id, "compute_waveform");
    auto cancelled_wave = co_await wave_run.join();
    EXPECT_TRUE(cancelled_wave.first) << cancelled_wave.second;
    if (cancelled_wave.first) {
      EXPECT_EQ(cancelled_wave.first->waveform.size(), 6000u);
    }
  });
  // Such a line would mean that a cancel came after its request had ended, in which case the
  // results above would prove nothing about cancelling.
  EXPECT_EQ(count_of(service_output(), "Received task cancellation for unknown request ID"), 0u);
}

// The pixel at (x, y) of a PNG as RGB, with the picture's size.
std::array<std::uint8_t, 3> png_pixel(const std::vector<std::uint8_t>& png, std::uint32_t x, std::uint32_t y,
                                      std::uint32_t* width, std::uint32_t* height) {
  // libpng's simplified reader wants the structure zeroed and its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Unreadable data gives black and leaves the sizes as they were, so the caller's checks of
  // colour and size fail instead of the test crashing.
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {0, 0, 0};
  *width = image.width;
  *height = image.height;
  // The pixels are read in the file's own format. The offset below counts three bytes a pixel,
  // which holds for RGB without alpha.
  EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGB));
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  // A row stride of 0 stands for rows packed without padding, which the offset relies on. The call
  // also frees what the first one allocated.
  png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr);
  // For (10, 10) in a picture 960 wide this is (10 * 960 + 10) * 3 = 28830. The point must lie
  // inside the picture, as it is not checked here.
  const std::size_t at = (std::size_t{y} * image.width + x) * 3;
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

// Through the source thumbnail actor, as a page asks: "product:<id>" makes the test kind run
// the program's body for <id> in the worker.
TEST_F(ExportTasksTest, SourceThumbnailsUnderXvfb) {
  tavmir_test_support::Xvfb x("1920x1080x24");
  ASSERT_TRUE(x.display()) << x.reason();
  // Comes before the test windows and the source manager, neither of which is told a display.
  x.use();
  tavmir_test_support::PrivatePulse pulse;
  ASSERT_TRUE(pulse.running()) << pulse.reason();
  tavmir_test_support::TestWindows windows(TEST_WINDOWS);
  const std::uint32_t w = windows.open(tavmir_test_support::TestWindows::Kind::Normal, "Painted");
  // Placed in the screen's top left corner, so that the display's picture also has a pixel of
  // known colour there.
  windows.set_geometry(w, 0, 0, 200, 100);
  windows.set_color(w, 0x1e140a);  // BGRA bytes 10, 20, 30
  std::string display_id;
  std::string microphone_id;
  {
    tavmir_capture::source::SourceManager manager;
    for (const auto& entry : manager.sources()) {
      auto screen = tavmir_capture::downcast<tavmir_capture::screen::NativeScreenSource>(entry.source);
      // A screen source can also be a window, so the display is picked by its variant. The
      // microphone is looked for only among sources that are no screen source at all.
      if (screen && std::holds_alternative<tavmir_capture::screen::NativeScreenSource::Display>(screen->value())) {
        display_id = entry.source->id();
      } else if (!screen && entry.source->id().find(tavmir_test_support::PrivatePulse::kSource) != std::string::npos) {
        microphone_id = entry.source->id();
      }
    }
  }
  ASSERT_FALSE(display_id.empty());
  ASSERT_FALSE(microphone_id.empty());
  using tavmir::process::main::runtime::actors::source_thumbnail::SourceThumbnailActor;
  using tavmir_window::resource::ResourceRequest;
  run([&](TaskActorHandle& actor) -> Task<void> {
    // Lives for the whole body, because `ask` holds a reference to it across its suspensions.
    SourceThumbnailActor service(actor);
    // The picture's bytes, or "<status> <message>".
    auto ask = [&service](std::string id) -> Task<std::pair<std::vector<std::uint8_t>, std::string>> {
      ResourceRequest request{"source_thumbnail", {"product:" + id}};
      try {
        tavmir_window::resource::ResourceResponse r = co_await service.handle(request);
        const auto* bytes = std::get_if<tavmir_window::resource::BytesBody>(&r.body);
        EXPECT_EQ(r.content_type, "image/png");
        // A body of another type yields no bytes, which the pixel check then reports as a failure.
        co_return std::pair{bytes ? bytes->bytes : std::vector<std::uint8_t>{}, std::string()};
      } catch (const tavmir_window::resource::ResourceError& e) {
        co_return std::pair{std::vector<std::uint8_t>{}, std::to_string(e.status()) + " " + e.message()};
      }
    };
    // Both requests for the same id are started before either is joined, so that they overlap and
    // can share one piece of work.
    auto a = tavmir_async::spawn(ask(display_id));
    auto b = tavmir_async::spawn(ask(display_id));
    auto first = co_await a.join();
    auto second = co_await b.join();
    EXPECT_EQ(first.second, "");
    EXPECT_EQ(first.first, second.first);
    std::uint32_t width = 0, height = 0;
    // The picture is half the screen's size, so (10, 10) shows the screen at about (20, 20),
    // inside the painted window. Swapped red and blue would give 10, 20, 30 instead.
    EXPECT_EQ(png_pixel(first.first, 10, 10, &width, &height), (std::array<std::uint8_t, 3>{30, 20, 10}));
    EXPECT_EQ(width, 960u);
    EXPECT_EQ(height, 540u);
    // Two asks but one request to the worker. This has to be checked before the asks below, which
    // add lines of the same kind to the log.
    EXPECT_EQ(count_of(service_output(), "Received task request: [kind=source_thumbnail"), 1u);

    auto window = co_await ask(std::to_string(w));
    // The last pixel of the 200x100 window's half-size picture: the colour must reach the far
    // corner, with no border or offset.
    EXPECT_EQ(png_pixel(window.first, 99, 49, &width, &height), (std::array<std::uint8_t, 3>{30, 20, 10}));
    EXPECT_EQ(width, 100u);
    EXPECT_EQ(height, 50u);
    EXPECT_EQ((co_await ask("no such source")).second, "500 other Source not found");
    // This id does exist, unlike the one before, so the refusal comes from the source's type and
    // not from the lookup.
    EXPECT_EQ((co_await ask(microphone_id)).second, "500 other Source is not a NativeScreenSource");
  });
}

}  // namespace export_tasks_test
