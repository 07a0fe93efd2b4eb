// The playback and player actors over real service processes: the test services stand in
// for "playback" and "player" (tests/test_services.cpp) and write every message they get
// to a file, one line each; a real store, IPC manager and consumer pool; the window and
// command actors are their queues, read by the test.

#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "process/main/runtime/actors/playback/actor.hpp"
#include "process/main/runtime/actors/player/actor.hpp"
#include "service/service_support.hpp"
#include "store_support.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_window_host/gpu.hpp"

namespace player_actors_test {

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT(cond)     \
  if (!(cond)) {            \
    ADD_FAILURE() << #cond; \
    co_return;              \
  }                         \
  (void)0

using namespace std::chrono_literals;
using namespace store_test;
namespace actors = tavmir::process::main::runtime::actors;
namespace playback = actors::playback;
namespace player = actors::player;
namespace window = actors::window;
using tavmir_async::Task;
using tavmir_store::CommandKind;

// Every line with `prefix` in `lines`.
std::vector<std::string> with_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // A search from position 0 can match only at the start of the line. An empty prefix keeps each
    // line, which the last test uses to take the whole script.
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// Fixture that gives each actor the same store, pool and queues, so a test can apply a command to
// the store on one side and read what the actor sent on the other. `ipc_` is filled only by run(),
// so actors must be started from a body passed to run().
class PlayerActorsTest : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Must be set before a service starts; script() reads the same path.
    env_.set("TAVMIR_TEST_SCRIPT_LOG", (tmp_ / "script.log").string());
    // Takes and drops the lines logged before this test, so that logged() starts empty.
    tavmir_test_log::sink().take();
  }

  std::vector<std::string> script() const {
    std::vector<std::string> out;
    std::error_code ec;
    // No service may have written yet. A file that is not there counts as an empty script, so the
    // polling helpers can call this at once.
    if (!std::filesystem::exists(tmp_ / "script.log", ec)) return out;
    std::istringstream in(tavmir_test_support::read_file(tmp_ / "script.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Waits (at most 10 s) until `count` lines start with `prefix`.
  Task<bool> until(std::string prefix, std::size_t count = 1) const {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      // The count covers the whole file since the test began, not lines new since the last wait. A
      // test that has seen two starts waits for the next with `until("start", 3)`.
      if (with_prefix(script(), prefix).size() >= count) co_return true;
      co_await tavmir_async::sleep(10ms);
    }
    co_return false;
  }

  // The log lines logged so far (kept), as "LEVEL message".
  std::vector<std::string> logged(const char* target) {
    auto lines = tavmir_test_log::sink().take(target);
    // The sink gives up the lines it returns, so they are gathered in `log_`; otherwise a second
    // look would miss what the first one took. `log_` does not record the target: a test that
    // asked for two targets would get their lines mixed.
    for (auto& l : lines) log_.push_back(std::string(tavmir_log::level_name(l.level)) + " " + l.message);
    return log_;
  }
  Task<bool> until_logged(const char* target, std::string prefix) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      // Looks at all the lines kept so far, so a line logged before the call also satisfies the
      // wait.
      if (!with_prefix(logged(target), prefix).empty()) co_return true;
      co_await tavmir_async::sleep(10ms);
    }
    co_return false;
  }

  // The next command of `Kind` that the actor sent (others are skipped), within 10 s.
  template <class Kind>
  Task<std::optional<tavmir_store::GenericCommand>> next_command() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      // Commands of other kinds are taken off the queue and lost. A test that needs two kinds must
      // ask for them in the order in which the actor sends them.
      while (auto command = commands_rx_.try_recv()) {
        if (command->kind.template get_if<Kind>()) co_return std::move(*command);
      }
      co_await tavmir_async::sleep(10ms);
    }
    co_return std::nullopt;
  }

  // The next frames that the actor pushed to the window actor, within 10 s.
  Task<std::vector<window::ChannelFrame>> next_frames() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      // Requests other than a push of channel data are dropped here. On a timeout the result is
      // empty, so callers check the size before they index.
      while (auto request = window_rx_.try_recv()) {
        if (auto* push = std::get_if<window::WindowActorRequest::PushChannelData>(&request->value)) {
          co_return std::move(push->frames);
        }
      }
      co_await tavmir_async::sleep(10ms);
    }
    co_return std::vector<window::ChannelFrame>();
  }

  // The next `count` frames that the actor pushed to the window actor (at most 10 s).
  Task<std::vector<window::ChannelFrame>> frames(std::size_t count) {
    std::vector<window::ChannelFrame> out;
    // Ends on whichever comes first, the count or the deadline, so the result may hold fewer
    // frames than asked for. It may also hold more, since the frames of one push are added
    // together: with 7 of 8 gathered, a push of two gives 9.
    for (auto end = std::chrono::steady_clock::now() + 10s; out.size() < count && std::chrono::steady_clock::now() < end;) {
      auto request = window_rx_.try_recv();
      // Sleeps only when the queue is empty. The queue is bounded, so waiting requests are drained
      // without a pause to make room for the actor's next pushes.
      if (!request) {
        co_await tavmir_async::sleep(1ms);
        continue;
      }
      if (auto* push = std::get_if<window::WindowActorRequest::PushChannelData>(&request->value)) {
        for (auto& f : push->frames) out.push_back(std::move(f));
      }
    }
    co_return out;
  }

  // Project `id` whose render target is `width` x `height`, with the medias given.
  Task<void> add_project(std::string id, int width = 320, int height = 180,
                         std::vector<tavmir_store::Media> medias = {}) {
    tavmir_store::Project project;
    project.id = id;
    project.render_target.width = width;
    project.render_target.height = height;
    // Medias are keyed by id; of two with the same id, the first stays.
    for (auto& m : medias) project.medias.emplace(m.id, m);
    RootPatch root;
    // The project goes in as an insert at the root scope, as a store command rather than by
    // touching the store's state directly.
    root.projects_minsert.emplace(id, project);
    std::vector<GenericPatch> patches{GenericPatch{PatchKind::Root{root}, Scope::Root{}}};
    auto command = patches_command(patches, std::nullopt);
    co_await store_.apply_command(std::move(command));
  }

  static tavmir_store::Media media(std::string id, bool ready, std::optional<std::string> location = std::nullopt,
                                   std::optional<double> duration = std::nullopt) {
    tavmir_store::Media m;
    m.id = std::move(id);
    // A media that is not ready is one still recording, which a player session has to wait for.
    m.status = ready ? tavmir_store::MediaStatus{tavmir_store::MediaStatus::Ready{}}
                     : tavmir_store::MediaStatus{tavmir_store::MediaStatus::Recording{}};
    m.location = std::move(location);
    m.duration = duration;
    return m;
  }

  // Call only inside run(): `*ipc_` is empty before it. The service program is the test binary, so
  // what the actor sends ends up in the script.
  playback::PlaybackActorHandle start_playback(playback::RestartPolicy restarts = {}) {
    playback::PlaybackActorOptions options;
    options.service.program = TEST_SERVICES;
    options.restarts = restarts;
    return playback::spawn(*ipc_, pool_, store_, commands_, window_, options);
  }

  // Same precondition as start_playback(). No restart policy is passed here.
  player::PlayerActorHandle start_player() {
    player::PlayerActorOptions options;
    options.service.program = TEST_SERVICES;
    return player::spawn(*ipc_, commands_, pool_, window_, store_, options);
  }

  // Runs `body` with the IPC manager up; once its actors have gone, waits until their
  // services have ended and been reaped.
  void run(std::function<Task<void>()> body) {
    // The fixture and the body are parameters rather than captures: a coroutine copies its
    // parameters into its frame, while captures stay in the lambda object and die with it.
    block_on([](PlayerActorsTest* self, std::function<Task<void>()> body) -> Task<void> {
      auto ipc = co_await tavmir::ipc::manager::IpcManagerHandle::create(self->main_socket());
      self->ipc_.emplace(std::move(ipc));
      co_await body();
      // The body's locals, its actor handles among them, went when it finished, also when
      // CO_ASSERT left it early. Dropping the function releases the test lambda too, before the
      // wait for the services.
      body = nullptr;
      co_await self->settle();
    }(this, std::move(body)));
  }

  Task<void> settle() const {
    for (const auto& line : with_prefix(script(), "start")) {
      // Skips the six characters of "start "; stoi then stops at the first character that is no
      // digit, so "start 4711 ..." gives 4711.
      const int pid = std::stoi(line.substr(6));
      // Each service gets its own 10 s. One that outlives them is passed over without a failure,
      // so a test that cares about the end checks ended() itself.
      for (auto end = std::chrono::steady_clock::now() + 10s;
           !service_test::ended(pid) && std::chrono::steady_clock::now() < end;) {
        co_await tavmir_async::sleep(10ms);
      }
    }
    // The handles' terminations notice the end at their next look (every 50 ms).
    co_await tavmir_async::sleep(150ms);
  }

  // Empty until run() has created the manager, which takes a coroutine and so cannot happen in the
  // constructor.
  std::optional<tavmir::ipc::manager::IpcManagerHandle> ipc_;
  tavmir_shared_pool::ConsumerPool pool_;
  tavmir_store::manager::StoreManager store_ = test_manager();
  // Holds both ends of the command queue: actors get the sender, and next_command() reads the
  // receiver. The two references below only name its halves.
  std::pair<actors::command::CommandActorHandle, actors::command::CommandReceiver> commands_pair_ =
      actors::command::command_channel();
  actors::command::CommandActorHandle& commands_ = commands_pair_.first;
  actors::command::CommandReceiver& commands_rx_ = commands_pair_.second;
  // Must be declared before `window_`, which is built from its sender: members are initialised in
  // declaration order. The capacity is the window actor's own, so a test that does not read can
  // fill the queue as a slow window would.
  std::pair<tavmir_async::mpsc::Sender<window::WindowActorRequest>, tavmir_async::mpsc::Receiver<window::WindowActorRequest>>
      window_pair_ = tavmir_async::mpsc::channel<window::WindowActorRequest>(window::kRequestCapacity);
  // A handle with no window actor behind it; its requests stay in the queue until next_frames() or
  // frames() takes them.
  window::WindowActorHandle window_{window_pair_.first,
                                    tavmir_async::broadcast::Sender<window::WindowActorEvent>(window::kEventCapacity),
                                    window::StopPair{}};
  tavmir_async::mpsc::Receiver<window::WindowActorRequest>& window_rx_ = window_pair_.second;
  // The lines taken from the sink so far, as logged() returns them.
  std::vector<std::string> log_;
};

