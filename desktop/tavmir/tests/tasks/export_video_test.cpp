// The video export over real media: the renderer thread's order of samples and its ways to
// end, the body's file checked with ffprobe, its updates, cancels and failures that leave an
// earlier file in place, and the developer's JSON form of the render timeline.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "body_support.hpp"
#include "shared/timeline/render/builder.hpp"
#include "tasks/export_video.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/file_size_limit.hpp"
#include "tavmir_test_support/process.hpp"

namespace export_video_test {

namespace fs = std::filesystem;
using namespace body_support;
using namespace tavmir::tasks::export_video;
namespace provider = tavmir::shared::timeline::render::provider;
using tavmir::tasks::dev_export_render_timeline::DevExportRenderTimelineTask;
using tavmir::tasks::dev_export_render_timeline::DevExportRenderTimelineTaskArgs;
using tavmir::tasks::dev_export_render_timeline::DevExportRenderTimelineTaskResult;

// Reads in binary, so the bytes compare exactly. A file that cannot be opened reads as an empty
// string, so a check against "earlier" fails for a vanished file just as it does for a changed
// one.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts lines and not occurrences: a line that holds the needle twice adds one. An expected count
// of 1 or 2 therefore means that many separate log messages.
std::size_t count_of(const std::vector<std::string>& lines, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(needle) != std::string::npos;
  return n;
}

// gtest builds a new fixture for each test, so every test starts with its own folder. The media
// names inside are fixed, so a second project made in the same test writes the same files and the
// same output path.
class ExportVideoTest : public ::testing::Test {
 protected:
  // The worker's resource folder with the RNN model, or without it.
  provider::ModelResources models(bool with_rnn = true) {
    // The two variants live in sibling folders, so a run without the model doesn't have to delete
    // the one a run with it has copied. The program path itself is not created; what matters is
    // the "resources" folder beside it.
    fs::path exe = dir_.path() / (with_rnn ? "with" : "without") / "tavmir";
    fs::create_directories(exe.parent_path() / "resources");
    // copy_file throws when the target exists, and this helper runs again for each export in a
    // test, so the copy is made once.
    if (with_rnn && !fs::exists(exe.parent_path() / "resources" / "nnnoiseless.rnn")) {
      fs::copy_file(TAVMIR_RNN_MODEL, exe.parent_path() / "resources" / "nnnoiseless.rnn");
    }
    return provider::detail::resolve_model_resources(exe);
  }

  Outcome<ExportVideoTaskResult> export_video(std::shared_ptr<TestContext> context, ExportVideoTaskArgs args,
                                              bool with_rnn = true) {
    // The lambda is a coroutine, and its captures stay in the lambda object instead of the
    // coroutine's frame. Capturing by reference works because run_body has produced the outcome
    // before this function returns.
    return run_body<ExportVideoTaskResult>([&]() -> tavmir_async::Task<ExportVideoTaskResult> {
      // The body gets a function and not the resources themselves, so a lookup that fails does so
      // inside the body and comes back as the outcome's failure text.
      std::function<provider::ModelResources()> resolve = [this, with_rnn] { return models(with_rnn); };
      co_return co_await detail::export_video(context, args, std::move(resolve));
    });
  }

