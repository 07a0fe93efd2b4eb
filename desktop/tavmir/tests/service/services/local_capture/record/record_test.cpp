// The recording of the local capture service, without the service: its workers writing
// real files (MP4, WAV, cursor tracks) and the failures they meet, the timing that takes
// pauses out and lines the media up, and the finalisation that turns it into durations.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "effempeg/error.hpp"
#include "service/services/local_capture/record/encoder.hpp"
#include "service/services/local_capture/record/file_sync.hpp"
#include "service/services/local_capture/record/mod.hpp"
#include "service/services/local_capture/record/worker.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_capture/microphone.hpp"
#include "tavmir_cursor_serde/cursor.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/file_size_limit.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace tavmir::service::services::local_capture::record {
// "{a, ma, offset -, duration 10}" in the test's failures.
void PrintTo(const MediaUpdate& update, std::ostream* out) {
  auto number = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("-"); };
  *out << "{" << update.source_id << ", " << update.media_id << ", offset " << number(update.offset) << ", duration "
       << number(update.duration) << (update.failure ? ", failure " + *update.failure : std::string()) << "}";
}
}  // namespace tavmir::service::services::local_capture::record

namespace record_test {

namespace fs = std::filesystem;
namespace lc = tavmir::service::services::local_capture::record;
using namespace std::chrono_literals;
using lc::MediaUpdate;
using tavmir_time::Time;

Time at(double seconds) { return Time{static_cast<int64_t>(std::llround(seconds * 1e9)), 1'000'000'000}; }

std::shared_ptr<const tavmir_sample::VideoSample> frame(Time time, uint8_t shade = 100) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::size_t{64} * 48 * 4, shade);
  return tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 64, 48, time,
                                                 {{*bytes, 64 * 4}}, bytes);
}

std::shared_ptr<const tavmir_sample::AudioSample> block(Time time, std::size_t frames = 480) {
  std::vector<float> values(frames);
  for (std::size_t i = 0; i < frames; ++i) values[i] = (i % 2 == 0 ? 0.25f : -0.25f);
  return tavmir_sample::make_memory_audio_sample(tavmir_sample::AudioSampleChannelLayout::Mono{}, 48000, time,
                                                 std::move(values));
}

// One runtime for the whole file: a worker thread may release the last hold on a finished
// wait (and its timer) a moment after block_on has returned.
template <class T>
T run(tavmir_async::Task<T> task) {
  static auto* runtime = new tavmir_async::Runtime(tavmir_async::Runtime::current_thread());
  return runtime->block_on(std::move(task));
}

nlohmann::json probe(const fs::path& path) {
  return nlohmann::json::parse(tavmir_test_support::ffprobe(path, {"-show_streams", "-count_frames"}));
}

bool logged(const std::vector<tavmir_test_log::Line>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.message.find(text) != std::string::npos; });
}

tavmir_encode::EncoderOptions video_options(const fs::path& path) {
  tavmir_encode::EncoderOptions o;
  o.path = path;
  o.video = true;
  o.fragmented = true;
  return o;
}

TEST(LocalCaptureWorkers, QueuedSamplesAreEncodedBeforeFinalizationAnswers) {
  tavmir_test_support::TempDir dir;
  auto handle = run(lc::start_encode_worker(video_options(dir / "screen.mp4"), "screen"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(handle.send_video(frame(at(1 + i / 30.0))), lc::Offer::Sent);
  run([](lc::EncodeWorkerHandle handle) -> tavmir_async::Task<void> {
    co_await lc::ask_to_finalize(handle);
    co_await lc::await_finalization(std::move(handle));
  }(std::move(handle)));
  auto probed = probe(dir / "screen.mp4");
  EXPECT_EQ(probed["streams"][0]["nb_read_frames"], "10");
}

// How long a picture queued now would wait for its worker: what the oldest waiting picture
// has waited, or the pictures waiting at the pace the worker takes them when that is longer.
// A pace is learnt only from takes that follow one another while pictures waited: a take
// after the worker had nothing says nothing of its pace; until one is learnt, a tenth of a
// second a picture.
TEST(LocalCaptureWorkers, ABacklogTellsHowLongAPictureQueuedNowWouldWait) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  lc::PictureBacklog backlog([now] { return *now; });
  auto seconds = [&] {
    const auto wait = backlog.wait();
    return wait ? std::optional(std::chrono::duration<double>(*wait).count()) : std::nullopt;
  };
  EXPECT_EQ(seconds(), std::nullopt);
  std::vector<lc::PictureBacklog::Ticket> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(backlog.queued());
  EXPECT_NEAR(*seconds(), 0.3, 1e-9);  // no pace known yet: a tenth of a second each
  *now += 500ms;
  EXPECT_EQ(seconds(), 0.5);
  queued[0].take();
  *now += 100ms;
  queued[1].take();  // 0.1 s after a take that left pictures waiting: the pace
  EXPECT_EQ(seconds(), 0.6);  // the third has waited longer than one at the pace would
  *now += 100ms;
  queued[2].take();
  EXPECT_EQ(seconds(), std::nullopt);
  EXPECT_FALSE(backlog.past_the_first());  // taken, not done with
  queued.clear();
  EXPECT_TRUE(backlog.past_the_first());  // let go of

  *now += 2s;  // the worker had nothing: this take is not its pace
  auto lone = backlog.queued();
  *now += 50ms;
  lone.take();
  for (int i = 0; i < 4; ++i) queued.push_back(backlog.queued());
  EXPECT_NEAR(*seconds(), 0.4, 1e-9);  // four at 0.1 s each
  queued.pop_back();  // a request that never reached the worker waits no more
  EXPECT_NEAR(*seconds(), 0.3, 1e-9);
  queued.clear();
  EXPECT_EQ(seconds(), std::nullopt);

  // What a picture costs the worker: from its take until it is done, the mean of the latest.
  EXPECT_EQ(backlog.time_a_picture(), std::nullopt);
  for (auto cost : {40ms, 80ms}) {
    auto one = backlog.queued();
    one.take();
    *now += cost;
    one.done();
  }
  EXPECT_EQ(backlog.time_a_picture(), std::chrono::nanoseconds(50ms));  // the latest weighs a quarter
  EXPECT_EQ(backlog.time_a_usual_picture(), std::chrono::nanoseconds(50ms));
  // A dear one counts as twice the usual; one that stays dear raises it.
  for (auto cost : {400ms, 400ms}) {
    auto one = backlog.queued();
    one.take();
    *now += cost;
    one.done();
  }
  EXPECT_EQ(backlog.time_a_usual_picture(), std::chrono::nanoseconds(78125us));  // 62.5 ms, then 78.125
  const auto before = backlog.time_a_picture();
  {
    auto failed = backlog.queued();
    failed.take();
    *now += 1s;  // let go without being done: the encoder failed on it
  }
  EXPECT_EQ(backlog.time_a_picture(), before);
  EXPECT_EQ(backlog.queued_so_far(), 13u);

  lc::PictureBacklog other([now] { return *now; });
  auto first = other.queued();
  first.take();
  EXPECT_FALSE(other.past_the_first());
  first.done();
  EXPECT_TRUE(other.past_the_first());
}

TEST(LocalCaptureWorkers, DestinationsAreCreatedExclusively) {
  tavmir_test_support::TempDir dir;
  { std::ofstream(dir / "taken.mp4") << "keep"; }
  fs::create_symlink(dir / "elsewhere.mp4", dir / "link.mp4");
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "taken.mp4", "Destination already exists: " + (dir / "taken.mp4").string()},
      {dir / "link.mp4", "Destination already exists: " + (dir / "link.mp4").string()},
      {dir / "missing" / "a.mp4", (dir / "missing" / "a.mp4").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      run(lc::start_encode_worker(video_options(c.path), "screen"));
      ADD_FAILURE() << c.path;
    } catch (const std::exception&) {
      EXPECT_EQ(tavmir::Error::from_current().alternate_form(), c.error);
    }
  }
  std::ifstream in(dir / "taken.mp4");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_FALSE(fs::exists(dir / "elsewhere.mp4"));
  try {
    run(lc::start_cursor_encode_worker(dir / "taken.mp4", "screen"));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Destination already exists"), std::string::npos);
  }
}