constexpr const char* kPlayback = playback::kLogTarget;
constexpr const char* kPlayer = player::kLogTarget;

// The request is taken by value and so lives in this coroutine's frame until the send is over. The
// actor is a reference: the caller must keep it alive while it awaits.
Task<void> request(const playback::PlaybackActorHandle& actor, playback::PlaybackRequest r) { co_await actor.send(std::move(r)); }

// This process's resident memory, in KiB.
long resident_kib() {
  // The first two numbers of statm are the total and the resident size, both in pages. With pages
  // of 4096 bytes, 250 resident pages give 250 * 4 = 1000 KiB. If the file cannot be read, the
  // result is 0.
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// This process's open descriptors.
std::size_t open_descriptors() {
  // The descriptor that opendir() itself holds is listed too, so the count is one too high,
  // equally in each call; only differences between two calls matter. Entries that start with a dot
  // are "." and "..". The count is 0 if the directory cannot be opened.
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* item = ::readdir(dir)) n += item->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

int script_pid(const std::string& start_line) {
  // Reads the second word of a line such as "start 4711 ..." and gives 0 if there is no number
  // there.
  std::istringstream in(start_line);
  std::string word;
  int pid = 0;
  in >> word >> pid;
  return pid;
}

// ---------------------------------------------------------------- playback

TEST_F(PlayerActorsTest, PlaybackSessionCarriesStoreRequestsReportsAndFrames) {
  // Walks one session from registration to the end of its service, then compares the whole script
  // in order, so a message too many fails the test as surely as a missing one.
  run([this]() -> Task<void> {
    co_await add_project("p", 320, 180);
    co_await add_project("q");
    auto actor = start_playback();
    using R = playback::PlaybackRequest;
    // Nothing is sent without a session.
    {
      // Sent before a project is registered. Had it been kept for later, a "Play" would turn up in
      // the script ahead of the seek.
      auto sent = R{R::Play{}};
      co_await request(actor, std::move(sent));
    }
    actor.register_project("p");
    EXPECT_TRUE(co_await until("StoreSnapshot"));
    auto lines = script();
    // Exactly the start line and the snapshot.
    CO_ASSERT((lines.size()) == (2u));
    // Compares from the project id on, because what stands before it, such as the pid, differs
    // from run to run.
    EXPECT_EQ(lines[0].substr(lines[0].find(" p ")), " p 320x180 1 gpu=true");  // Balanced
    // The same project again starts nothing.
    actor.register_project("p");
    // A batch of another project reaches the service; a history update does not.
    std::vector<GenericPatch> none;
    // Carries no patches and must leave no line in the script. It is applied before `batch`, so if
    // it were passed on, its line would stand first.
    auto recorded = patches_command(none, Scope{Scope::Project{tavmir_store::ProjectScope{"q"}}}, 1, 1);
    RootPatch root;
    // Whether such a project exists does not matter here; what counts is that the batch is passed
    // on to the service of "p" although its scope is "q".
    root.projects_mremove.push_back("gone");
    std::vector<GenericPatch> patches{GenericPatch{PatchKind::Root{root}, Scope::Root{}}};
    auto batch = patches_command(patches, Scope{Scope::Project{tavmir_store::ProjectScope{"q"}}}, 2, 2);
    co_await store_.apply_command(std::move(recorded));
    co_await store_.apply_command(std::move(batch));
    EXPECT_TRUE(co_await until("StorePatch"));

    {
      auto sent = R{R::Seek{99}};
      co_await request(actor, std::move(sent));
    }
    // Waiting for the report matters for the order below: the actor must know that playback is at
    // its end before it is asked to play, or it would have no reason to seek to 0 first.
    auto update = co_await next_command<CommandKind::PlaybackUpdate>();
    CO_ASSERT(update);
    const auto& reported = *update->kind.get_if<CommandKind::PlaybackUpdate>();
    EXPECT_EQ(reported.status, tavmir_store::PlaybackStatus::End);
    EXPECT_EQ(reported.time, 99);
    // The command carries the project of the session, not "q", whose batch came just before.
    EXPECT_EQ(*update->scope->project_id(), "p");
    CO_ASSERT(reported.video_metadata);
    CO_ASSERT((reported.video_metadata->layers.size()) == (1u));
    EXPECT_EQ(reported.video_metadata->layers[0].id, "screen");
    // Negative positions pass through unchanged, while a width too large for an int is held at
    // INT_MAX instead of wrapping.
    EXPECT_EQ(reported.video_metadata->layers[0].x, -3);
    EXPECT_EQ(reported.video_metadata->layers[0].width, INT_MAX);  // saturated
    // After End, play starts from the beginning.
    {
      auto sent = R{R::Play{}};
      co_await request(actor, std::move(sent));
    }
    {
      auto sent = R{R::Pause{}};
      co_await request(actor, std::move(sent));
    }
    {
      auto sent = R{R::SetParameter{"frame", "1"}};
      co_await request(actor, std::move(sent));
    }
    auto frames = co_await next_frames();
    // With no frame after 10 s, the actor's log is the likeliest place to find out why, so it goes
    // into the failure message.
    if (frames.size() != 1u) ADD_FAILURE() << ::testing::PrintToString(logged(kPlayback));
    CO_ASSERT((frames.size()) == (1u));
    EXPECT_EQ(frames[0].channel, "playback");
    EXPECT_EQ(frames[0].width, 4u);
    EXPECT_EQ(frames[0].height, 2u);
    {
      auto sent = R{R::SetParameter{"bad_frame", ""}};
      co_await request(actor, std::move(sent));
    }
    EXPECT_TRUE(co_await until_logged(kPlayback, "WARN Failed to deserialize video packet from playback actor: "));

    lines = script();
    // "Seek 0" has no request of its own: it comes from the Play after the end. The earlier Play,
    // the second registration of "p" and the history update have no entry.
    std::vector<std::string> expected{"StoreSnapshot", "StorePatch 1", "Seek 99", "Seek 0", "Play", "Pause",
                                      "SetParameter frame 1", "SetParameter bad_frame "};
    std::vector<std::string> got(lines.begin() + 1, lines.end());
    // The sizes must agree before the loop indexes both lists.
    if (got.size() != expected.size()) {
      ADD_FAILURE() << ::testing::PrintToString(got);
      co_return;
    }
    // Compared by prefix, since a line may go on after the expected words.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(expected[i], 0), 0u) << got[i];

    // A foreign unregister keeps the session; its own ends the service.
    actor.unregister_project("q");
    EXPECT_TRUE(co_await until_logged(kPlayback,
                                      "WARN Attempted to unregister project q from playback actor, but it is not registered"));
    actor.unregister_project("p");
    const int pid = script_pid(lines[0]);
    for (auto end = std::chrono::steady_clock::now() + 10s; !service_test::ended(pid) && std::chrono::steady_clock::now() < end;) {
      co_await tavmir_async::sleep(10ms);
    }
    EXPECT_TRUE(service_test::ended(pid));
    // Still one start in all: the second registration began nothing, and the end that
    // unregistering caused was not taken for a crash and restarted.
    EXPECT_EQ(with_prefix(script(), "start").size(), 1u);
  });
}

// A failed switch must leave the running session as it was, whether the project is missing or its
// size is below or above what is supported.
TEST_F(PlayerActorsTest, PlaybackStartsNothingForAMissingProjectOrABadRenderTarget) {
  run([this]() -> Task<void> {
    co_await add_project("p");
    co_await add_project("negative", -5, 180);
    co_await add_project("huge", 320, 20000);
    auto actor = start_playback();
    actor.register_project("p");
    EXPECT_TRUE(co_await until("StoreSnapshot"));
    // A switch whose start fails keeps the old session.
    for (const char* id : {"nope", "negative", "huge"}) actor.register_project(id);
    {
      auto sent = playback::PlaybackRequest{playback::PlaybackRequest::Pause{}};
      co_await request(actor, std::move(sent));
    }
    // Pause is sent after the three registrations. Its line in the script shows that the old
    // service still gets requests, and that the failed switches are over, so the log can be read
    // at once.
    EXPECT_TRUE(co_await until("Pause"));
    auto errors = with_prefix(logged(kPlayback), "ERROR");
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "ERROR Failed to handle playback actor request: Project nope not found",
                          "ERROR Failed to handle playback actor request: Project render target size -5x180 is not supported",
                          "ERROR Failed to handle playback actor request: Project render target size 320x20000 is not supported"}));
    EXPECT_EQ(with_prefix(script(), "start").size(), 1u);
  });
}

