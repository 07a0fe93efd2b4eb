// The files that other programs get from us, made by this build into a folder for
// bench/file_lengths.sh to measure with ffprobe, GStreamer and Chromium:
//   screen.mp4     a finished screen recording (9 s at 30 pictures a second, 640 x 360)
//   paused.mp4     a finished recording with a pause (3 s, a pause, 3.17 s more)
//   recovered.mp4  a recording whose writer stopped mid-fragment, repaired in place (the
//                  length the recovery told in recovered.told)
//   mic.wav        a mono microphone recording (3 s at 48 kHz)
//   timeline/      the timeline export of a project that uses all of them (medias/)
//   recordings/    the recordings export of the microphone take from 0.001 s on
// `tavmir-file-lengths <folder>`; the folder must not exist.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tasks/export_files.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_recovery/recovery.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_store/project.hpp"

namespace {

namespace fs = std::filesystem;

class BenchContext final : public tavmir_task::TaskContext {
 public:
  tavmir_async::CancellationToken cancellation_token() const override { return token_; }
  tavmir_async::Task<void> send_update(tavmir_task::TaskUpdatePtr) override { co_return; }

 private:
  tavmir_async::CancellationToken token_;
};

std::shared_ptr<const tavmir_sample::VideoSample> picture(int i) {
  constexpr std::uint32_t kWidth = 640, kHeight = 360;
  // A still grey screen with a white square moving across it: key frames only where the
  // encoder must put them (about every second), as on a desktop.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{kWidth} * kHeight * 4, 96);
  const std::uint32_t left = static_cast<std::uint32_t>(i * 4) % (kWidth - 32);
  for (std::uint32_t y = 100; y < 132; ++y) {
    for (std::uint32_t x = left; x < left + 32; ++x) {
      for (std::uint32_t c = 0; c < 4; ++c) (*bytes)[(std::size_t{y} * kWidth + x) * 4 + c] = 255;
    }
  }
  return tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, kWidth, kHeight, {i, 30},
                                                 {{*bytes, kWidth * 4}}, bytes);
}

// `pictures` at 30 a second, the encoder flushed after `pause_after` of them (as a pause does);
// `finish` false leaves the file as a writer that stopped there does.
void record(const fs::path& path, int pictures, int pause_after, bool finish) {
  tavmir_encode::EncoderOptions options;
  options.path = path;
  options.video = true;
  options.fragmented = true;
  auto encoder = tavmir_encode::create_encoder(options);
  for (int i = 0; i < pictures; ++i) {
    encoder->send_video(picture(i));
    if (i + 1 == pause_after) encoder->flush();
  }
  if (finish) encoder->finish();
}

void record_microphone(const fs::path& path) {
  tavmir_encode::EncoderOptions options;
  options.path = path;
  options.fragmented = true;
  options.audio = tavmir_encode::AudioFormat::Wav;
  auto encoder = tavmir_encode::create_encoder(options);
  for (int i = 0; i < 300; ++i) {
    std::vector<float> values(480);
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = (k % 48 < 24) ? 0.2f : -0.2f;
    encoder->send_audio(tavmir_sample::make_memory_audio_sample(tavmir_sample::AudioSampleChannelLayout::Mono{}, 48000,
                                                                 {i * 480, 48000}, std::move(values)));
  }
  encoder->finish();
}