TEST(LocalCaptureWorkers, AnAbandonedWorkerFinishesItsFileOnItsOwn) {
  auto& sink = tavmir_test_log::sink();
  sink.take();
  tavmir_test_support::TempDir dir;
  auto handle = run(lc::start_encode_worker(video_options(dir / "screen.mp4"), "screen"));
  for (int i = 0; i < 5; ++i) handle.send_video(frame(at(1 + i / 30.0)));
  auto thread = std::move(handle.thread);
  { auto dropped = std::move(handle.requests); }
  thread.join();
  auto lines = sink.take();
  EXPECT_TRUE(logged(lines, "Recording session terminated before asking encoder 'screen' to finalize"));
  EXPECT_TRUE(logged(lines, "Encoder 'screen' forced-finalized successfully"));
  EXPECT_EQ(probe(dir / "screen.mp4")["streams"][0]["nb_read_frames"], "5");
}

// A sample the file cannot take ends its worker, which finishes the file first and answers
// why, with what the file holds; its queues close.
TEST(LocalCaptureWorkers, ARefusedSampleFinishesTheFileThenEndsTheWorker) {
  tavmir_test_support::TempDir dir;
  tavmir_encode::EncoderOptions wav;
  wav.path = dir / "mic.wav";
  wav.fragmented = true;
  wav.audio = tavmir_encode::AudioFormat::Wav;
  auto handle = run(lc::start_encode_worker(wav, "mic"));
  handle.send_audio(block(at(1)));
  handle.send_video(frame(at(1.01)));  // a WAV file has no video stream
  auto thread = std::move(handle.thread);
  thread.join();
  const auto failure = lc::failure_of(handle);
  ASSERT_TRUE(failure.has_value());
  const std::string told = lc::debug_text(*failure);
  EXPECT_TRUE(told.starts_with("WriteFailed(Failed to encode video sample")) << told;
  EXPECT_TRUE(failure->finished);
  EXPECT_NEAR(failure->duration.value_or(0), 0.01, 1e-6);
  EXPECT_EQ(probe(dir / "mic.wav")["streams"][0]["codec_name"], "pcm_f32le");
  EXPECT_EQ(handle.send_audio(block(at(1.02))), lc::Offer::Closed);
}

// A write queued before the Finalize that fails ends the worker without reading it: its
// answer is the finalisation's, the finished file's length, or the write's failure itself.
TEST(LocalCaptureWorkers, AWriteThatFailsBeforeTheFinalizeAnswersForIt) {
  auto answered = [](lc::WorkerResponse response) {
    auto [response_tx, response_rx] = tavmir_async::mpsc::channel<lc::WorkerResponse>(1);
    EXPECT_TRUE(response_tx.try_send(std::move(response)).ok());
    auto [request_tx, request_rx] = tavmir_async::mpsc::channel<lc::EncodeWorkerRequest>(1);
    lc::EncodeWorkerHandle handle{tavmir::thread::spawn("encode-worker-t", [] {}), "mic", std::move(request_tx),
                                  std::move(response_rx)};
    return run(lc::await_finalization(std::move(handle)));
  };
  const tavmir::Error full("No space left on device");
  EXPECT_EQ(answered({lc::WorkerResponse::Kind::WriteFailed, full, 3.5, true}), std::optional<double>(3.5));
  try {
    answered({lc::WorkerResponse::Kind::WriteFailed, full, std::nullopt, false});
    ADD_FAILURE() << "no failure";
  } catch (const lc::WorkerError<lc::EncodeWorker>& e) {
    EXPECT_STREQ(e.what(), "Finalization error No space left on device");
  }
}

TEST(LocalCaptureWorkers, CursorTracksAreWrittenAndClosedBeforeTheAnswer) {
  tavmir_test_support::TempDir dir;
  for (bool finalize : {true, false}) {
    const fs::path path = dir / (finalize ? "a.cursor" : "b.cursor");
    auto handle = run(lc::start_cursor_encode_worker(path, "screen"));
    for (int i = 0; i < 3; ++i) {
      tavmir_cursor_serde::CursorEvent e;
      e.time = at(i * 0.1);
      e.x = 10.0f * i;
      EXPECT_EQ(handle.send_event(e), lc::Offer::Sent);
    }
    if (finalize) {
      run([](lc::CursorEncodeWorkerHandle handle) -> tavmir_async::Task<void> {
        co_await lc::ask_to_finalize(handle);
        co_await lc::await_finalization(std::move(handle));
      }(std::move(handle)));
    } else {
      auto thread = std::move(handle.thread);
      { auto dropped = std::move(handle.events); }
      thread.join();
    }
    auto reader = tavmir_cursor_serde::read_header(tavmir_cursor_serde::open_cursor_file(path));
    std::vector<float> xs;
    while (auto e = tavmir_cursor_serde::read_event(reader)) xs.push_back(e->x);
    EXPECT_EQ(xs, (std::vector<float>{0, 10, 20})) << path;
  }
}

// A picture of noise, which no encoder makes small: a second of them fills a fragment.
std::shared_ptr<const tavmir_sample::VideoSample> noise(Time time, std::uint32_t seed) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::size_t{160} * 120 * 4);
  for (auto& b : *bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 160, 120, time,
                                                 {{*bytes, 160 * 4}}, bytes);
}

// The syncs of a FileSync as the test sees them: each call's file (or folder), that file's
// size at the moment and whether the call has answered. A file's syncs may be made to fail,
// and syncs may be held until the test lets them go (the data syncs: a slow drive; the last
// one of a file: to look between it and the worker's answer).
struct SyncLog {
  struct Call {
    bool whole;
    fs::path path;
    std::int64_t size;
    bool answered = false;
  };
  struct Failure {
    bool whole;
    int error;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;
  std::map<fs::path, Failure> failures;
  bool hold_data = false;
  std::optional<fs::path> hold_last;  // the whole-file sync of this file
  bool holding = false;
  bool let_go = false;

  int call(bool whole, int fd) {
    std::error_code ec;
    const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    struct stat st {};
    const std::int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    std::unique_lock lock(mutex);
    const std::size_t index = calls.size();
    calls.push_back({whole, path, size});
    changed.notify_all();
    if ((!whole && hold_data) || (whole && hold_last && *hold_last == path)) {
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return let_go; });
    }
    auto failure = failures.find(path);
    calls[index].answered = true;
    changed.notify_all();
    return failure != failures.end() && failure->second.whole == whole ? failure->second.error : 0;
  }
  void release() {
    std::lock_guard lock(mutex);
    let_go = true;
    changed.notify_all();
  }
  // Waits until `done` holds over the calls (a minute at most, then false).
  bool wait(const std::function<bool(const std::vector<Call>&)>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return done(calls); });
  }
  bool wait_holding() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return holding; });
  }
  static lc::FileSyncOptions options(const std::shared_ptr<SyncLog>& log) {
    lc::FileSyncOptions o;
    o.period = 5ms;
    o.data = [log](int fd) { return log->call(false, fd); };
    o.whole = [log](int fd) { return log->call(true, fd); };
    return o;
  }
};

bool synced_at(const std::vector<SyncLog::Call>& calls, bool whole, const fs::path& path,
               std::optional<std::int64_t> size = std::nullopt) {
  return std::any_of(calls.begin(), calls.end(), [&](const SyncLog::Call& c) {
    return c.whole == whole && c.path == path && (!size || c.size == *size);
  });
}

// Whether a sync of `path` has answered (not only begun).
bool answered_at(const std::vector<SyncLog::Call>& calls, bool whole, const fs::path& path) {
  return std::any_of(calls.begin(), calls.end(),
                     [&](const SyncLog::Call& c) { return c.whole == whole && c.path == path && c.answered; });
}

template <class Handle>
void ask_to_finalize_now(Handle& handle) {
  run([](Handle& h) -> tavmir_async::Task<void> { co_await lc::ask_to_finalize(h); }(handle));
}

