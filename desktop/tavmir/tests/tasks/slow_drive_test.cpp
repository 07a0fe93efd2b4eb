// The exports on a slow or failing drive, made with the partial files' seam (a drive of the
// test's own). A slow drive takes 96 KiB a second (a USB 2 stick that slows down, a network
// share) from the piece during which a Cancel comes; the Cancel comes from the body's
// runtime, as a worker's does, while the drive takes that piece: in a video export's render
// loop, in its finish (the fast-start pass, and the last piece before the file takes its
// path), in a timeline export's copy and in a recordings export's mux; and the worker's end
// (a quit) while a video is finished. What holds at any speed is asserted: the body ends
// cancelled, no piece is written after the Cancel and none is larger than 64 KiB, no file
// shows under its name before it is whole, nothing is left at the path nor beside it, an
// earlier file stays. The time from the Cancel to the body's end is told. A failing drive
// answers a piece with an error: each export says what happened to the drive and leaves
// nothing behind. And an export is done only once its names are on the drive: every file and
// folder it made was in its folder when that folder was synced.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "body_support.hpp"
#include "tasks/export_files.hpp"
#include "tasks/export_video.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/process.hpp"

namespace slow_drive_test {

namespace fs = std::filesystem;
using namespace body_support;
using namespace std::chrono_literals;
namespace tasks = tavmir::tasks;
namespace provider = tavmir::shared::timeline::render::provider;
using Clock = std::chrono::steady_clock;

constexpr double kBytesPerSecond = 96 * 1024;

// A piece as the drive sees it: its place, and how many went back in the file so far.
struct Piece {
  std::int64_t offset = 0;
  std::size_t size = 0;
  int count = 0;     // this one's number, from 1
  int backward = 0;  // pieces so far (this one too) written before the one before them
};

// The drive. Before the chosen piece it is the test's own disk; that piece waits until
// `released` (a Cancel, a quit) and then takes its time at 96 KiB a second. `failure`, when
// given, answers each piece instead (0: written).
class Drive {
 public:
  Drive(std::function<bool(const Piece&)> chosen, std::function<bool()> released,
        std::function<int(const Piece&)> failure = {})
      : chosen_(std::move(chosen)), released_(std::move(released)), failure_(std::move(failure)) {
    tavmir::detail::set_piece_hook([this](int, std::int64_t offset, std::size_t size) { return piece(offset, size); });
  }
  ~Drive() { tavmir::detail::set_piece_hook({}); }

  std::atomic<bool> armed{false};
  std::atomic<std::size_t> chosen_size{0};
  std::atomic<std::size_t> largest{0};
  std::atomic<int> after_release{0};
  // Whether the release came while the chosen piece waited for it (a worker whose runtime
  // the write holds takes no Cancel then).
  std::atomic<bool> released_in_flight{false};
  // Called on the writing thread at the chosen piece, before it waits.
  std::function<void()> at_chosen;

 private:
  int piece(std::int64_t offset, std::size_t size) {
    if (released_()) {
      ++after_release;
      return 0;
    }
    bool chosen = false;
    Piece piece;
    {
      std::lock_guard lock(mutex_);
      if (offset < last_) ++backward_;
      last_ = offset;
      piece = Piece{offset, size, ++count_, backward_};
      largest = std::max<std::size_t>(largest, size);
      chosen = !armed && chosen_ && chosen_(piece);
    }
    if (failure_) return failure_(piece);
    if (!chosen) return 0;
    chosen_size = size;
    if (at_chosen) at_chosen();
    armed = true;
    for (int i = 0; i < 10000 && !released_(); ++i) std::this_thread::sleep_for(1ms);
    released_in_flight = released_();
    std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(size) / kBytesPerSecond));
    return 0;
  }

  std::function<bool(const Piece&)> chosen_;
  std::function<bool()> released_;
  std::function<int(const Piece&)> failure_;
  std::mutex mutex_;
  std::int64_t last_ = -1;
  int count_ = 0;
  int backward_ = 0;
};

tavmir_async::Task<void> wait_until_armed(const Drive& drive) {
  for (int i = 0; i < 10000 && !drive.armed; ++i) co_await tavmir_async::sleep(1ms);
}