// Covers the three ways a service gives way here: a kill brings a new one at the last known time,
// an exit with code 0 brings none, and an explicit restart brings one with the current settings.
TEST_F(PlayerActorsTest, KilledPlaybackServiceIsReplacedOncePausedAtItsLastTime) {
  run([this]() -> Task<void> {
    co_await add_project("p");
    playback::RestartPolicy quick;
    quick.first_delay = 20ms;
    auto actor = start_playback(quick);
    actor.register_project("p");
    {
      auto sent = playback::PlaybackRequest{playback::PlaybackRequest::Seek{4.5}};
      co_await request(actor, std::move(sent));
    }
    // The report must arrive before the kill, because the time it carries is what the actor gives
    // the next service.
    EXPECT_TRUE(co_await next_command<CommandKind::PlaybackUpdate>());
    const int first = script_pid(script()[0]);
    ::kill(first, SIGKILL);
    EXPECT_TRUE(co_await until("start", 2));
    EXPECT_TRUE(co_await until("Seek", 2));
    auto lines = script();
    // The second "Seek" is the last thing the new service is told: start, snapshot, seek and no
    // "Play", so it stays paused at 4.5.
    std::vector<std::string> tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail[0].rfind("start", 0), 0u);
    EXPECT_EQ(tail[1].rfind("StoreSnapshot", 0), 0u);
    EXPECT_EQ(tail[2], "Seek 4.5");
    EXPECT_TRUE(co_await until_logged(kPlayback, "INFO Detected that playback service has crashed, restarting..."));

    // An exit with code 0 is no crash.
    {
      auto sent = playback::PlaybackRequest{playback::PlaybackRequest::SetParameter{"exit", "0"}};
      co_await request(actor, std::move(sent));
    }
    // `lines` was read before the exit, so its third line from the end is still the start of the
    // second service.
    const int second = script_pid(lines[lines.size() - 3]);
    for (auto end = std::chrono::steady_clock::now() + 10s; !service_test::ended(second) && std::chrono::steady_clock::now() < end;) {
      co_await tavmir_async::sleep(10ms);
    }
    co_await tavmir_async::sleep(200ms);  // ten times the restart delay
    EXPECT_EQ(with_prefix(script(), "start").size(), 2u);

    // A new quality reaches the service that a restart starts.
    tavmir_store::GenericCommand quality;
    quality.kind = CommandKind::SettingsPlaybackQualityUpdate{tavmir_store::PlaybackQuality::Fastest};
    co_await store_.apply_command(std::move(quality));
    co_await actor.restart();
    EXPECT_TRUE(co_await until("start", 3));
    // Starts are counted over the whole script, so index 2 is the service that restart() began.
    auto third = with_prefix(script(), "start")[2];
    EXPECT_EQ(third.substr(third.find(" p ")), " p 320x180 3 gpu=true");  // Fastest
  });
}