// A take's files reach the drive as they grow: each file a worker writes (a screen's MP4, a
// microphone's WAV, a cursor track) is synced while it grows, its folder once as the file is
// new, and once finished the worker syncs it whole, then its folder, before it answers.
TEST(LocalCaptureWorkers, FilesAreSyncedAsTheyGrowAndWholeBeforeTheyAreToldFinished) {
  enum class Kind { Screen, Microphone, Cursor };
  struct Case {
    Kind kind;
    const char* name;
    std::int64_t grown;  // what the file holds of its samples before its end, at least
  };
  const Case cases[] = {
      {Kind::Screen, "screen.mp4", 50'000},      // a fragment of noise
      {Kind::Microphone, "mic.wav", 90'000},     // half a second of mono floats
      {Kind::Cursor, "screen.cursor", 4 + 20 * 34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavmir_test_support::TempDir dir;
    const fs::path path = fs::canonical(dir.path()) / c.name;
    auto log = std::make_shared<SyncLog>();
    log->hold_last = path;
    auto sync = std::make_shared<lc::FileSync>(SyncLog::options(log));
    auto check = [&](auto handle, auto send) {
      send(handle);
      ASSERT_TRUE(log->wait([&](const auto& calls) {
        std::error_code ec;
        const auto size = static_cast<std::int64_t>(fs::file_size(path, ec));
        return size >= c.grown && synced_at(calls, false, path, size) && synced_at(calls, true, path.parent_path());
      })) << "not synced as it grew";
      ask_to_finalize_now(handle);
      ASSERT_TRUE(log->wait_holding());
      EXPECT_FALSE(handle.responses.try_recv().has_value()) << "answered before its last sync";
      std::size_t last = 0;
      {
        std::lock_guard lock(log->mutex);
        last = log->calls.size() - 1;
        EXPECT_EQ(log->calls[last].size, static_cast<std::int64_t>(fs::file_size(path))) << "synced before its end";
      }
      log->release();
      run(lc::await_finalization(std::move(handle)));
      std::lock_guard lock(log->mutex);
      const std::vector<SyncLog::Call> after(log->calls.begin() + static_cast<std::ptrdiff_t>(last) + 1,
                                             log->calls.end());
      EXPECT_TRUE(synced_at(after, true, path.parent_path())) << "its folder synced after its end";
    };
    switch (c.kind) {
      case Kind::Screen:
        check(run(lc::start_encode_worker(video_options(path), "screen", {}, sync)), [](auto& h) {
          for (std::uint32_t i = 0; i < 45; ++i) EXPECT_EQ(h.send_video(noise(at(1 + i / 30.0), i)), lc::Offer::Sent);
        });
        break;
      case Kind::Microphone: {
        tavmir_encode::EncoderOptions wav;
        wav.path = path;
        wav.fragmented = true;
        wav.audio = tavmir_encode::AudioFormat::Wav;
        check(run(lc::start_encode_worker(wav, "mic", {}, sync)), [](auto& h) {
          for (int i = 0; i < 50; ++i) EXPECT_EQ(h.send_audio(block(at(1 + i * 0.01))), lc::Offer::Sent);
        });
        break;
      }
      case Kind::Cursor:
        check(run(lc::start_cursor_encode_worker(path, "screen", {}, sync)), [](auto& h) {
          for (int i = 0; i < 20; ++i) {
            tavmir_cursor_serde::CursorEvent e;
            e.time = at(i * 0.1);
            EXPECT_EQ(h.send_event(e), lc::Offer::Sent);
          }
        });
        break;
    }
  }
}

// A drive that takes long to sync holds no writer back: the worker takes every picture while
// the sync in the background waits, and only its file's end waits for that sync (whose
// answer is the file's). A FileSync dropped while its thread is in a sync is left to end on
// its own.
TEST(LocalCaptureWorkers, ASlowSyncHoldsNoWriterBack) {
  tavmir_test_support::TempDir dir;
  auto log = std::make_shared<SyncLog>();
  log->hold_data = true;
  auto sync = std::make_shared<lc::FileSync>(SyncLog::options(log));
  tavmir_test_log::Capture captured;
  auto handle = run(lc::start_encode_worker(video_options(dir / "screen.mp4"), "screen", {}, sync));
  ASSERT_TRUE(log->wait_holding());
  for (std::uint32_t i = 0; i < 60; ++i) EXPECT_EQ(handle.send_video(noise(at(1 + i / 30.0), i)), lc::Offer::Sent);
  for (int i = 0; i < 60'000 && handle.backlog->wait(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(handle.backlog->wait().has_value()) << "the pictures waited for the sync";
  ask_to_finalize_now(handle);
  bool waits = false;
  for (int i = 0; i < 60'000 && !waits; ++i) {
    for (const auto& line : captured.records()) waits |= line.message.find(" waits for its sync under way") != std::string::npos;
    if (!waits) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(waits) << "the end did not wait for the sync under way";
  log->release();
  run(lc::await_finalization(std::move(handle)));
  EXPECT_EQ(probe(dir / "screen.mp4")["streams"][0]["nb_read_frames"], "60");

  auto stuck = std::make_shared<SyncLog>();
  stuck->hold_data = true;
  auto held = std::make_shared<lc::FileSync>(SyncLog::options(stuck));
  auto file = held->follow(lc::create_destination(dir / "mic.wav"), dir / "mic.wav");
  ASSERT_TRUE(stuck->wait_holding());
  file = {};
  held.reset();  // while its thread still waits
  stuck->release();
}

// A file that cannot be synced is not told finished, whichever sync fails: its worker
// answers a finalisation error, or, after a refused sample, a write failure whose file was
// not finished (to be repaired). A sync of it that the background has under way when the
// worker ends the file is waited for: the kernel tells a lost write to that sync alone.
TEST(LocalCaptureWorkers, AFileThatCannotBeSyncedIsNotToldFinished) {
  enum class When { Grown, InFlight, Last, LastAfterRefused };
  struct Case {
    const char* name;
    When when;
    int error;
  };
  const Case cases[] = {
      {"a sync while it grows, over before its end", When::Grown, EIO},
      {"a sync while it grows, under way at its end", When::InFlight, EIO},
      {"its last sync", When::Last, ENOSPC},
      {"the last sync after a refused sample", When::LastAfterRefused, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavmir_test_support::TempDir dir;
    const fs::path path = fs::canonical(dir.path()) / "mic.wav";
    const bool whole = c.when == When::Last || c.when == When::LastAfterRefused;
    auto log = std::make_shared<SyncLog>();
    log->failures[path] = {whole, c.error};
    log->hold_data = c.when == When::InFlight;
    auto sync = std::make_shared<lc::FileSync>(SyncLog::options(log));
    tavmir_encode::EncoderOptions wav;
    wav.path = path;
    wav.fragmented = true;
    wav.audio = tavmir_encode::AudioFormat::Wav;
    tavmir_test_log::Capture captured;
    auto handle = run(lc::start_encode_worker(wav, "mic", {}, sync));
    handle.send_audio(block(at(1)));
    if (c.when == When::Grown) {
      ASSERT_TRUE(log->wait([&](const auto& calls) { return answered_at(calls, false, path); }));
    }
    if (c.when == When::LastAfterRefused) {
      handle.send_video(frame(at(1.01)));
      auto thread = std::move(handle.thread);
      thread.join();
      const auto failure = lc::failure_of(handle);
      ASSERT_TRUE(failure.has_value());
      EXPECT_FALSE(failure->finished);
      EXPECT_FALSE(failure->duration.has_value());
      continue;
    }
    if (c.when == When::InFlight) {
      // The failing sync held under way: the worker asked to end the file meanwhile waits for
      // it, or has answered without it.
      ASSERT_TRUE(log->wait_holding());
      ask_to_finalize_now(handle);
      std::optional<lc::EncodeWorkerResponse> early;
      bool waits = false;
      for (auto until = std::chrono::steady_clock::now() + 60s; !early && !waits && std::chrono::steady_clock::now() < until;) {
        early = handle.responses.try_recv();
        for (const auto& line : captured.records()) waits |= line.message.starts_with("The end of " + path.string() + " waits");
        if (!early && !waits) std::this_thread::sleep_for(1ms);
      }
      log->release();
      ASSERT_TRUE(early || waits) << "neither waited nor answered";
      if (early) {
        EXPECT_NE(early->kind, lc::WorkerResponse::Kind::FinalizationSuccess) << "told finished";
        auto thread = std::move(handle.thread);
        thread.join();
        continue;
      }
    }
    try {
      run([](lc::EncodeWorkerHandle handle, bool asked) -> tavmir_async::Task<void> {
        if (!asked) co_await lc::ask_to_finalize(handle);
        co_await lc::await_finalization(std::move(handle));
      }(std::move(handle), c.when == When::InFlight));
      ADD_FAILURE() << "told finished";
    } catch (const lc::WorkerError<lc::EncodeWorker>& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text.starts_with("Finalization error Failed to sync " + path.string())) << text;
      EXPECT_NE(text.find(std::strerror(c.error)), std::string::npos) << text;
    }
  }
}

// A folder's sync counts by the program's one rule, as a partial file's does: one whose file
// system has no folder syncs (EINVAL) is synced, one that cannot be opened to be synced (a
// folder this user may write and search but not read) is not, and its file's end fails.
TEST(LocalCaptureWorkers, AFolderSyncCountsByTheOneRule) {
  {
    tavmir_test_support::TempDir dir;
    const fs::path folder = fs::canonical(dir.path());
    auto log = std::make_shared<SyncLog>();
    log->failures[folder] = {true, EINVAL};
    lc::FileSync sync(SyncLog::options(log));
    const int fd = lc::create_destination(folder / "mic.wav");
    lc::FileSync::File file = sync.follow(fd, folder / "mic.wav");
    ASSERT_TRUE(log->wait([&](const auto& calls) { return answered_at(calls, true, folder); }));
    const auto failure = file.finish();
    EXPECT_FALSE(failure.has_value()) << failure->alternate_form();
  }
  tavmir_test_support::TempDir dir;
  fs::create_directory(dir / "locked");
  const fs::path locked = fs::canonical(dir / "locked");
  auto end_in_locked = [&] {
    if (::chmod(locked.c_str(), 0300) != 0) return 10;
    lc::FileSync sync;
    lc::FileSync::File file = sync.follow(lc::create_destination(locked / "mic.wav"), locked / "mic.wav");
    const auto failure = file.finish();
    if (!failure) return 11;
    const std::string text = failure->alternate_form();
    if (!text.starts_with("Failed to sync " + (locked / "mic.wav").string())) return 12;
    return text.find(std::strerror(EACCES)) != std::string::npos ? 0 : 13;
  };
  if (::geteuid() == 0) {
    for (const fs::path& path : {dir.path(), dir / "locked"}) {
      ASSERT_EQ(::chown(path.c_str(), tavmir_test_support::kNobodyId, tavmir_test_support::kNobodyId), 0);
    }
    EXPECT_EQ(tavmir_test_support::run_forked(end_in_locked, true), 0);
  } else {
    EXPECT_EQ(end_in_locked(), 0);
  }
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

// A worker of the test: takes requests until Finalize, then answers as told (or fails).
struct FakeWorker {
  enum class Then { Succeed, Fail, Panic };
  static lc::EncodeWorkerHandle start(std::string id, Then then,
                                      std::shared_ptr<std::vector<std::shared_ptr<const tavmir_sample::VideoSample>>> seen = {}) {
    auto [req_tx, req_rx] = tavmir_async::mpsc::channel<lc::EncodeWorkerRequest>(lc::kWorkerQueueCapacity);
    auto [resp_tx, resp_rx] = tavmir_async::mpsc::channel<lc::EncodeWorkerResponse>(lc::kWorkerQueueCapacity);
    auto thread = tavmir::thread::spawn("fake-worker", [then, seen, requests = std::move(req_rx),
                                                        responses = std::move(resp_tx)]() mutable {
      while (auto request = requests.blocking_recv()) {
        if (auto* v = std::get_if<lc::EncodeWorkerRequest::Video>(&request->value)) {
          if (seen) seen->push_back(v->sample);
          continue;
        }
        if (!std::holds_alternative<lc::EncodeWorkerRequest::Finalize>(request->value)) continue;
        if (then == Then::Panic) throw tavmir::Error("encoder exploded");
        responses.blocking_send(then == Then::Succeed
                                    ? lc::WorkerResponse{lc::WorkerResponse::Kind::FinalizationSuccess, std::nullopt}
                                    : lc::WorkerResponse{lc::WorkerResponse::Kind::FinalizationError,
                                                         tavmir::Error("disk full")});
        return;
      }
    });
    return lc::EncodeWorkerHandle{std::move(thread), std::move(id), std::move(req_tx), std::move(resp_rx)};
  }
};

struct TestClock {
  std::shared_ptr<lc::Instant> now = std::make_shared<lc::Instant>(lc::Instant{} + 1000s);
  lc::Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

struct SessionFixture {
  TestClock clock;
  std::pair<tavmir_async::mpsc::Sender<MediaUpdate>, tavmir_async::mpsc::Receiver<MediaUpdate>> updates =
      tavmir_async::mpsc::channel<MediaUpdate>(1024);
  std::vector<std::pair<tavmir_async::mpsc::Sender<lc::EncodeWorkerRequest>,
                        tavmir_async::mpsc::Receiver<lc::EncodeWorkerRequest>>>
      queues;
  std::pair<tavmir_async::mpsc::Sender<lc::CursorEncodeWorkerRequest>,
            tavmir_async::mpsc::Receiver<lc::CursorEncodeWorkerRequest>>
      cursor = tavmir_async::mpsc::channel<lc::CursorEncodeWorkerRequest>(lc::kWorkerQueueCapacity);

  // Sources "a", "b", ... at these rates, with queues the test reads; "a" has a cursor worker.
  lc::RecordingSession make(std::vector<uint32_t> rates) {
    lc::RecordingSession::Parts parts;
    for (std::size_t i = 0; i < rates.size(); ++i) {
      std::string id(1, static_cast<char>('a' + i));
      queues.push_back(tavmir_async::mpsc::channel<lc::EncodeWorkerRequest>(lc::kWorkerQueueCapacity));
      auto [resp_tx, resp_rx] = tavmir_async::mpsc::channel<lc::EncodeWorkerResponse>(1);
      parts.encoders.push_back(lc::EncodeWorkerHandle{{}, id, queues.back().first, std::move(resp_rx)});
      parts.encoder_indices[id] = i;
      parts.media_ids[id] = "m" + id;
      parts.frame_rates[id] = rates[i];
    }
    auto [resp_tx, resp_rx] = tavmir_async::mpsc::channel<lc::CursorEncodeWorkerResponse>(1);
    parts.cursor_encoders.push_back(lc::CursorEncodeWorkerHandle{{}, "a", cursor.first, std::move(resp_rx)});
    parts.cursor_encoder_indices["a"] = 0;
    return lc::RecordingSession(std::move(parts), updates.first, clock.clock());
  }
  std::vector<MediaUpdate> sent_updates() {
    std::vector<MediaUpdate> out;
    while (auto u = updates.second.try_recv()) out.push_back(*u);
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.source_id < y.source_id; });
    return out;
  }
  std::vector<Time> encoded_times(std::size_t source) {
    std::vector<Time> out;
    while (auto r = queues[source].second.try_recv()) {
      if (auto* v = std::get_if<lc::EncodeWorkerRequest::Video>(&r->value)) out.push_back(v->sample->time());
      if (auto* a = std::get_if<lc::EncodeWorkerRequest::Audio>(&r->value)) out.push_back(a->sample->time());
    }
    return out;
  }
};

TEST(LocalCaptureTiming, MediaOffsetsGoOutOnceEverySourceHasStarted) {
  SessionFixture f;
  auto session = f.make({60, 60, 60});
  session.process_video_sample("a", frame(at(10.0)));
  session.process_video_sample("b", frame(at(10.25)));
  EXPECT_TRUE(f.sent_updates().empty()) << "the third source has not started";
  session.process_video_sample("c", frame(at(10.25)));
  auto updates = f.sent_updates();
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].offset, 0.25);
  EXPECT_EQ(updates[1].offset, 0.0);
  EXPECT_EQ(updates[0].media_id, "ma");
  EXPECT_FALSE(updates[0].duration);

  SessionFixture two;
  auto pair = two.make({60, 60});
  pair.process_video_sample("a", frame(at(10.0)));
  EXPECT_TRUE(two.sent_updates().empty());
  pair.process_video_sample("b", frame(at(10.25)));
  EXPECT_EQ(two.sent_updates().size(), 2u);
}

TEST(LocalCaptureTiming, PausesComeOutOfSamplesAndCursorEvents) {
  SessionFixture f;
  auto session = f.make({60, 1});
  session.process_video_sample("a", frame(at(10.0)));
  session.pause();
  f.clock.advance(2500ms);
  session.process_video_sample("a", frame(at(11.0)));  // dropped while paused
  tavmir_capture::capture::CursorEvent paused_event;
  paused_event.source = std::make_shared<tavmir_capture::screen::NativeScreenSource>(
      tavmir_capture::screen::NativeScreenSource::Window{"a", "A", 1});
  paused_event.time = at(11.0);
  lc::RecordingSession::process_cursor_event(&session, paused_event);
  EXPECT_FALSE(f.cursor.second.try_recv()) << "nothing while paused";
  session.resume();
  session.process_video_sample("a", frame(at(13.0)));
  EXPECT_EQ(f.encoded_times(0), (std::vector<Time>{at(10.0), at(10.5)}));
  EXPECT_EQ(session.end_times().at("a"), at(10.5).checked_add_duration(tavmir_time::Duration(0, 16'666'667)));

  auto event = paused_event;
  event.time = at(14.0);
  event.x = 5;
  lc::RecordingSession::process_cursor_event(&session, event);
  auto request = f.cursor.second.try_recv();
  ASSERT_TRUE(request);
  auto& written = std::get<lc::CursorEncodeWorkerRequest::Event>(request->value).event;
  EXPECT_EQ(written.time, at(1.5));  // 14 - 10 (first frame) - 2.5 (pause)
  EXPECT_EQ(written.x, 5);
  // A cursor track that cannot be written ends alone, said once: the take goes on.
  auto& sink = tavmir_test_log::sink();
  sink.take();
  f.cursor.second.close();
  for (double t : {15.0, 16.0}) {
    event.time = at(t);
    lc::RecordingSession::process_cursor_event(&session, event);
  }
  const auto lines = sink.take("tavmir::service::services::local_capture::record");
  const auto told = std::count_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.message.starts_with("The cursor track of source a could not be written");
  });
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(session.take_failures().empty()) << "the medium itself records on";

  // An audio block of 480 frames at 48 kHz lasts 10 ms.
  session.process_audio_sample("b", block(at(20.0)));
  EXPECT_EQ(session.end_times().at("b"), at(17.51));
  // Recorded time leaves the pause out.
  f.clock.advance(1s);
  EXPECT_DOUBLE_EQ(session.recorded_duration(), 1.0);
}

TEST(LocalCaptureTiming, FramesThatDoNotMoveForwardAreDroppedAndLogsStayShort) {
  auto& sink = tavmir_test_log::sink();
  sink.take();
  SessionFixture f;
  auto session = f.make({60});
  for (int i = 0; i < 6; ++i) session.process_video_sample("a", frame(at(1.0 + i)));
  session.process_video_sample("a", frame(at(6.0)));  // equal: dropped without a word
  session.process_video_sample("a", frame(at(3.0)));  // earlier: dropped with the warning
  session.process_video_sample("x", frame(at(9.0)));  // not recorded
  EXPECT_EQ(f.encoded_times(0).size(), 6u);
  EXPECT_EQ(session.last_sample_times().at("a"), at(6.0));
  auto lines = sink.take("tavmir::service::services::local_capture::record");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.message.starts_with("Received sample for source a"); }),
            5);
  EXPECT_TRUE(logged(lines, "Detected jump in start times for source a, current 3, previous 6"));
  EXPECT_TRUE(logged(lines, "Setting start time for source a to 1 - Media ma"));

  // A worker's queue holds a second of a source at 60 frames a second: a worker held up that
  // long loses nothing.
  f.encoded_times(0);
  for (int i = 0; i < 60; ++i) session.process_video_sample("a", frame(at(10.0 + i / 60.0)));
  EXPECT_EQ(f.encoded_times(0).size(), 60u);
  // Past that a full queue loses samples: each run of losses is logged once, when it ends,
  // with its count and its length.
  auto skipped = [&] {
    std::vector<std::string> out;
    for (const auto& l : sink.take()) {
      if (l.message.starts_with("Skipped")) out.push_back(l.message);
    }
    return out;
  };
  for (int i = 0; i < 74; ++i) session.process_video_sample("a", frame(at(20.0 + i / 60.0)));
  EXPECT_TRUE(skipped().empty()) << "the run goes on";
  f.encoded_times(0);
  session.process_video_sample("a", frame(at(20.0 + 74 / 60.0)));
  EXPECT_EQ(skipped(), (std::vector<std::string>{"Skipped 10 video samples for source a (0.167 s)"}));
  EXPECT_EQ(f.encoded_times(0).size(), 1u);
  // A worker that ended without a word is a failed source too: told once, its samples dropped.
  f.queues[0].second.close();
  session.process_video_sample("a", frame(at(50.0)));
  session.process_video_sample("a", frame(at(51.0)));
  const auto failures = session.take_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].error.alternate_form(), "Worker crashed");
  EXPECT_FALSE(failures[0].finished);
  EXPECT_TRUE(session.take_failures().empty());
}

