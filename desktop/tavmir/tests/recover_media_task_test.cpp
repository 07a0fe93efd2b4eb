// The "recover_media" body in a real task worker (this binary is its own worker): a
// fragmented recording cut short is repaired in place, a refused file stays as it was and a
// later request starts afresh; and its progress forwarding in-process.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/recovery/actor.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "service/service_support.hpp"
#include "store_support.hpp"
#include "task_actor_support.hpp"
#include "tasks/kinds.hpp"
#include "tasks/recover_media.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace recover_media_task_test {

namespace fs = std::filesystem;
using tavmir::process::main::runtime::actors::task::TaskActorHandle;
using tavmir::tasks::recover_media::RecoverMediaTask;
using tavmir::tasks::recover_media::RecoverMediaTaskArgs;
using tavmir::tasks::recover_media::RecoverMediaTaskUpdate;
using tavmir_async::Task;
using tavmir_task::TaskPriority;
using tavmir_test_support::ffmpeg;
using tavmir_test_support::TempDir;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

double probed_duration(const fs::path& path) {
  auto probed = nlohmann::json::parse(tavmir_test_support::ffprobe(path, {"-show_entries", "format=duration"}));
  return std::stod(probed["format"]["duration"].get<std::string>());
}

class RecoverMediaTaskTest : public service_test::ServiceTest {
 protected:
  template <class F>
  void run(F body) {
    task_actor_support::run_with_task_actor(main_socket(), std::move(body));
  }

  // The duration, or the failure's text after "error: ".
  static Task<std::string> recover(const TaskActorHandle& actor, fs::path path) {
    RecoverMediaTaskArgs args{std::move(path)};
    auto request = co_await actor.create_request<RecoverMediaTask>(std::move(args), TaskPriority::Normal);
    try {
      auto result = co_await actor.run<RecoverMediaTask>(std::move(request));
      co_return std::to_string(result->duration);
    } catch (const std::exception&) {
      co_return "error: " + tavmir::Error::from_current().short_form();
    }
  }
};

TEST_F(RecoverMediaTaskTest, ACutRecordingIsRepairedInPlaceAndARefusedOneStaysAsItWas) {
  TempDir dir;
  const fs::path cam = dir / "cam.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=30", "-t", "2", "-c:v", "libx264", "-g", "15", "-movflags",
          "frag_keyframe+empty_moov", cam.string()});
  // Cut inside the last fragment, as a killed writer leaves it.
  fs::resize_file(cam, fs::file_size(cam) - 200);
  const fs::path upper = dir / "clip.MP4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-t", "0.5", upper.string()});
  const auto upper_size = fs::file_size(upper);
  const fs::path both = dir / "both.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10", "-f", "lavfi", "-i", "sine=r=8000", "-t", "0.5",
          both.string()});

  run([&](TaskActorHandle& actor) -> Task<void> {
    const std::string repaired = co_await recover(actor, cam);
    EXPECT_EQ(repaired.rfind("error", 0), std::string::npos) << repaired;
    if (repaired.rfind("error", 0) == std::string::npos) {
      // The length the repaired file declares, its leading empty edit included.
      EXPECT_NEAR(std::stod(repaired), tavmir_test_support::mp4_header_lengths(cam).movie, 0.05);
      EXPECT_GT(std::stod(repaired), 1.0);
    }

    EXPECT_EQ(co_await recover(actor, upper), "error: other Unsupported file type");
    EXPECT_EQ(fs::file_size(upper), upper_size);
    // A failure, then a fresh start under the same recovery name: the same failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(co_await recover(actor, both), "error: other Expected a single stream, found 2");
    }
    EXPECT_EQ(co_await recover(actor, "/"), "error: other Failed to get input file directory");
  });
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"both.mp4", "cam.mp4", "clip.MP4"}));
}