// The preview renders at the size an export takes: a new render target size of the project
// (not another project's, not a new template of the same size) starts a service of that
// size where the old one was; a size no service takes keeps the old one.
TEST_F(PlayerActorsTest, PlaybackFollowsTheRenderTargetSizeOfItsProject) {
  run([this]() -> Task<void> {
    co_await add_project("p", 320, 180);
    co_await add_project("q");
    auto actor = start_playback();
    actor.register_project("p");
    {
      auto sent = playback::PlaybackRequest{playback::PlaybackRequest::Seek{4.5}};
      co_await request(actor, std::move(sent));
    }
    // Without this report the actor would not yet know the time 4.5 that the next service has to
    // be given.
    CO_ASSERT(co_await next_command<CommandKind::PlaybackUpdate>());
    // A coroutine lambda with a capture: the capture stays in the lambda object, so each call must
    // be awaited while `target` is alive, as it is below.
    const auto target = [this](std::string project, int width, int height,
                               std::optional<std::string> name) -> Task<void> {
      tavmir_store::RenderTarget t;
      t.template_ = std::move(name);
      t.width = width;
      t.height = height;
      tavmir_store::GenericCommand command;
      command.kind = CommandKind::ProjectRenderTargetUpdate{t};
      command.scope = Scope{Scope::Project{tavmir_store::ProjectScope{std::move(project)}}};
      co_await store_.apply_command(std::move(command));
    };
    co_await target("p", 180, 320, "portrait");
    CO_ASSERT(co_await until("start", 2));
    CO_ASSERT(co_await until("Seek 4.5", 2));
    const auto lines = script();
    // Skips the first line, the start of the old service, and searches on, because a store patch
    // sent to the old service may stand between the two starts.
    const auto second = std::find_if(lines.begin() + 1, lines.end(), [](const std::string& l) { return l.rfind("start", 0) == 0; });
    // Exactly start, snapshot and seek, which also makes the two indexed reads below valid.
    CO_ASSERT(lines.end() - second == 3);
    EXPECT_EQ(second->substr(second->find(" p ")), " p 180x320 1 gpu=true");
    EXPECT_EQ(second[1].rfind("StoreSnapshot", 0), 0u);
    EXPECT_EQ(second[2], "Seek 4.5");
    const int first = script_pid(lines[0]);
    for (auto end = std::chrono::steady_clock::now() + 10s; !service_test::ended(first) && std::chrono::steady_clock::now() < end;) {
      co_await tavmir_async::sleep(10ms);
    }
    // The old service ends on its own account once the new one has taken over; nothing here
    // unregisters the project.
    EXPECT_TRUE(service_test::ended(first));

    // Of these, only the last starts a service.
    co_await target("p", 180, 320, "another name");
    co_await target("q", 640, 360, std::nullopt);
    co_await target("p", -5, 320, std::nullopt);
    // Waiting for the error shows that the unsupported size has been dealt with before the next
    // one is applied.
    EXPECT_TRUE(co_await until_logged(
        kPlayback, "ERROR Failed to handle store update in playback actor: Project render target size -5x320 is not supported"));
    co_await target("p", 640, 360, std::nullopt);
    CO_ASSERT(co_await until("start", 3));
    const auto starts = with_prefix(script(), "start");
    // One start each for 320x180, 180x320 and 640x360. A start caused by the new name or by "q"
    // would have made it more.
    EXPECT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts.back().substr(starts.back().find(" p ")), " p 640x360 1 gpu=true");
    EXPECT_TRUE(co_await until("Seek 4.5", 3));
    // Only the size -5x320 may have logged an error.
    EXPECT_EQ(with_prefix(logged(kPlayback), "ERROR").size(), 1u);
  });
}