TEST(LocalCaptureTiming, ASyntheticLastSampleReachesTheStop) {
  SessionFixture f;
  auto session = f.make({60});
  auto first = frame(at(10.0));
  session.process_video_sample("a", first);
  f.encoded_times(0);
  f.clock.advance(2s);
  session.send_synthetic_last_samples();
  EXPECT_EQ(f.encoded_times(0), (std::vector<Time>{at(12.0)}));
  // Nothing when the last sample already lasts until now, or while paused.
  session.send_synthetic_last_samples();
  session.pause();
  f.clock.advance(2s);
  session.send_synthetic_last_samples();
  EXPECT_TRUE(f.encoded_times(0).empty());
}

// A pause records nothing: what came before it goes to the files at once (the screen's
// latest picture moved on to the pause, then a flush of every file), so that a crash while
// paused keeps it all; the stop after a resume still extends the screen to itself.
TEST(LocalCaptureTiming, APauseExtendsTheVideoToItAndFlushesEveryFile) {
  SessionFixture f;
  auto session = f.make({60, 1});
  auto requests = [&](std::size_t source) {
    std::vector<std::string> out;
    while (auto r = f.queues[source].second.try_recv()) {
      if (auto* v = std::get_if<lc::EncodeWorkerRequest::Video>(&r->value)) {
        out.push_back("video " + std::to_string(v->sample->time().value / 1'000'000) + " ms");
      } else if (std::holds_alternative<lc::EncodeWorkerRequest::Audio>(r->value)) {
        out.push_back("audio");
      } else if (std::holds_alternative<lc::EncodeWorkerRequest::Flush>(r->value)) {
        out.push_back("flush");
      }
    }
    return out;
  };
  session.process_video_sample("a", frame(at(10.0)));
  session.process_audio_sample("b", block(at(10.0)));
  f.clock.advance(1s);
  session.pause();
  EXPECT_EQ(requests(0), (std::vector<std::string>{"video 10000 ms", "video 11000 ms", "flush"}));
  EXPECT_EQ(requests(1), (std::vector<std::string>{"audio", "flush"}));
  session.pause();  // already paused: nothing more
  EXPECT_TRUE(requests(0).empty());
  f.clock.advance(2s);
  session.resume();
  f.clock.advance(1s);
  session.send_synthetic_last_samples();
  EXPECT_EQ(requests(0), (std::vector<std::string>{"video 12000 ms"}));
}