  // A screen recording of `seconds` with a microphone beside it, both on the timeline
  // (`repeats` times one after the other: a long export from short media).
  ExportVideoTaskArgs screen_and_mic(double seconds, bool two_mic_modes = false, int repeats = 1) {
    // Everything goes into scene "s1" and track "t1", and both media files are exactly `seconds`
    // long, so each segment uses its whole clip.
    ProjectBuilder b;
    b.source("screen", "Screen", tavmir_store::SourceKind::Screen{false});
    b.source("mic", "Mic", tavmir_store::SourceKind::Microphone{});
    b.clip("s1", "t1", "screen", "screen", make_video(dir_.path() / "screen.mp4", 64, 36, seconds),
           tavmir_store::MediaKind::Video);
    b.clip("s1", "t1", "mic", "mic", make_sound(dir_.path() / "mic.wav", seconds), tavmir_store::MediaKind::Audio);
    // Copies 1 to repeats - 1 follow the segments at 0 that are added below. With 30 s and 120
    // repeats the last one starts at 119 * 30 = 3570 s and the timeline ends at 3600 s.
    for (int i = 1; i < repeats; ++i) {
      b.video_segment("s1", "v" + std::to_string(i), "t1", "screen", i * seconds, seconds);
      b.audio_segment("s1", "a" + std::to_string(i), "t1", "mic", i * seconds, seconds);
    }
    b.video_segment("s1", "v", "t1", "screen", 0, seconds);
    // Splits the sound in half between two clips: for 2 s, "a1" plays from 0 to 1 s and "a2" from
    // 1 to 2 s, each with its own noise cancelling mode. Use this without repeats above 1, since
    // the loop above forms the same segment ids.
    if (two_mic_modes) {
      b.clip("s1", "t1", "mic2", "mic", make_sound(dir_.path() / "mic2.wav", seconds), tavmir_store::MediaKind::Audio);
      b.audio_segment("s1", "a1", "t1", "mic", 0, seconds / 2, tavmir_store::NoiseCancellingMode::Quality, 0.5);
      b.audio_segment("s1", "a2", "t1", "mic2", seconds / 2, seconds / 2, tavmir_store::NoiseCancellingMode::Auto, 0.5);
    } else {
      b.audio_segment("s1", "a", "t1", "mic", 0, seconds);
    }
    // The output doesn't exist yet, so a test that needs an earlier file there has to write it
    // first.
    return ExportVideoTaskArgs{b.project, dir_.path() / "out.mp4", tavmir_store::VideoEncoderKind::HardwareLegacy};
  }

  tavmir_test_support::TempDir dir_;
};

TEST_F(ExportVideoTest, WritesH264AndAacAtTheTargetSizeWithEitherEncoderPreference) {
  // Two seconds with a different noise cancelling mode in each half, so one export passes through
  // both model choices.
  ExportVideoTaskArgs args = screen_and_mic(2, true);
  for (tavmir_store::VideoEncoderKind kind :
       {tavmir_store::VideoEncoderKind::Hardware, tavmir_store::VideoEncoderKind::HardwareLegacy}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Without this the second round could be judged by the first round's file. Removing a file
    // that isn't there is no error, so the first round passes here too.
    fs::remove(args.output_path);
    args.preferred_video_encoder = kind;
    auto context = std::make_shared<TestContext>();
    // The capture belongs to one round, so the count of two warnings below is per export and does
    // not add up over both encoders.
    tavmir_test_log::Capture log;
    auto outcome = export_video(context, args);
    ASSERT_TRUE(outcome.result) << outcome.failure;
    // Deep filtering is not shipped: the "Quality" and the "Auto" layer each warn once.
    EXPECT_EQ(count_of(log.messages(), "DeepFilterNet model archive is not available, using NnNoiseless"), 2u);
    // ffprobe gives the frame rate and the sample rate as JSON strings and the sizes and the
    // channel count as numbers, which is why the expected values below differ in type.
    auto probe = nlohmann::json::parse(tavmir_test_support::ffprobe(
        args.output_path, {"-show_entries", "stream=codec_name,width,height,r_frame_rate,sample_rate,channels:format=duration"}));
    const auto& streams = probe["streams"];
    // Stops here on a wrong count, because the checks below index both streams and rely on video
    // being the first.
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    EXPECT_EQ(streams[0]["width"], 64);
    EXPECT_EQ(streams[0]["height"], 36);
    EXPECT_EQ(streams[0]["r_frame_rate"], "60/1");
    EXPECT_EQ(streams[1]["codec_name"], "aac");
    EXPECT_EQ(streams[1]["sample_rate"], "48000");
    EXPECT_EQ(streams[1]["channels"], 1);
    // The tolerance of 0.05 s is three frames at 60 per second, or a little over two AAC frames of
    // 1024 samples at 48000 Hz (21.3 ms each), so padding by the audio codec passes and a lost
    // part of the timeline does not.
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2.0, 0.05);
    // The first tick is immediate; time never goes back and never reaches past the end.
    auto updates = context->updates<ExportVideoTaskUpdate>();
    ASSERT_FALSE(updates.empty());
    // Starting from 0 makes the first comparison refuse a negative time as well.
    double last = 0;
    for (const auto& u : updates) {
      const auto& p = std::get<ExportVideoTaskUpdate::Progress>(u.value);
      EXPECT_EQ(p.total_time, 2.0);
      EXPECT_GE(p.time, last);
      EXPECT_LE(p.time, 2.0);
      last = p.time;
    }
    EXPECT_EQ(std::get<ExportVideoTaskUpdate::Progress>(updates[0].value).time, 0.0);
  }
}