// The wait doubles with each crash in a row, and the fourth crash ends the restarts until someone
// asks for one.
TEST_F(PlayerActorsTest, PlaybackRestartsAfterCrashesAreSpacedAndStop) {
  run([this]() -> Task<void> {
    co_await add_project("p");
    co_await add_project("fail_at_start");
    playback::RestartPolicy quick;
    quick.first_delay = 40ms;
    quick.max_crashes = 4;
    auto actor = start_playback(quick);
    actor.register_project("fail_at_start");
    EXPECT_TRUE(co_await until_logged(kPlayback, "ERROR Playback service keeps crashing, not restarting: "));
    auto starts = with_prefix(script(), "start");
    CO_ASSERT((starts.size()) == (4u));  // the first, and three restarts after 40, 80 and 160 ms
    // The number after "t=" in a start line, read as milliseconds.
    auto at = [](const std::string& line) { return std::stoll(line.substr(line.find("t=") + 2)); };
    for (std::size_t i = 1; i < starts.size(); ++i) {
      // Shifting 40 by 0, 1 and 2 gives least gaps of 40, 80 and 160 ms. Only the lower bound is
      // checked, so a slow machine does not fail the test.
      EXPECT_GE(at(starts[i]) - at(starts[i - 1]), 40 << (i - 1)) << starts[i];
    }
    // Longer than the 320 ms that a further doubling would give, so a fifth start would show by
    // now.
    co_await tavmir_async::sleep(400ms);
    EXPECT_EQ(with_prefix(script(), "start").size(), 4u);
    // Asked for, it tries again.
    co_await actor.restart();
    EXPECT_TRUE(co_await until("start", 5));

    // The late crash report of a service that was replaced is ignored.
    actor.register_project("p");
    EXPECT_TRUE(co_await until("StoreSnapshot", 6));
    // Gives a restart still due for the failing service time to show, so that `before` is a
    // settled count.
    co_await tavmir_async::sleep(300ms);
    const auto before = with_prefix(script(), "start").size();
    playback::PlaybackRequest stale{playback::PlaybackRequest::RestartService{1, true}};
    co_await actor.send(std::move(stale));
    {
      auto sent = playback::PlaybackRequest{playback::PlaybackRequest::Pause{}};
      co_await request(actor, std::move(sent));
    }
    // Sent after the stale report, so once it is in the script, the report has been handled.
    EXPECT_TRUE(co_await until("Pause"));
    // Five times the first delay of 40 ms: a restart set off by the report would have happened.
    co_await tavmir_async::sleep(200ms);
    EXPECT_EQ(with_prefix(script(), "start").size(), before);
  });
}