// The recovery actor over a real worker that is killed while it writes the repaired copy:
// the file stays the damaged one, the media stays `Recovering` (what a save keeps, so that
// the next open tries again), the dead writer's hidden file goes, and the next recovery of
// the media repairs it with nothing left beside it.
TEST_F(RecoverMediaTaskTest, ARecoveryWhoseWorkerIsKilledIsTriedAgainAndLeavesNothing) {
  namespace actors = tavmir::process::main::runtime::actors;
  using namespace tavmir_store;
  TempDir dir;
  const fs::path medias = dir / "medias";
  fs::create_directories(medias);
  const fs::path rec = medias / "rec.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=30", "-t", "2", "-c:v", "libx264", "-g", "15", "-movflags",
          "frag_keyframe+empty_moov", rec.string()});
  fs::resize_file(rec, fs::file_size(rec) - 200);
  const std::string damaged = tavmir_test_support::read_file(rec);
  tavmir_test_support::write_file(medias / "rec.mp4.halt", "");

  manager::StoreManager store = store_test::test_manager();
  {
    Project project;
    project.id = "p";
    Media media;
    media.id = "rec";
    media.status.value = MediaStatus::Recording{};
    media.location = rec.string();
    project.medias.emplace("rec", media);
    RootPatch root;
    root.projects_minsert.emplace("p", project);
    store_test::run(store.apply_command(
        store_test::patches_command({GenericPatch{PatchKind::Root{root}, Scope::Root{}}}, std::nullopt)));
  }
  auto status = [&store] {
    auto state = store.state().blocking_read();
    const Media& media = state->root.projects.at("p").medias.at("rec");
    return tavmir_serde::to_text(media.status) + (media.duration ? " " + std::to_string(*media.duration) : "");
  };
  tavmir_test_log::Capture log;
  auto logged = [&log](const std::string& start) {
    for (const auto& message : log.messages()) {
      if (message.starts_with(start)) return true;
    }
    return false;
  };
  run([&](TaskActorHandle& actor) -> Task<void> {
    auto [commands, received] = actors::command::command_channel(64);
    auto applying = tavmir_async::spawn([](actors::command::CommandReceiver from, manager::StoreManager to) -> Task<void> {
      while (auto command = co_await from.recv()) co_await to.apply_command(std::move(*command));
    }(std::move(received), store));
    auto recovery = actors::recovery::spawn(store, actor, commands, true);
    co_await recovery.start_recovery("p", "rec");
    std::smatch pid;
    std::string output;
    for (int i = 0; i < 1000 && !std::regex_search(output, pid, std::regex("recovery halted in process (\\d+)")); ++i) {
      co_await tavmir_async::sleep(std::chrono::milliseconds(10));
      output = service_output();
    }
    EXPECT_FALSE(pid.empty()) << output;
    if (!pid.empty()) ::kill(std::stoi(pid[1]), SIGKILL);
    const std::vector<std::string> alone{"rec.mp4"};
    for (int i = 0; i < 1000 && !(logged("Recovery did not finish for media_id: rec") && entries(medias) == alone); ++i) {
      co_await tavmir_async::sleep(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(logged("Recovery did not finish for media_id: rec"));
    EXPECT_EQ(status(), R"({"kind":"Recovering","progress":0.0})");
    EXPECT_EQ(entries(medias), alone);
    EXPECT_TRUE(tavmir_test_support::read_file(rec) == damaged);

    // As the next open does: the media is handed over again (once the first has let it go)
    // and repaired.
    for (int i = 0; i < 1000 && status().find("Ready") == std::string::npos; ++i) {
      if (i % 20 == 0 && status().find("Recovering") != std::string::npos) co_await recovery.start_recovery("p", "rec");
      co_await tavmir_async::sleep(std::chrono::milliseconds(10));
    }
    applying.abort();
  });
  const std::string ready = status();
  EXPECT_EQ(ready.rfind(R"({"kind":"Ready"} )", 0), 0u) << ready;
  EXPECT_GT(probed_duration(rec), 1.0);
  EXPECT_EQ(entries(medias), std::vector<std::string>{"rec.mp4"});
}

// Updates go out in order until the channel closes; one that lags stops the forwarding.
class RecordingContext final : public tavmir_task::TaskContext {
 public:
  tavmir_async::CancellationToken cancellation_token() const override { return token_; }
  Task<void> send_update(tavmir_task::TaskUpdatePtr update) override {
    auto typed = tavmir_task::downcast_update<RecoverMediaTask>(std::move(update));
    shares.push_back(std::get<RecoverMediaTaskUpdate::Progress>(typed.value).value);
    co_return;
  }
  std::vector<float> shares;

 private:
  tavmir_async::CancellationToken token_;
};

TEST(RecoveryProgress, IsForwardedUntilTheChannelClosesOrLags) {
  using tavmir::tasks::recover_media::forward_recovery_progress;
  tavmir_async::Runtime runtime = tavmir_async::Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    auto context = std::make_shared<RecordingContext>();
    {
      tavmir_async::broadcast::Sender<float> sender(8);
      auto forwarder = tavmir_async::spawn(forward_recovery_progress(sender.subscribe(), context));
      sender.send(0.25f);
      sender.send(0.5f);
      { auto closed = std::move(sender); }
      co_await forwarder.join();
    }
    EXPECT_EQ(context->shares, (std::vector<float>{0.25f, 0.5f}));

    context->shares.clear();
    tavmir_async::broadcast::Sender<float> sender(8);
    auto receiver = sender.subscribe();
    for (int i = 0; i < 9; ++i) sender.send(static_cast<float>(i) / 10);
    co_await forward_recovery_progress(std::move(receiver), context);
    EXPECT_TRUE(context->shares.empty());
  }());
}

}  // namespace recover_media_task_test