// A scene without clips after the last clip is in the video, as it is in the preview: its
// background and silence, and the progress runs against the same length.
TEST_F(ExportVideoTest, AnEmptySceneAtTheEndIsInTheVideo) {
  ExportVideoTaskArgs args = screen_and_mic(1);
  // The order of the scenes comes from these sequence keys, so both are set by hand: "Aaaa" sorts
  // before "Baaa" and the scene without clips comes last.
  args.project.scenes.at("s1").seq = tavmir_store_core::sequence::LSeq{"Aaaa"};
  // The index operator creates the scene. Its own id has to be set to the map key, since the new
  // record starts with default fields.
  tavmir_store::Scene& empty = args.project.scenes["s2"];
  empty.id = "s2";
  empty.seq = tavmir_store_core::sequence::LSeq{"Baaa"};
  auto context = std::make_shared<TestContext>();
  auto outcome = export_video(context, args);
  ASSERT_TRUE(outcome.result) << outcome.failure;
  auto probe = nlohmann::json::parse(tavmir_test_support::ffprobe(
      args.output_path, {"-show_entries", "stream=codec_name,duration:format=duration"}));
  // The clips fill 1 s, so a length of 4 s means that the scene without clips adds 3 s.
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 4.0, 0.05);
  // The container's duration follows the longest stream and would hide a sound track that stops
  // after 1 s, so each stream is measured by itself.
  for (const auto& stream : probe["streams"]) {
    EXPECT_NEAR(std::stod(stream["duration"].get<std::string>()), 4.0, 0.05) << stream["codec_name"];
  }
  for (const auto& u : context->updates<ExportVideoTaskUpdate>()) {
    EXPECT_EQ(std::get<ExportVideoTaskUpdate::Progress>(u.value).total_time, 4.0);
  }
}