// A service whose every buffer shrinks once the main process holds it: the frame is lost
// where the main process reads it (the window host's copy of the frame, here on a context
// without a display, as every window's), and nothing else; memory stays flat.
TEST_F(PlayerActorsTest, AServiceThatShrinksEveryBufferItAnnouncesCannotBringTheMainProcessDown) {
  run([this]() -> Task<void> {
    co_await add_project("p", 640, 360);
    auto actor = start_playback();
    actor.register_project("p");
    EXPECT_TRUE(co_await until("StoreSnapshot"));
    tavmir_window::gpu::GpuContext gpu(16384);
    const std::string shown[] = {"playback"};
    tavmir_window::gpu::set_surface_channels(gpu, 0, shown);
    // Eight at a time, what the window actor's queue holds: the service shrinks the eight
    // that the test holds, then sends eight more.
    constexpr int kRounds = 125;
    std::vector<window::ChannelFrame> held;
    std::size_t lost = 0;
    long resident_at_100 = 0;
    std::size_t descriptors_at_100 = 0;
    // Round 0 only fills `held`. Each of the 125 rounds after it pushes the eight frames of the
    // round before, so 1000 are pushed, and the last eight are never read.
    for (int round = 0; round <= kRounds; ++round) {
      {
        auto sent = playback::PlaybackRequest{playback::PlaybackRequest::SetParameter{"shrinking_frames", "8"}};
        co_await request(actor, std::move(sent));
      }
      auto next = co_await frames(8);
      CO_ASSERT((next.size()) == (8u));
      // Those buffers have shrunk by now: the service shrank them before it sent these.
      for (auto& frame : held) {
        // Copying from a shrunk buffer must end in an exception that can be caught here, not in a
        // signal that ends the process.
        try {
          tavmir_window::gpu::push_texture(gpu, "playback", frame.sample);
        } catch (const std::exception&) {
          ++lost;
        }
      }
      // Lets go of the previous eight frames, so the test itself never keeps more than two rounds
      // of them.
      held = std::move(next);
      // 100 / 8 is 12, and counting from round 0 that makes 104 frames. Measuring only then keeps
      // the memory taken while warming up out of the comparison.
      if (round == 100 / 8) {
        resident_at_100 = resident_kib();
        descriptors_at_100 = open_descriptors();
      }
    }
    // 125 * 8 = 1000: each frame that was pushed was lost, none copied by luck.
    EXPECT_EQ(lost, std::size_t{kRounds} * 8);
    EXPECT_EQ(gpu.channel_texture("playback"), nullptr);  // no whole frame to show
    // The allowance is 48 MiB over the 113 rounds, or 904 frames, since the first measure: a leak
    // of more than about 54 KiB a frame would exceed it.
    EXPECT_LE(resident_kib(), resident_at_100 + 48 * 1024) << "at 100 frames: " << resident_at_100 << " KiB";
    // Eight more at most, over the same 904 frames, so losing a descriptor for each frame would
    // fail at once.
    EXPECT_LE(open_descriptors(), descriptors_at_100 + 8);
    held.clear();
  });
}