// The sound's file leaves out what is stamped over sound it holds (the encoder keeps to the
// stamps): its duration ends where the latest sound ends, not where the last block does.
TEST(LocalCaptureTiming, TheSoundsEndIsTheLatestSoundsEnd) {
  SessionFixture f;
  auto session = f.make({1});
  session.process_audio_sample("a", block(at(10.0)));
  session.process_audio_sample("a", block(at(12.0)));
  session.process_audio_sample("a", block(at(11.0)));
  EXPECT_EQ(session.end_times().at("a"), at(12.01));
  EXPECT_EQ(session.last_sample_times().at("a"), at(11.0));
}

// A stop ends the take at its instant, on the clock its stamps share: what is stamped after
// it is left out, sound still on its way is awaited (caught_up), the recorded time stands
// still, a pause changes nothing, and the picture is moved on to the stop itself.
TEST(LocalCaptureTiming, AStopEndsTheTakeAtItsStampAndWaitsForTheSound) {
  SessionFixture f;
  auto session = f.make({60, 1});
  auto now = [&] { return std::chrono::duration<double>(f.clock.now->time_since_epoch()).count(); };
  const double began = now();
  session.process_video_sample("a", frame(at(began)));
  session.process_audio_sample("b", block(at(began)));
  EXPECT_TRUE(session.caught_up()) << "nothing to wait for before a stop";
  f.clock.advance(1s);
  session.stop(*f.clock.now);
  session.stop(*f.clock.now + 5s);  // the first stop stands
  EXPECT_TRUE(session.stopped());
  f.encoded_times(0);
  f.encoded_times(1);
  EXPECT_FALSE(session.caught_up()) << "the sound ends 0.99 s before the stop";
  f.clock.advance(300ms);
  session.pause();
  EXPECT_FALSE(session.paused());
  EXPECT_DOUBLE_EQ(session.recorded_duration(), 1.0);
  // Late sound up to the stop gets in; a block that starts at the stop or after, a picture
  // or a cursor event after it, does not.
  session.process_audio_sample("b", block(at(began + 0.995)));  // ends 5 ms past the stop
  EXPECT_TRUE(session.caught_up());
  session.process_audio_sample("b", block(at(began + 1.0)));
  session.process_video_sample("a", frame(at(began + 0.5)));
  session.process_video_sample("a", frame(at(began + 1.001)));
  tavmir_capture::capture::CursorEvent event;
  event.source = std::make_shared<tavmir_capture::screen::NativeScreenSource>(
      tavmir_capture::screen::NativeScreenSource::Window{"a", "A", 1});
  event.time = at(began + 1.001);
  lc::RecordingSession::process_cursor_event(&session, event);
  EXPECT_FALSE(f.cursor.second.try_recv());
  EXPECT_EQ(f.encoded_times(1), (std::vector<Time>{at(began + 0.995)}));
  // The picture goes on to the stop, not to when the finalisation comes.
  session.send_synthetic_last_samples();
  EXPECT_EQ(f.encoded_times(0), (std::vector<Time>{at(began + 0.5), at(began + 1.0)}));

  // Stopped while paused: the take ended at the pause, and nothing more is awaited.
  SessionFixture g;
  auto paused = g.make({60, 1});
  paused.process_audio_sample("b", block(at(began)));
  paused.pause();
  paused.stop(*g.clock.now + 1s);
  EXPECT_TRUE(paused.caught_up());
}