TEST_F(ExportVideoTest, RefusesBeforeStartingAnything) {
  ExportVideoTaskArgs args = screen_and_mic(1);
  // `failure` is the start of the expected text, so a message that goes on with a path can be
  // matched without naming the path.
  struct Case {
    std::string name;
    std::function<void(ExportVideoTaskArgs&)> change;
    bool in_worker;
    bool with_rnn;
    std::string failure;
  };
  // The size cases change one side of the 64x36 target, so the messages read 0x36 and 64x16385.
  // The first two cases leave the arguments alone and vary the context and the resource folder.
  const std::vector<Case> cases = {
      {"another context", [](auto&) {}, false, true, "other Invalid context type"},
      {"no model", [](auto&) {}, true, false, "other Resource not found: "},
      {"zero width", [](auto& a) { a.project.render_target.width = 0; }, true, true,
       "other Project render target size 0x36 is not supported"},
      {"too high", [](auto& a) { a.project.render_target.height = 16385; }, true, true,
       "other Project render target size 64x16385 is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so a zero width does not carry over into the next case.
    ExportVideoTaskArgs changed = args;
    c.change(changed);
    auto outcome = export_video(std::make_shared<TestContext>(c.in_worker), changed, c.with_rnn);
    EXPECT_EQ(outcome.failure.substr(0, c.failure.size()), c.failure);
    // A refusal must come before the output is created, so not even an empty file may be there.
    EXPECT_FALSE(fs::exists(args.output_path));
  }
}

// An output that is one of the project's own files, by whatever path names it, is refused
// and the file stays as it was; so does the developer's export.
TEST_F(ExportVideoTest, AnOutputThatIsOneOfTheInputsIsRefused) {
  ExportVideoTaskArgs args = screen_and_mic(1);
  const fs::path screen = dir_.path() / "screen.mp4";
  const fs::path mic = dir_.path() / "mic.wav";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // anything reads them.
  std::ofstream(dir_.path() / "screen.cursor") << "cursor";
  args.project.medias.at("screen").cursor_tracking_location = (dir_.path() / "screen.cursor").string();
  // A hard link has another path but the same file behind it. Comparing paths, even resolved ones,
  // would miss it; the files' identity has to be compared.
  fs::create_hard_link(mic, dir_.path() / "linked.wav");
  // The folder must exist, because the system resolves "sub/.." through it and the path would
  // otherwise name nothing.
  fs::create_directory(dir_.path() / "sub");
  const std::map<fs::path, std::string> before = {
      {screen, read_text(screen)}, {mic, read_text(mic)}, {dir_.path() / "screen.cursor", "cursor"}};
  const std::vector<fs::path> outputs = {screen, dir_.path() / "sub" / ".." / "screen.mp4", dir_.path() / "linked.wav",
                                         dir_.path() / "screen.cursor"};
  const std::string refused = "other Output file is one of the project's media files: ";
  for (const fs::path& output : outputs) {
    SCOPED_TRACE(output.string());
    ExportVideoTaskArgs over = args;
    over.output_path = output;
    EXPECT_EQ(export_video(std::make_shared<TestContext>(), over).failure.substr(0, refused.size()), refused);
    // The developer's export gets the same project and output with a context made with false, so
    // the refusal does not depend on the video export's own checks.
    DevExportRenderTimelineTaskArgs dev{args.project, output};
    auto outcome = run_body<DevExportRenderTimelineTaskResult>([&]() -> tavmir_async::Task<DevExportRenderTimelineTaskResult> {
      co_return co_await DevExportRenderTimelineTask::execute(std::make_shared<TestContext>(false), dev);
    });
    EXPECT_EQ(outcome.failure.substr(0, refused.size()), refused);
    // All three inputs are compared after each attempt. The linked name needs no entry of its own,
    // as it shares its bytes with mic.wav.
    for (const auto& [path, bytes] : before) EXPECT_EQ(read_text(path), bytes) << path;
  }
}

TEST_F(ExportVideoTest, AnEmptyTimelineFailsAtTheFinish) {
  ProjectBuilder b;
  ExportVideoTaskArgs args{b.project, dir_.path() / "out.mp4", tavmir_store::VideoEncoderKind::Hardware};
  auto context = std::make_shared<TestContext>();
  auto outcome = export_video(context, args);
  EXPECT_FALSE(outcome.result);
  // The check is for a failure of the "other" kind, which tells it from "cancelled"; the rest of
  // the text is left open.
  EXPECT_NE(outcome.failure.find("other "), std::string::npos);
  EXPECT_FALSE(fs::exists(args.output_path));
  // There may be no update at all. Those that come must carry a total of 0, the length of a
  // timeline without segments.
  for (const auto& u : context->updates<ExportVideoTaskUpdate>()) {
    EXPECT_EQ(std::get<ExportVideoTaskUpdate::Progress>(u.value).total_time, 0.0);
  }
}

// A write that fails part way, as on a full disk: the body fails with the system's text, not
// with an error the worker would take for a crash, and the earlier file stays.
TEST_F(ExportVideoTest, AWriteThatFailsIsAFailureWithItsText) {
  ExportVideoTaskArgs args = screen_and_mic(2);
  std::ofstream(args.output_path) << "earlier";
  models();  // copied before the limit
  Outcome<ExportVideoTaskResult> outcome;
  {
    // The limit is held just for the export. The block ends before the checks, so reading back and
    // the test's own output run without it.
    tavmir_test_support::FileSizeLimit limit(4096);
    outcome = export_video(std::make_shared<TestContext>(), args);
  }
  EXPECT_EQ(outcome.failure, "other File too large");
  EXPECT_EQ(read_text(args.output_path), "earlier");
  // Lists the folder to show that no partial file is left behind. "with" is the model folder made
  // above, and the names are sorted because directory order is not specified.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"mic.wav", "out.mp4", "screen.mp4", "with"}));
}

TEST_F(ExportVideoTest, CancelsAndFailuresLeaveAnEarlierFileAsItWas) {
  ExportVideoTaskArgs args = screen_and_mic(30);
  // Opening truncates, so each block starts from exactly "earlier", whatever the block before it
  // did.
  auto earlier = [&] {
    std::ofstream(args.output_path) << "earlier";
  };
  {
    SCOPED_TRACE("cancelled before the first sample");
    earlier();
    auto context = std::make_shared<TestContext>();
    // The token is cancelled before the body starts, and the outcome must be "cancelled" and not a
    // failure of the "other" kind.
    context->token.cancel();
    EXPECT_EQ(export_video(context, args).failure, "cancelled");
    EXPECT_EQ(read_text(args.output_path), "earlier");
  }
  {
    SCOPED_TRACE("cancelled once it has written samples");
    earlier();
    // An hour from the same media: progress comes once a second, and no build exports an
    // hour in one, so an update with samples written comes while the export runs.
    ExportVideoTaskArgs hour = screen_and_mic(30, false, 120);
    auto context = std::make_shared<TestContext>();
    std::optional<double> cancelled_at;
    // Captures the context by reference. A shared pointer copied into a callback that the context
    // itself holds would keep it alive for good.
    context->on_update = [&](const tavmir_task::TaskUpdate& u) {
      const auto* update = tavmir_task::payload_as<ExportVideoTaskUpdate>(u);
      const double time = update ? std::get<ExportVideoTaskUpdate::Progress>(update->value).time : 0;
      // The first update reports time 0, so waiting for a time above 0 makes sure that samples
      // were written. The optional keeps the first such time and cancels once.
      if (time > 0 && !cancelled_at) {
        cancelled_at = time;
        context->token.cancel();
      }
    };
    EXPECT_EQ(export_video(context, hour).failure, "cancelled");
    ASSERT_TRUE(cancelled_at);
    // 120 repeats of 30 s make 3600 s, so a smaller time shows that the cancel came in the middle
    // of the export.
    EXPECT_LT(*cancelled_at, 3600.0);
    EXPECT_EQ(read_text(args.output_path), "earlier");
  }
  {
    SCOPED_TRACE("a renderer that fails at 2 s");
    earlier();
    std::ofstream(dir_.path() / "broken.wav") << "not a sound file";
    ProjectBuilder b;
    // The builder starts from the finished project, so the broken clip is added beside good
    // segments that already cover the first 2 s.
    b.project = args.project;
    b.clip("s1", "t1", "broken", "mic", dir_.path() / "broken.wav", tavmir_store::MediaKind::Audio);
    b.audio_segment("s1", "b", "t1", "broken", 2, 1);
    ExportVideoTaskArgs broken = args;
    broken.project = b.project;
    // The failure text says just that the thread could not be joined; the cause goes to the log,
    // so the log is checked as well.
    tavmir_test_log::Capture log;
    EXPECT_EQ(export_video(std::make_shared<TestContext>(), broken).failure,
              "other Failed to join renderer thread: Any { .. }");
    EXPECT_EQ(count_of(log.messages(), "Failed to run renderer: "), 1u);
    EXPECT_EQ(read_text(args.output_path), "earlier");
  }
}

// The renderer thread alone, fed and drained by the test.
class RendererThreadTest : public ExportVideoTest {
 protected:
  // The ends the test holds, plus the token and the thread. A test that waits for the samples to
  // end must give up samples_tx first, since a channel stays open while any sender is left.
  struct Run {
    SampleSender samples_tx;
    SampleReceiver samples;
    TimelineSender timelines;
    tavmir_async::CancellationToken token;
    tavmir::thread::JoinHandle<void> thread;
  };

  Run start(tavmir_render::RendererOptions options) {
    // Two samples and one timeline fit in the channels, so the renderer has to wait whenever the
    // test doesn't read.
    auto [stx, srx] = tavmir_async::mpsc::channel<RenderedSample>(2);
    auto [ttx, trx] = tavmir_async::mpsc::channel<tavmir_render::RenderTimeline>(1);
    tavmir_async::CancellationToken token;
    // The sample sender is copied into the thread and the timeline receiver is moved. The copy is
    // why the Run still holds a sender of its own.
    auto thread = tavmir::thread::spawn("renderer", [options, stx, trx = std::move(trx), token]() mutable {
      renderer_thread(std::move(options), std::move(stx), std::move(trx), token);
    });
    return Run{std::move(stx), std::move(srx), std::move(ttx), token, std::move(thread)};
  }

  tavmir_render::RendererOptions options() {
    tavmir_store::Project project;
    project.render_target.width = 64;
    project.render_target.height = 36;
    // Starts from the export's own options and adds the model path, which a project alone cannot
    // supply.
    auto o = export_renderer_options(project);
    auto m = models();
    o.rnn_denoiser_model_path = m.rnn_denoiser_model_path;
    return o;
  }

  static double seconds(const RenderedSample& s) {
    // Index 0 is a video frame and index 1 a sound buffer. The cast below comes before the
    // division, so 1/60 gives 0.0167 and not 0.
    tavmir_time::Time t = s.index() == 0 ? std::get<0>(s)->time() : std::get<1>(s)->time();
    return static_cast<double>(t.value) / t.timescale;
  }
};

TEST_F(RendererThreadTest, VideoFirstThenWhicheverIsBehindUntilTheFirstStreamEnds) {
  ExportVideoTaskArgs args = screen_and_mic(0.5);
  tavmir_render::RenderTimeline timeline =
      tavmir::shared::timeline::render::build_timeline_layers(args.project, false).timeline;
  Run run = start(options());
  { SampleSender dropped = std::move(run.samples_tx); }
  std::vector<RenderedSample> got;
  auto runtime = tavmir_async::Runtime::current_thread();
  // The lambda object lasts until block_on returns, so its captures stay valid across every wait.
  // The loop ends when the renderer drops the last sender.
  runtime.block_on([&]() -> tavmir_async::Task<void> {
    co_await run.timelines.send(std::move(timeline));
    while (auto s = co_await run.samples.recv()) got.push_back(std::move(*s));
  }());
  // join rethrows a failure of the thread, so a renderer that broke off early fails the test here.
  run.thread.join();
  ASSERT_GE(got.size(), 3u);
  // Both streams start at 0, and the tie goes to video. After that the times may repeat but not go
  // back.
  EXPECT_EQ(got[0].index(), 0u);
  EXPECT_EQ(got[1].index(), 1u);
  EXPECT_EQ(seconds(got[0]), 0.0);
  EXPECT_EQ(seconds(got[1]), 0.0);
  std::size_t frames = 0;
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(seconds(got[i]), seconds(got[i - 1])) << i;
  for (const auto& s : got) frames += s.index() == 0;
  EXPECT_EQ(frames, 30u);  // 0.5 s at 60 frames per second
}

TEST_F(RendererThreadTest, EndsOnACancelAClosedTimelineChannelOrAGoneReceiver) {
  auto runtime = tavmir_async::Runtime::current_thread();
  {
    SCOPED_TRACE("no timeline");
    tavmir_test_log::Capture log;
    Run run = start(options());
    { SampleSender dropped = std::move(run.samples_tx); }
    { TimelineSender dropped = std::move(run.timelines); }
    // An empty receive means a closed channel: the renderer ended without sending a sample.
    EXPECT_FALSE(runtime.block_on(run.samples.recv()));
    EXPECT_NO_THROW(run.thread.join());
    EXPECT_EQ(count_of(log.messages(), "Failed to receive timeline, terminating renderer"), 1u);
  }
  ExportVideoTaskArgs args = screen_and_mic(1);
  // Kept const and copied in each block, because sending consumes the timeline.
  const auto timeline = tavmir::shared::timeline::render::build_timeline_layers(args.project, false).timeline;
  {
    SCOPED_TRACE("cancelled while waiting for the timeline");
    Run run = start(options());
    { SampleSender dropped = std::move(run.samples_tx); }
    // The cancel comes before the timeline is sent, so the renderer has to end without samples
    // even though a timeline then reaches it. The channel has room for one, so the send does not
    // wait.
    run.token.cancel();
    auto copy = timeline;
    runtime.block_on(run.timelines.send(std::move(copy)));
    EXPECT_FALSE(runtime.block_on(run.samples.recv()));
    EXPECT_NO_THROW(run.thread.join());
  }
  {
    SCOPED_TRACE("the receiver goes while the channel is full");
    tavmir_test_log::Capture log;
    Run run = start(options());
    { SampleSender dropped = std::move(run.samples_tx); }
    auto copy = timeline;
    runtime.block_on(run.timelines.send(std::move(copy)));
    { SampleReceiver dropped = std::move(run.samples); }
    // A send to a receiver that is gone fails, and here that counts as a renderer failure: it is
    // logged once and join throws. A cancel or a closed timeline channel ends the thread quietly.
    EXPECT_THROW(run.thread.join(), tavmir::thread::ThreadPanicked);
    EXPECT_EQ(count_of(log.messages(), "Failed to run renderer: "), 1u);
  }
}

// The developer form of a project's render timeline.
class DevExportTest : public ::testing::Test {
 protected:
  Outcome<DevExportRenderTimelineTaskResult> dev_export(const tavmir_store::Project& project, const fs::path& path) {
    // The arguments are a local that the coroutine refers to, which holds because the run is
    // complete before this function returns.
    DevExportRenderTimelineTaskArgs args{project, path};
    return run_body<DevExportRenderTimelineTaskResult>([&]() -> tavmir_async::Task<DevExportRenderTimelineTaskResult> {
      co_return co_await DevExportRenderTimelineTask::execute(std::make_shared<TestContext>(false), args);
    });
  }
  tavmir_test_support::TempDir dir_;
};

TEST_F(DevExportTest, WritesTheGoldenDocumentOverAnEarlierFile) {
  ProjectBuilder b;
  b.source("mic", "Mic", tavmir_store::SourceKind::Microphone{});
  // No file exists at this path. The export still succeeds, since it writes the path down without
  // opening the media.
  b.clip("s1", "t1", "mic", "mic", fs::path("/rec/mic.wav"), tavmir_store::MediaKind::Audio, 0.5);
  b.audio_segment("s1", "a", "t1", "mic", 0, 1.5, tavmir_store::NoiseCancellingMode::Quality, 0.1);
  // A volume that is not a number: null, the document stays JSON.
  b.segment("s1", "b", 1.5, 0.5,
            tavmir_store::SceneTimelineSegmentKind::AudioClip{"s1", "t1", "mic", 0, std::nullopt, std::nan(""), std::nullopt,
                                                              std::nullopt, tavmir_store::AudioContentKind::Microphone});
  const fs::path out = dir_.path() / "timeline.json";
  // Old content made of one letter: if the new document did not replace all of it, the left over
  // letters would break the comparison below.
  std::ofstream(out) << std::string(4000, 'x');
  ::chmod(out.c_str(), 0640);
  auto outcome = dev_export(b.project, out);
  ASSERT_TRUE(outcome.result) << outcome.failure;
  // A comparison of bytes, so key order, number format and white space are all fixed by the stored
  // document.
  EXPECT_EQ(read_text(out), read_text(fs::path(TAVMIR_TASKS_TEST_DATA) / "dev_render_timeline.json"));
  struct stat st {};
  ::stat(out.c_str(), &st);
  // The mask drops the file type bits. The earlier file's mode must survive, however the new
  // content gets there.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // An empty project: empty layer lists.
  ASSERT_TRUE(dev_export(ProjectBuilder{}.project, out).result);
  // Both keys have to be present with empty arrays; a null or an absent key would not compare
  // equal.
  auto json = nlohmann::json::parse(read_text(out));
  EXPECT_EQ(json["video"], nlohmann::json::array());
  EXPECT_EQ(json["audio"], nlohmann::json::array());
}

TEST_F(DevExportTest, FailuresLeaveThePathAsItWas) {
  ProjectBuilder bad;
  bad.source("mic", "Mic", tavmir_store::SourceKind::Microphone{});
  // The byte 0xff cannot occur in UTF-8, so this path is legal for the file system but has no JSON
  // form.
  bad.clip("s1", "t1", "mic", "mic", fs::path(std::string("/rec/\xff.wav")), tavmir_store::MediaKind::Audio);
  bad.audio_segment("s1", "a", "t1", "mic", 0, 1);
  const fs::path out = dir_.path() / "timeline.json";
  std::ofstream(out) << "earlier";
  // The document is formed before the output is touched, so a failure at this stage cannot harm
  // the earlier file.
  EXPECT_EQ(dev_export(bad.project, out).failure,
            "other Failed to serialize timeline to JSON: path contains invalid UTF-8 characters");
  EXPECT_EQ(read_text(out), "earlier");
  const fs::path fifo = dir_.path() / "fifo";
  // Nobody reads this FIFO. An ordinary open for writing would wait for a reader and hang the
  // test, so the export has to report an error instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(dev_export(ProjectBuilder{}.project, fifo).failure.rfind("other Failed to write timeline to file: ", 0), 0u);
  // The folder "no" does not exist and must not be created for the caller; the list below would
  // show it.
  EXPECT_EQ(dev_export(ProjectBuilder{}.project, dir_.path() / "no" / "dir.json").failure.rfind(
                "other Failed to write timeline to file: ", 0),
            0u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fifo", "timeline.json"}));
}

}  // namespace export_video_test