// A service that sends four hundred buffers at once: the main process keeps a bounded
// number of them open; the rest are closed rather than cached.
TEST_F(PlayerActorsTest, TheBuffersOfAServiceTakeABoundedNumberOfDescriptors) {
  run([this]() -> Task<void> {
    co_await add_project("p");
    auto actor = start_playback();
    actor.register_project("p");
    EXPECT_TRUE(co_await until("StoreSnapshot"));
    // Taken once the session is up, so that the descriptors of the service's connection are
    // already in the count.
    const std::size_t before = open_descriptors();
    {
      auto sent = playback::PlaybackRequest{playback::PlaybackRequest::SetParameter{"burst", "400"}};
      co_await request(actor, std::move(sent));
    }
    // The update comes after the frames: by then the actor has opened every one of them
    // (those that found the window actor's queue full were let go at once).
    CO_ASSERT(co_await next_command<CommandKind::PlaybackUpdate>());
    // At most 72 above the count before, while 400 buffers were sent: keeping each of them open
    // would fail.
    EXPECT_LE(open_descriptors(), before + 64 + 8) << "before: " << before;
    const auto lines = logged(kPlayback);
    // Letting a buffer go because of the bound is no error, so it must not be logged as a packet
    // that could not be read.
    EXPECT_TRUE(with_prefix(lines, "WARN Failed to deserialize video packet").empty())
        << ::testing::PrintToString(lines);
  });
}

// ---------------------------------------------------------------- player

Task<void> mark_ready(const tavmir_store::manager::StoreManager& store, tavmir_store::Media m) {
  // Writes `m` over the media with its id in project "p", the only project it serves. The status
  // is not set here: the caller passes a media that is already ready.
  ProjectPatch project;
  project.medias_minsert.emplace(m.id, m);
  std::vector<GenericPatch> patches{
      GenericPatch{PatchKind::Project{project}, Scope{Scope::Project{tavmir_store::ProjectScope{"p"}}}}};
  auto command = patches_command(patches, std::nullopt);
  co_await store.apply_command(std::move(command));
}