// Every medium is over once the session is finalised: one that finished has its duration,
// one whose file could not be finished its failure (logged too), so that its take ends
// however many of its sources failed and its file, which keeps what was written, is repaired.
TEST(LocalCaptureFinalization, DurationsPerSourceAndFailuresToldAsSuch) {
  auto& sink = tavmir_test_log::sink();
  sink.take();
  TestClock clock;
  auto [tx, rx] = tavmir_async::mpsc::channel<MediaUpdate>(16);
  lc::RecordingSession::Parts parts;
  const std::pair<const char*, FakeWorker::Then> workers[] = {
      {"a", FakeWorker::Then::Succeed}, {"b", FakeWorker::Then::Fail}, {"c", FakeWorker::Then::Panic},
      {"d", FakeWorker::Then::Succeed}};
  for (std::size_t i = 0; i < 4; ++i) {
    parts.encoders.push_back(FakeWorker::start(workers[i].first, workers[i].second));
    parts.encoder_indices[workers[i].first] = i;
    parts.media_ids[workers[i].first] = std::string("m") + workers[i].first;
    parts.frame_rates[workers[i].first] = 1;
  }
  lc::RecordingSession session(std::move(parts), tx, clock.clock());
  // "a": 2.5 s to 12.5 s as 1-frame-per-second video; "d" never gets a sample.
  session.process_video_sample("a", frame(at(2.5)));
  session.process_video_sample("a", frame(at(11.5)));
  session.process_video_sample("b", frame(at(2.5)));
  session.process_video_sample("c", frame(at(2.5)));
  auto updates = run(lc::RecordingSession::finalize(std::move(session)));
  const std::optional<double> none;
  EXPECT_EQ(updates, (std::vector<MediaUpdate>{{"a", "ma", none, 10.0},
                                               {"b", "mb", none, none, "Finalization error disk full"},
                                               {"c", "mc", none, none, "Worker crashed"},
                                               {"d", "md", none, none, std::string(lc::kNoPictureCame)}}));
  auto lines = sink.take();
  EXPECT_TRUE(logged(lines, "Finalized recording for source a with duration 10 (start: 2.5, end: 12.5)"));
  EXPECT_TRUE(logged(lines, "Failed to finalize recording for source b: Finalization error disk full"));
  EXPECT_TRUE(logged(lines, "Encode worker thread panicked: "));
  EXPECT_TRUE(logged(lines, "Failed to finalize recording for source c: Worker crashed"));
  EXPECT_TRUE(logged(lines, "Nothing of source d was recorded: no picture of its source came before the take was stopped"));

  // Every source failed: each medium is told all the same.
  lc::RecordingSession::Parts failing;
  failing.encoders.push_back(FakeWorker::start("b", FakeWorker::Then::Fail));
  failing.encoder_indices["b"] = 0;
  failing.media_ids["b"] = "mb";
  failing.frame_rates["b"] = 1;
  lc::RecordingSession lost(std::move(failing), tx, clock.clock());
  lost.process_video_sample("b", frame(at(1)));
  EXPECT_EQ(run(lc::RecordingSession::finalize(std::move(lost))),
            (std::vector<MediaUpdate>{{"b", "mb", std::nullopt, std::nullopt, "Finalization error disk full"}}));
  // No source at all: an empty list.
  lc::RecordingSession empty(lc::RecordingSession::Parts{}, tx, clock.clock());
  EXPECT_TRUE(run(lc::RecordingSession::finalize(std::move(empty))).empty());
}