tavmir_async::Task<void> cancel_when_armed(const Drive& drive, tavmir_async::CancellationToken token,
                                           Clock::time_point& at) {
  co_await wait_until_armed(drive);
  at = Clock::now();
  token.cancel();
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

enum class Kind { Video, Timeline, Recordings };

class SlowDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(out_);
    std::ofstream(out_ / "video.mp4") << "earlier";
    models();
  }

  provider::ModelResources models() {
    const fs::path exe = dir_.path() / "app" / "tavmir";
    if (!fs::exists(exe.parent_path() / "resources" / "nnnoiseless.rnn")) {
      fs::create_directories(exe.parent_path() / "resources");
      fs::copy_file(TAVMIR_RNN_MODEL, exe.parent_path() / "resources" / "nnnoiseless.rnn");
    }
    return provider::detail::resolve_model_resources(exe);
  }

  // A screen recording of `seconds` and a microphone, `repeats` times on the timeline.
  tavmir_store::Project screen_and_mic(double seconds, int repeats = 1) {
    ProjectBuilder b;
    b.source("screen", "Screen", tavmir_store::SourceKind::Screen{false});
    b.source("mic", "Mic", tavmir_store::SourceKind::Microphone{});
    const std::string name = std::to_string(static_cast<int>(seconds));
    b.clip("s1", "t1", "screen", "screen", make_video(dir_.path() / ("screen" + name + ".mp4"), 64, 36, seconds),
           tavmir_store::MediaKind::Video);
    b.clip("s1", "t1", "mic", "mic", make_sound(dir_.path() / ("mic" + name + ".wav"), seconds),
           tavmir_store::MediaKind::Audio);
    for (int i = 0; i < repeats; ++i) {
      b.video_segment("s1", "v" + std::to_string(i), "t1", "screen", i * seconds, seconds);
      b.audio_segment("s1", "a" + std::to_string(i), "t1", "mic", i * seconds, seconds);
    }
    return b.project;
  }

  // A microphone's take of 10 s on the timeline: a WAV file of 15 pieces.
  tavmir_store::Project microphone() {
    ProjectBuilder b;
    b.source("mic", "Mic", tavmir_store::SourceKind::Microphone{});
    b.clip("s1", "t1", "mic", "mic", make_sound(dir_.path() / "take.wav", 10), tavmir_store::MediaKind::Audio);
    b.audio_segment("s1", "a", "t1", "mic", 0, 10);
    return b.project;
  }

  // The body of `kind` into the test's folder, as the worker answers it; `beside` runs beside
  // it on its runtime.
  std::string run(Kind kind, const std::shared_ptr<TestContext>& context, const tavmir_store::Project& project,
                  std::function<tavmir_async::Task<void>()> beside) {
    auto start = [&] {
      if (beside) tavmir_async::spawn(beside()).detach();
    };
    switch (kind) {
      case Kind::Video: {
        tasks::export_video::ExportVideoTaskArgs args{project, out_ / "video.mp4",
                                                     tavmir_store::VideoEncoderKind::HardwareLegacy};
        std::function<provider::ModelResources()> resolve = [this] { return models(); };
        return run_body<tasks::export_video::ExportVideoTaskResult>(
                   [&]() -> tavmir_async::Task<tasks::export_video::ExportVideoTaskResult> {
                     start();
                     co_return co_await tasks::export_video::detail::export_video(context, args, resolve);
                   })
            .failure;
      }
      case Kind::Timeline: {
        tasks::export_timeline::ExportTimelineTaskArgs args{project, out_};
        return run_body<tasks::export_timeline::ExportTimelineTaskResult>(
                   [&]() -> tavmir_async::Task<tasks::export_timeline::ExportTimelineTaskResult> {
                     start();
                     co_return co_await tasks::export_timeline::ExportTimelineTask::execute(context, args);
                   })
            .failure;
      }
      case Kind::Recordings: {
        tasks::export_recordings::ExportRecordingsTaskArgs args{project, out_, {false},
                                                               tavmir_store::VideoEncoderKind::HardwareLegacy};
        return run_body<tasks::export_recordings::ExportRecordingsTaskResult>(
                   [&]() -> tavmir_async::Task<tasks::export_recordings::ExportRecordingsTaskResult> {
                     start();
                     co_return co_await tasks::export_recordings::ExportRecordingsTask::execute(context, args);
                   })
            .failure;
      }
    }
    return "";
  }

  // A Cancel during the chosen piece: the export ends cancelled and leaves nothing.
  void cancel_during(Kind kind, const tavmir_store::Project& project, const std::string& what,
                     std::function<bool(const Piece&)> chosen) {
    auto context = std::make_shared<TestContext>();
    const tavmir_async::CancellationToken token = context->token;
    Drive drive(std::move(chosen), [token] { return token.is_cancelled(); });
    // Nothing shows under a final name while it is written: only the hidden file.
    std::vector<std::string> while_written;
    drive.at_chosen = [&] {
      for (const auto& entry : fs::recursive_directory_iterator(out_)) {
        if (entry.is_regular_file()) while_written.push_back(entry.path().filename().string());
      }
    };
    Clock::time_point cancelled_at{};
    const std::string failure = run(kind, context, project, [&] { return cancel_when_armed(drive, token, cancelled_at); });
    const double seconds =
        cancelled_at == Clock::time_point{} ? -1 : std::chrono::duration<double>(Clock::now() - cancelled_at).count();
    EXPECT_EQ(failure, "cancelled");
    ASSERT_TRUE(drive.armed);
    EXPECT_TRUE(drive.released_in_flight);
    EXPECT_EQ(drive.after_release, 0);
    EXPECT_LE(drive.largest, tavmir::kWritePiece);
    std::sort(while_written.begin(), while_written.end());
    ASSERT_EQ(while_written.size(), 2u);
    EXPECT_TRUE(tavmir::is_partial_name(while_written.front())) << while_written.front();
    EXPECT_EQ(while_written.back(), "video.mp4");
    expect_nothing_left();
    std::cout << "From the Cancel to the end of the export (" << what << ", a piece of " << drive.chosen_size
              << " bytes at 96 KiB/s): " << seconds << " s\n";
    RecordProperty(what, std::to_string(seconds));
  }

  // The earlier file as it was, and nothing else but the (empty) export folders.
  void expect_nothing_left() {
    EXPECT_TRUE(read_text(out_ / "video.mp4") == "earlier") << "the earlier file was replaced";
    for (const auto& entry : fs::recursive_directory_iterator(out_)) {
      if (entry.path() != out_ / "video.mp4") {
        EXPECT_TRUE(entry.is_directory()) << entry.path();
      }
    }
  }

  tavmir_test_support::TempDir dir_;
  fs::path out_ = dir_.path() / "out";
};