// Each entry of the session is delivered once its media is ready, and playing waits for the last
// of them.
TEST_F(PlayerActorsTest, PlayerDeliversMediasAsTheyBecomeReadyThenAutoplaysOnce) {
  run([this]() -> Task<void> {
    std::vector<tavmir_store::Media> medias{media("a", true, "/m/a.mp4", 2), media("b", false)};
    co_await add_project("p", 320, 180, std::move(medias));
    auto actor = start_player();
    // The third value comes back in the media's update line: none becomes 0, and 1.5 stays 1.5.
    tavmir_store::PlayerMedia a{"a", tavmir_store::MediaKind::Video, std::nullopt};
    tavmir_store::PlayerMedia b{"b", tavmir_store::MediaKind::Audio, 1.5};
    // "a" is listed twice on purpose: updates go out per entry, not per media.
    actor.register_session("p", "s1", {a, b, a}, true);
    EXPECT_TRUE(co_await until("MediaUpdate", 2));
    // Long enough for the actor to look at the store again more than once, so a repeated delivery
    // or an early "Play" would show.
    co_await tavmir_async::sleep(250ms);
    EXPECT_EQ(with_prefix(script(), "MediaUpdate").size(), 2u);  // "a" twice, "b" not ready
    EXPECT_TRUE(with_prefix(script(), "Play").empty());
    co_await mark_ready(store_, media("b", true, "/m/b.wav", 3));
    EXPECT_TRUE(co_await until("Play"));
    auto frames = co_await next_frames();
    CO_ASSERT((frames.size()) == (1u));
    // The player's frames travel on a channel named after the media, where playback uses a fixed
    // name.
    EXPECT_EQ(frames[0].channel, "a");
    // Time for a second "Play" to appear, if autoplay were to fire again.
    co_await tavmir_async::sleep(250ms);
    auto lines = script();
    // One start, three updates and one "Play".
    EXPECT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].substr(lines[0].find(" gpu")), " gpu=false a b a");
    EXPECT_EQ(lines[1], "MediaUpdate a /m/a.mp4 0 2");
    EXPECT_EQ(lines[2], "MediaUpdate a /m/a.mp4 0 2");
    EXPECT_EQ(lines[3], "MediaUpdate b /m/b.wav 1.5 3");
    EXPECT_EQ(lines[4], "Play");
    auto update = co_await next_command<CommandKind::PlayerUpdate>();
    CO_ASSERT(update);
    EXPECT_EQ(update->kind.get_if<CommandKind::PlayerUpdate>()->status, tavmir_store::PlayerStatus::Playing);
    EXPECT_EQ(*update->scope->project_id(), "p");
    co_await actor.shutdown();
  });
}

// A session is known by its id: the same id again is ignored, another id replaces it, and a call
// with an old id only logs a warning.
TEST_F(PlayerActorsTest, PlayerSessionsAreReplacedAndAddressedById) {
  run([this]() -> Task<void> {
    std::vector<tavmir_store::Media> medias{media("a", true, "/m/a.mp4", 2)};
    co_await add_project("p", 320, 180, std::move(medias));
    auto actor = start_player();
    tavmir_store::PlayerMedia ghost{"ghost", tavmir_store::MediaKind::Video, std::nullopt};
    tavmir_store::PlayerMedia a{"a", tavmir_store::MediaKind::Video, std::nullopt};
    // "ghost" is not in the project, so this session never gets a media and never plays.
    actor.register_session("p", "s1", {ghost}, true);
    EXPECT_TRUE(co_await until("start"));
    co_await tavmir_async::sleep(450ms);  // four checks or so
    auto missing = with_prefix(logged(kPlayer), "WARN Media ghost not found in project p");
    // One warning for several checks: a missing media is reported once, not at each look.
    EXPECT_EQ(missing.size(), 1u);
    // The same id again changes nothing; another one replaces the session, new service first.
    actor.register_session("p", "s1", {a}, true);
    actor.register_session("p", "s2", {a}, false);
    EXPECT_TRUE(co_await until("MediaUpdate"));
    // One start for each of "s1" and "s2"; registering "s1" again, even with another media, began
    // none.
    EXPECT_EQ(with_prefix(script(), "start").size(), 2u);
    const int old_pid = script_pid(with_prefix(script(), "start")[0]);
    for (auto end = std::chrono::steady_clock::now() + 10s; !service_test::ended(old_pid) && std::chrono::steady_clock::now() < end;) {
      co_await tavmir_async::sleep(10ms);
    }
    EXPECT_TRUE(service_test::ended(old_pid));

    co_await actor.play("s1");
    co_await actor.seek("s2", 99);
    // The report of the end has to arrive before play("s2"), which only then seeks to 0 first.
    EXPECT_TRUE(co_await next_command<CommandKind::PlayerUpdate>());
    co_await actor.play("s2");
    co_await actor.pause("s2");
    EXPECT_TRUE(co_await until("Pause"));
    // The empty prefix takes the whole script.
    auto lines = with_prefix(script(), "");
    std::vector<std::string> got(lines.end() - 4, lines.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Seek 99", "Seek 0", "Play", "Pause"}));
    EXPECT_FALSE(with_prefix(logged(kPlayer), "WARN Attempted to play session s1 from player actor, but session is different").empty());
    actor.unregister_session("s1");
    // Names a session that has been replaced, so it only warns.
    EXPECT_TRUE(co_await until_logged(kPlayer, "WARN Attempted to unregister session s1 from player actor, but it is not registered"));
    co_await actor.shutdown();
  });
}

}  // namespace player_actors_test