// A source whose file cannot be written, a sample its file refuses or a drive that fills
// part way (no file of the process grows past a limit), ends alone: it is told once as a
// failed source, its later samples are dropped, the other source records on, and at the end
// its medium has the length its file was finished with or, when its file could not be
// finished (the drive still full), the failure; that file keeps the fragments written.
TEST(LocalCaptureFinalization, ASourceWhoseFileCannotBeWrittenEndsAloneAndIsToldOnce) {
  struct Case {
    std::string name;
    bool wav;                 // "a" records sound, and is sent a picture
    std::optional<rlim_t> limit;
    bool finished;
    std::string reason;
  };
  const Case cases[] = {
      {"a refused sample", true, std::nullopt, true, ""},
      {"a drive that fills", false, rlim_t{512} * 1024, false, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavmir_test_support::TempDir dir;
    TestClock clock;
    auto [tx, rx] = tavmir_async::mpsc::channel<MediaUpdate>(16);
    tavmir_encode::EncoderOptions options = video_options(dir / "a.mp4");
    if (c.wav) {
      options.path = dir / "a.wav";
      options.video = false;
      options.audio = tavmir_encode::AudioFormat::Wav;
    }
    lc::RecordingSession::Parts parts;
    parts.encoders.push_back(run(lc::start_encode_worker(options, "a")));
    auto seen = std::make_shared<std::vector<std::shared_ptr<const tavmir_sample::VideoSample>>>();
    parts.encoders.push_back(FakeWorker::start("b", FakeWorker::Then::Succeed, seen));
    const std::string ids[] = {"a", "b"};
    for (std::size_t k = 0; k < 2; ++k) {
      parts.encoder_indices[ids[k]] = k;
      parts.media_ids[ids[k]] = "m" + ids[k];
      parts.frame_rates[ids[k]] = 30;
    }
    lc::RecordingSession session(std::move(parts), tx, clock.clock());
    std::optional<tavmir_test_support::FileSizeLimit> limit;
    if (c.limit) limit.emplace(*c.limit);
    if (c.wav) session.process_audio_sample("a", block(at(1)));
    std::vector<lc::SourceFailure> told;
    int i = 0;
    // Until "a" is found failed (its worker ends on its own thread), and a second more.
    for (int after = 0; after < 30 && i < 3000; ++i) {
      const Time t = at(1 + i / 30.0);
      session.process_video_sample("a", c.wav ? frame(t) : noise(t, static_cast<std::uint32_t>(i)));
      session.process_video_sample("b", frame(t));
      for (auto& failure : session.take_failures()) told.push_back(std::move(failure));
      if (told.empty()) {
        std::this_thread::sleep_for(1ms);
      } else {
        ++after;
      }
    }
    limit.reset();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].source_id, "a");
    EXPECT_EQ(told[0].finished, c.finished);
    const std::size_t offered_to_b = static_cast<std::size_t>(i);
    auto updates = run(lc::RecordingSession::finalize(std::move(session)));
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].media_id, "mb");
    EXPECT_TRUE(updates[1].duration.has_value());
    EXPECT_EQ(seen->size(), offered_to_b) << "b records on after a's failure";
    EXPECT_EQ(updates[0].media_id, "ma");
    if (c.finished) {
      EXPECT_NEAR(updates[0].duration.value_or(0), 0.01, 1e-6);
      EXPECT_FALSE(updates[0].failure);
      EXPECT_EQ(probe(dir / "a.wav")["streams"][0]["codec_name"], "pcm_f32le");
    } else {
      EXPECT_FALSE(updates[0].duration);
      EXPECT_EQ(updates[0].failure.value_or(""), c.reason) << told[0].error.alternate_form();
      EXPECT_EQ(lc::failure_reason(told[0].error), c.reason);
      // What was written before the limit reads back: whole fragments of pictures.
      const auto frames = probe(dir / "a.mp4")["streams"][0]["nb_read_frames"].get<std::string>();
      EXPECT_GT(std::stoi(frames), 0) << frames;
    }
  }
}

// A recording's file that cannot be written is told in the words every road uses for a
// drive: what FFmpeg's binding or the system answered, found anywhere in the failure's chain;
// another error keeps its own text.
TEST(LocalCaptureFinalization, AFileThatCannotBeWrittenIsToldInTheDrivesWords) {
  const auto written = [](int error) {
    return tavmir::Error::context_over(std::make_exception_ptr(effempeg::EffempegError(-error)), "Failed to write");
  };
  const std::pair<tavmir::Error, std::string> cases[] = {
      {written(ENOSPC), "the drive is full"},
      {written(EDQUOT), "the drive is full"},
      {written(EIO), "the drive is gone"},
      {written(ENODEV), "the drive is gone"},
      {written(EROFS), "the drive is read-only"},
      {written(EFBIG), "File too large"},
      {tavmir::Error::context_over(std::make_exception_ptr(std::system_error(EROFS, std::generic_category())),
                                   "Failed to write the cursor file"),
       "the drive is read-only"},
      {tavmir::Error("Unable to find media id"), "Unable to find media id"},
  };
  for (const auto& [error, reason] : cases) EXPECT_EQ(lc::failure_reason(error), reason) << error.alternate_form();
}

TEST(LocalCaptureFinalization, AStartedSessionWritesPlayableFilesAndRefusesBadDestinations) {
  tavmir_test_support::TempDir dir;
  auto [tx, rx] = tavmir_async::mpsc::channel<MediaUpdate>(16);
  auto screen = std::make_shared<tavmir_capture::screen::NativeScreenSource>(
      tavmir_capture::screen::NativeScreenSource::Window{"42", "W", 42});
  auto mic = std::make_shared<tavmir_capture::microphone::NativeMicrophoneSource>(
      "mic", "Mic", std::vector<tavmir_capture::microphone::SupportedConfig>{});
  lc::RecordingOptions options;
  options.destination_ids = {{"42", "m1"}, {"mic", "m2"}};
  options.destination_paths = {{"m1", dir / "screen.mp4"}, {"m2", dir / "mic.wav"}};
  options.destination_cursor_tracking_paths = {{"m1", dir / "screen.cursor"}};
  options.prefer_hardware_encoder = true;

  struct Bad {
    std::function<void(lc::RecordingOptions&)> change;
    std::string error;
  };
  const Bad bad[] = {
      {[](auto& o) { o.destination_ids.erase("mic"); }, "No destination ID for source mic"},
      {[](auto& o) { o.destination_paths.erase("m2"); }, "No destination path for media ID m2"},
      {[&](auto& o) { o.destination_paths["m2"] = dir / "screen.mp4"; }, "is used twice"},
      {[](auto& o) { o.destination_paths["m2"] = "mic.wav"; }, "is not absolute: mic.wav"},
      {[&](auto& o) { o.destination_paths["m2"] = dir / "no" / "mic.wav"; }, "Destination folder of media m2 does not exist"},
  };
  for (const auto& b : bad) {
    auto changed = options;
    b.change(changed);
    try {
      run(lc::RecordingSession::start({screen, mic}, changed, tx));
      ADD_FAILURE() << b.error;
    } catch (const std::exception&) {
      EXPECT_NE(tavmir::Error::from_current().alternate_form().find(b.error), std::string::npos)
          << tavmir::Error::from_current().alternate_form();
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
  }

  // On a clock that stands still the stop adds no synthetic last frame.
  TestClock clock;
  auto session = run(lc::RecordingSession::start({screen, mic}, options, tx, clock.clock()));
  for (int i = 0; i < 6; ++i) {
    session.process_video_sample("42", frame(at(5 + i / 60.0)));
    session.process_audio_sample("mic", block(at(5 + i / 100.0)));
  }
  auto updates = run(lc::RecordingSession::finalize(std::move(session)));
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_NEAR(*updates[0].duration, 11 / 120.0, 1e-6);  // the last picture lasts a 120th in the file
  EXPECT_NEAR(*updates[1].duration, 0.06, 1e-6);
  EXPECT_EQ(probe(dir / "screen.mp4")["streams"][0]["nb_read_frames"], "6");
  EXPECT_EQ(probe(dir / "mic.wav")["streams"][0]["codec_name"], "pcm_f32le");
  EXPECT_TRUE(fs::exists(dir / "screen.cursor"));

  // Stopped before its first picture and sound: each medium is over, told in the user's words,
  // not the encoder's.
  for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
  auto at_once = run(lc::RecordingSession::start({screen, mic}, options, tx, clock.clock()));
  at_once.stop(*clock.now);
  const std::optional<double> none;
  EXPECT_EQ(run(lc::RecordingSession::finalize(std::move(at_once))),
            (std::vector<MediaUpdate>{{"42", "m1", none, none, std::string(lc::kNoPictureCame)},
                                      {"mic", "m2", none, none, std::string(lc::kNoSoundCame)}}));
}

// A gate that holds up whoever reads a sample's values until it is opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  std::condition_variable waiting_cv;
  bool opened = false;
  int waiting = 0;  // readers held up here so far
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    waiting_cv.notify_all();
    opened_cv.wait(lock, [&] { return opened; });
  }
  // Until `count` readers are held up here.
  void await_waiting(int count) {
    std::unique_lock lock(mutex);
    waiting_cv.wait(lock, [&] { return waiting >= count; });
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    opened_cv.notify_all();
  }
};

// A picture or a sound block whose values are read only once its gate is open: the encode
// worker that takes it is held up there, as by a busy machine, while its queue fills.
struct GatedPicture final : tavmir_sample::VideoSample {
  std::shared_ptr<const tavmir_sample::VideoSample> inner;
  std::shared_ptr<Gate> gate;
  GatedPicture(std::shared_ptr<const tavmir_sample::VideoSample> i, std::shared_ptr<Gate> g)
      : inner(std::move(i)), gate(std::move(g)) {}
  std::uint32_t width() const override { return inner->width(); }
  std::uint32_t height() const override { return inner->height(); }
  Time time() const override { return inner->time(); }
  std::unique_ptr<tavmir_sample::VideoSampleData> data() const override {
    gate->wait();
    return inner->data();
  }
};
struct GatedBlock final : tavmir_sample::AudioSample {
  std::shared_ptr<const tavmir_sample::AudioSample> inner;
  std::shared_ptr<Gate> gate;
  GatedBlock(std::shared_ptr<const tavmir_sample::AudioSample> i, std::shared_ptr<Gate> g)
      : inner(std::move(i)), gate(std::move(g)) {}
  tavmir_sample::AudioSampleFormat format() const override { return inner->format(); }
  std::uint32_t sample_rate() const override { return inner->sample_rate(); }
  tavmir_sample::AudioSampleChannelLayout channel_layout() const override { return inner->channel_layout(); }
  Time time() const override { return inner->time(); }
  std::uint64_t samples() const override { return inner->samples(); }
  std::unique_ptr<tavmir_sample::AudioSampleData> data() const override {
    gate->wait();
    return inner->data();
  }
};