TEST_F(SlowDriveTest, ACancelInTheRenderLoopOfAVideo) {
  // Pictures of 640 x 360 at 30 Mbit/s: pieces of tens of KiB, long before the end.
  tavmir_store::Project project = screen_and_mic(10, 3);
  project.render_target.width = 640;
  project.render_target.height = 360;
  cancel_during(Kind::Video, project, "video: render loop",
                [](const Piece& p) { return p.backward == 0 && p.size >= (32 << 10); });
}

// In a file of a few pieces of 64 KiB (6 s of sound): the fast-start pass that moves the
// media after the index, and its last piece (the index), after which the file takes its path.
TEST_F(SlowDriveTest, ACancelInTheFinishOfAVideo) {
  const tavmir_store::Project project = screen_and_mic(6);
  cancel_during(Kind::Video, project, "video: fast-start pass",
                [](const Piece& p) { return p.backward == 1 && p.size == tavmir::kWritePiece; });
  cancel_during(Kind::Video, project, "video: the last piece before the rename",
                [](const Piece& p) { return p.backward == 2; });
}

TEST_F(SlowDriveTest, ACancelInACopyAndInAMux) {
  const tavmir_store::Project project = microphone();
  cancel_during(Kind::Timeline, project, "timeline: copy", [](const Piece& p) { return p.count == 3; });
  fs::remove_all(out_ / "Demo");
  cancel_during(Kind::Recordings, project, "recordings: mux", [](const Piece& p) { return p.count == 2; });
}