void add_clip(tavmir_store::Project& project, const std::string& id, const std::string& source, const fs::path& file,
              tavmir_store::MediaKind kind, double start_offset, double at, double length) {
  tavmir_store::Scene& scene = project.scenes["s1"];
  scene.id = "s1";
  tavmir_store::Take& take = scene.takes["t1"];
  take.id = "t1";
  tavmir_store::Clip& clip = take.clips[id];
  clip.id = id;
  clip.media = id;
  clip.source = source;
  clip.start_offset = start_offset;
  tavmir_store::Media& media = project.medias[id];
  media.id = id;
  media.kind = kind;
  media.project_source = source;
  media.status = tavmir_store::MediaStatus::Ready{};
  media.duration = length;
  media.location = file.string();
  tavmir_store::SceneTimelineSegment& segment = scene.timeline.segments[id];
  segment.id = id;
  segment.start = at;
  segment.duration = length;
  if (kind == tavmir_store::MediaKind::Video) {
    segment.kind = tavmir_store::SceneTimelineSegmentKind::VideoClip{"s1", "t1", id, 0, std::nullopt,
                                                                     tavmir_store::VideoContentKind::Screen};
  } else {
    segment.kind = tavmir_store::SceneTimelineSegmentKind::AudioClip{
        "s1", "t1", id, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        tavmir_store::AudioContentKind::Microphone};
  }
}

void add_source(tavmir_store::Project& project, const std::string& id, const std::string& name,
                tavmir_store::SourceKind kind) {
  tavmir_store::ProjectSource& source = project.sources[id];
  source.id = id;
  source.name = name;
  source.kind = std::move(kind);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  if (!fs::create_directory(dir)) {
    std::fprintf(stderr, "%s exists already\n", dir.c_str());
    return 2;
  }
  try {
    record(dir / "screen.mp4", 270, 0, true);
    record(dir / "paused.mp4", 185, 90, true);
    // Stopped 2/3 of the way through its file, as a crash leaves it.
    const fs::path recovered = dir / "recovered.mp4";
    record(recovered, 270, 0, false);
    fs::resize_file(recovered, fs::file_size(recovered) * 2 / 3);
    const double told = tavmir_recovery::recover_media_in_place(recovered);
    // The length the recovery tells, which the media stores.
    if (FILE* out = std::fopen((dir / "recovered.told").c_str(), "w")) {
      std::fprintf(out, "%.3f\n", told);
      std::fclose(out);
    }
    record_microphone(dir / "mic.wav");

    tavmir_store::Project project;
    project.id = "p";
    project.name = "Lengths";
    project.render_target.width = 640;
    project.render_target.height = 360;
    add_source(project, "screen", "Screen", tavmir_store::SourceKind::Screen{false});
    add_source(project, "paused", "Paused", tavmir_store::SourceKind::Screen{false});
    add_source(project, "recovered", "Recovered", tavmir_store::SourceKind::Screen{false});
    add_source(project, "mic", "Mic", tavmir_store::SourceKind::Microphone{});
    add_clip(project, "screen", "screen", dir / "screen.mp4", tavmir_store::MediaKind::Video, 0, 0, 9);
    add_clip(project, "paused", "paused", dir / "paused.mp4", tavmir_store::MediaKind::Video, 0, 9, 6);
    add_clip(project, "recovered", "recovered", recovered, tavmir_store::MediaKind::Video, 0, 15, 5);
    add_clip(project, "mic", "mic", dir / "mic.wav", tavmir_store::MediaKind::Audio, 0.001, 0, 3);

    auto runtime = tavmir_async::Runtime::current_thread();
    auto context = std::make_shared<BenchContext>();
    fs::create_directory(dir / "timeline");
    tavmir::tasks::export_timeline::ExportTimelineTaskArgs timeline{project, dir / "timeline"};
    const auto exported = runtime.block_on(tavmir::tasks::export_timeline::ExportTimelineTask::execute(context, timeline));
    std::printf("timeline %s\n", exported.export_dir.c_str());

    // The microphone's take alone.
    project.medias.erase("screen");
    project.medias.erase("paused");
    project.medias.erase("recovered");
    fs::create_directory(dir / "recordings");
    tavmir::tasks::export_recordings::ExportRecordingsTaskArgs recordings{
        project, dir / "recordings", {false}, tavmir_store::VideoEncoderKind::Hardware};
    const auto written =
        runtime.block_on(tavmir::tasks::export_recordings::ExportRecordingsTask::execute(context, recordings));
    std::printf("recordings %s\n", written.export_dir.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