// A recording whose encoders fall behind (a busy machine): both workers are held up on
// their first sample while five seconds of both are offered, so their full queues lose
// the latest samples, a run of losses logged once per source; each medium's duration is
// still that of its file, which holds what got in.
TEST(LocalCaptureFinalization, DurationsAreTheFilesWhateverTheQueuesLost) {
  auto& sink = tavmir_test_log::sink();
  sink.take();
  tavmir_test_support::TempDir dir;
  auto [tx, rx] = tavmir_async::mpsc::channel<MediaUpdate>(16);
  auto screen = std::make_shared<tavmir_capture::screen::NativeScreenSource>(
      tavmir_capture::screen::NativeScreenSource::Window{"42", "W", 42});
  auto mic = std::make_shared<tavmir_capture::microphone::NativeMicrophoneSource>(
      "mic", "Mic", std::vector<tavmir_capture::microphone::SupportedConfig>{});
  lc::RecordingOptions options;
  options.destination_ids = {{"42", "m1"}, {"mic", "m2"}};
  options.destination_paths = {{"m1", dir / "screen.mp4"}, {"m2", dir / "mic.wav"}};
  TestClock clock;
  auto session = run(lc::RecordingSession::start({screen, mic}, options, tx, clock.clock()));
  auto gate = std::make_shared<Gate>();
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::size_t{1280} * 720 * 4, 90);
  auto picture = tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 1280, 720, at(5),
                                                         {{*bytes, 1280 * 4}}, bytes);
  constexpr int kOffered = 300;
  session.process_video_sample("42", std::make_shared<GatedPicture>(picture, gate));
  session.process_audio_sample("mic", std::make_shared<GatedBlock>(block(at(5), 800), gate));
  // Both workers hold their first sample before the rest is offered, so that what gets in is
  // that sample and the queue's run right behind it, however late a worker's thread started.
  gate->await_waiting(2);
  for (int i = 1; i < kOffered; ++i) {
    session.process_video_sample("42", tavmir_sample::retime_video_sample(picture, at(5 + i / 60.0)));
    session.process_audio_sample("mic", block(at(5 + i / 60.0), 800));
  }
  // The pictures queued behind the held one wait; once the worker has taken them all, none does.
  const auto backlog = session.backlog("42");
  ASSERT_TRUE(backlog);
  EXPECT_TRUE(backlog->wait());
  EXPECT_FALSE(session.backlog("another"));
  gate->open();
  auto updates = run(lc::RecordingSession::finalize(std::move(session)));
  EXPECT_FALSE(backlog->wait());
  ASSERT_EQ(updates.size(), 2u);
  std::map<std::string, double> durations;
  for (const auto& u : updates) durations[u.media_id] = *u.duration;
  // What a held-up worker can have taken: the sample it waits on and a full queue behind it.
  struct Medium {
    const char* media;
    fs::path file;
    std::size_t queue;
    const char* skipped;
  };
  const Medium media[] = {{"m1", dir / "screen.mp4", lc::kWorkerQueueCapacity, "video samples for source 42"},
                          {"m2", dir / "mic.wav", lc::kSoundWorkerQueueCapacity, "audio samples for source mic"}};
  const auto lines = sink.take("tavmir::service::services::local_capture::record");
  for (const Medium& m : media) {
    SCOPED_TRACE(m.media);
    const auto probed = nlohmann::json::parse(
        tavmir_test_support::ffprobe(m.file, {"-show_entries", "format=duration:stream=nb_read_packets",
                                              "-count_packets"}));
    EXPECT_NEAR(durations.at(m.media), std::stod(probed["format"]["duration"].get<std::string>()), 0.001);
    const std::string packets = probed["streams"][0]["nb_read_packets"].get<std::string>();
    if (std::string_view(m.media) == "m1") {
      // Every picture is a packet: the held one, its queue's, and none of the rest but the
      // one the stop adds (the clock stands still: none here).
      EXPECT_LE(std::stoul(packets), 1 + m.queue) << packets;
    }
    EXPECT_LT(durations.at(m.media), (1 + m.queue + 1) / 60.0 + 0.01);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const auto& l) {
                              return l.message.starts_with("Skipped ") && l.message.find(m.skipped) != std::string::npos;
                            }),
              1);
  }
}

// A screen recorded on four processors has each picture queued behind the one being sent
// converted beside its codec; on two, or where the codec's memory is bounded, nothing is
// converted ahead, and the bounded one's file (its codec's threads those of four processors,
// its memory room for them) is the converted one's, byte for byte. The worker is held on its first
// picture while the rest are queued, so that each later send finds the next one queued.
TEST(LocalCaptureWorkers, OnFourProcessorsThePictureBehindIsConvertedBesideTheCodec) {
  auto& sink = tavmir_test_log::sink();
  constexpr int kPictures = 40;
  struct Road {
    const char* name;
    std::uint32_t processors;
    std::uint64_t codec_memory;
    const char* told;
  };
  const Road roads[] = {{"two", 2, 0, nullptr},
                        {"four", 4, 0, "Pictures converted ahead of their sends: 38 of 40"},
                        {"four-bounded", 4, 256 << 20, nullptr}};
  tavmir_test_support::TempDir dir;
  std::map<std::string, std::string> files;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    sink.take();
    auto [tx, rx] = tavmir_async::mpsc::channel<MediaUpdate>(16);
    auto screen = std::make_shared<tavmir_capture::screen::NativeScreenSource>(
        tavmir_capture::screen::NativeScreenSource::Window{"42", "W", 42});
    const fs::path file = dir / (std::string(road.name) + ".mp4");
    lc::RecordingOptions options;
    options.destination_ids = {{"42", "m1"}};
    options.destination_paths = {{"m1", file}};
    options.processors = road.processors;
    if (road.codec_memory > 0) options.codec_memory = {{"42", road.codec_memory}};
    TestClock clock;
    auto session = run(lc::RecordingSession::start({screen}, options, tx, clock.clock()));
    auto picture = [](int i) {
      auto bytes = std::make_shared<std::vector<uint8_t>>(std::size_t{320} * 180 * 4);
      for (std::size_t k = 0; k < bytes->size(); ++k) (*bytes)[k] = static_cast<uint8_t>(k * 5 + i * 9);
      return tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 320, 180,
                                                     at(5 + i / 30.0), {{*bytes, 320 * 4}}, bytes);
    };
    auto gate = std::make_shared<Gate>();
    session.process_video_sample("42", std::make_shared<GatedPicture>(picture(0), gate));
    gate->await_waiting(1);
    for (int i = 1; i < kPictures; ++i) session.process_video_sample("42", picture(i));
    gate->open();
    const auto updates = run(lc::RecordingSession::finalize(std::move(session)));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(updates[0].duration);
    std::vector<std::string> told;
    for (const auto& line : sink.take("tavmir_encode::ffmpeg::video")) {
      if (line.message.starts_with("Pictures converted ahead")) told.push_back(line.message);
    }
    EXPECT_EQ(told, road.told ? std::vector<std::string>{road.told} : std::vector<std::string>{});
    std::ifstream in(file, std::ios::binary);
    files[road.name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(files["four-bounded"].size(), 1000u);
  EXPECT_TRUE(files["four"] == files["four-bounded"]);
  EXPECT_EQ(probe(dir / "four.mp4")["streams"][0]["nb_read_frames"], std::to_string(kPictures));
}

}  // namespace record_test