// The worker ends (a quit) while a video is finished: the body goes with its runtime, and the
// writing stops at the next piece, its hidden file removed before the runtime has ended.
TEST_F(SlowDriveTest, AQuitInTheFinishOfAVideoLeavesNothing) {
  auto context = std::make_shared<TestContext>();
  // The drive takes the chosen piece once the body has gone.
  std::atomic<bool> gone{false};
  Drive drive([](const Piece& p) { return p.backward == 1 && p.size == tavmir::kWritePiece; }, [&] { return gone.load(); });
  tasks::export_video::ExportVideoTaskArgs args{screen_and_mic(6), out_ / "video.mp4",
                                               tavmir_store::VideoEncoderKind::HardwareLegacy};
  std::function<provider::ModelResources()> resolve = [this] { return models(); };
  struct Gone {
    std::atomic<bool>& flag;
    ~Gone() { flag = true; }
  };
  auto exporting = [&]() -> tavmir_async::Task<tasks::export_video::ExportVideoTaskResult> {
    Gone on_end{gone};
    co_return co_await tasks::export_video::detail::export_video(context, args, resolve);
  };
  {
    auto runtime = tavmir_async::Runtime::current_thread();
    auto body = runtime.spawn(exporting());
    runtime.block_on(wait_until_armed(drive));
    ASSERT_TRUE(drive.armed);
    runtime.shutdown();
    EXPECT_FALSE(context->token.is_cancelled());
  }
  EXPECT_TRUE(drive.released_in_flight);
  EXPECT_EQ(drive.after_release, 0);
  expect_nothing_left();
}

// A drive that fills, fails or turns read-only under an export: each kind says what
// happened to the drive, the failure's own text after it, and leaves nothing behind.
TEST_F(SlowDriveTest, AFailingDriveIsToldAsWhatHappenedToIt) {
  struct Case {
    Kind kind;
    int error;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {Kind::Video, ENOSPC, "other The drive is full: No space left on device"},
      {Kind::Timeline, ENOSPC, "other The drive is full: No space left on device"},
      // Its failure comes out of the sound's filter ("unable to process filter frames").
      {Kind::Recordings, ENOSPC, "other The drive is full: No space left on device"},
      {Kind::Recordings, EIO, "other The drive is gone: Input/output error"},
      {Kind::Video, EROFS, "other The drive is read-only: Read-only file system"},
  };
  const tavmir_store::Project video = screen_and_mic(2);
  const tavmir_store::Project sound = microphone();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    Drive drive({}, [] { return false; }, [&](const Piece& p) { return p.count >= 3 ? c.error : 0; });
    const std::string failure =
        run(c.kind, std::make_shared<TestContext>(), c.kind == Kind::Video ? video : sound, {});
    EXPECT_EQ(failure, c.failure);
    expect_nothing_left();
    fs::remove_all(out_ / "Demo");
  }
}

// "Export complete" means the names are on the drive: every file and folder that an export
// made was in its folder when that folder was synced, before the body answered; a folder that
// cannot be synced (the drive pulled then) fails the export as a gone drive, never complete.
TEST_F(SlowDriveTest, AnExportIsDoneOnlyOnceItsNamesAreOnTheDrive) {
  const tavmir_store::Project video = screen_and_mic(2);
  const tavmir_store::Project sound = microphone();
  for (const Kind kind : {Kind::Video, Kind::Timeline, Kind::Recordings}) {
    for (const int folder_answer : {0, EIO}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(kind) << " " << folder_answer);
      std::mutex mutex;
      std::map<fs::path, std::set<std::string>> synced;  // folder: the names seen at its syncs
      tavmir::detail::set_sync_hook([&](int fd, tavmir::detail::SyncStep step) {
        if (step != tavmir::detail::SyncStep::Folder) return 0;
        const fs::path folder = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
        std::lock_guard lock(mutex);
        for (const auto& entry : fs::directory_iterator(folder)) synced[folder].insert(entry.path().filename());
        return folder_answer;
      });
      const std::string failure = run(kind, std::make_shared<TestContext>(), kind == Kind::Video ? video : sound, {});
      tavmir::detail::set_sync_hook({});
      if (folder_answer != 0) {
        EXPECT_EQ(failure, "other The drive is gone: Input/output error");
      } else {
        EXPECT_EQ(failure, "");
        std::size_t made = 0;
        for (const auto& entry : fs::recursive_directory_iterator(out_)) {
          if (entry.path() == out_ / "video.mp4" && kind != Kind::Video) continue;
          ++made;
          EXPECT_TRUE(synced[entry.path().parent_path()].contains(entry.path().filename())) << entry.path();
        }
        EXPECT_GE(made, kind == Kind::Timeline ? 4u : kind == Kind::Recordings ? 2u : 1u);
      }
      fs::remove_all(out_);
      fs::create_directories(out_);
      std::ofstream(out_ / "video.mp4") << "earlier";
    }
  }
}

}  // namespace slow_drive_test
