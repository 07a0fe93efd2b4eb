// The first-run wizard, the product tour and the shared-pool clean-up over real stores and
// a real consumer pool.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "app/app_support.hpp"
#include "process/main/runtime/actors/shared_pool/actor.hpp"
#include "process/main/runtime/actors/tour/actor.hpp"
#include "process/main/runtime/actors/wizard/actor.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/shm.hpp"

namespace app_actors_test {

namespace actors = tavmir::process::main::runtime::actors;
namespace wizard = actors::wizard;
namespace tour = actors::tour;
using app_support::command_of;
using app_support::Lines;
using app_support::next_command;
using app_support::run;
using tavmir_store::GenericCommand;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- wizard

// Time that moves only when the wait sleeps: the 5 s pass in a few milliseconds.
class SteppedClock final : public tavmir::util::wait::WaitClock {
 public:
  tavmir_async::Instant now() const override { return tavmir_async::Instant(std::chrono::milliseconds(elapsed_->load())); }
  tavmir_async::Task<void> sleep(tavmir_async::Duration duration) const override {
    *elapsed_ += std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    co_await tavmir_async::sleep(1ms);
  }
  long long elapsed_ms() const { return elapsed_->load(); }

 private:
  std::shared_ptr<std::atomic<long long>> elapsed_ = std::make_shared<std::atomic<long long>>(0);
};

struct WizardFixture {
  tavmir_store::manager::StoreManager store;
  actors::command::CommandActorHandle commands;
  actors::command::CommandReceiver sent;
  SteppedClock clock;
  Lines lines{wizard::kLogTarget};

  WizardFixture() : WizardFixture(actors::command::command_channel(8)) {}
  explicit WizardFixture(std::pair<actors::command::CommandActorHandle, actors::command::CommandReceiver> c)
      : commands(std::move(c.first)), sent(std::move(c.second)) {}

  void activity(tavmir_store::Activity a) {
    a.loaded = true;
    GenericCommand c;
    c.kind = tavmir_store::CommandKind::AppActivityUpdate{std::move(a)};
    run(store.apply_command(std::move(c)));
  }
  void permissions(tavmir_store::Permissions p) {
    p.loaded = true;
    GenericCommand c;
    c.kind = tavmir_store::CommandKind::AppPermissionsUpdate{std::move(p)};
    run(store.apply_command(std::move(c)));
  }
  void start() {
    run([](WizardFixture* f) -> tavmir_async::Task<void> {
      wizard::spawn(f->store, f->commands, wizard::kLoadTimeout, f->clock);
      co_return;
    }(this));
  }
};

TEST(WizardActor, OpensTheWizardWhileAStepIsOpen) {
  struct Case {
    const char* name;
    std::function<void(tavmir_store::Activity&, tavmir_store::Permissions&)> set;
    bool opens;
  };
  auto all_done = [](tavmir_store::Activity& a, tavmir_store::Permissions& p) {
    a.has_clicked_get_started = true;
    p.has_screen_capture_permission = true;
    a.has_skipped_camera_permissions = true;
    p.has_microphone_permission = true;
    a.has_skipped_accessibility_permissions = true;
  };
  const std::vector<Case> cases = {
      {"all done", all_done, false},
      {"get started missing",
       [&](auto& a, auto& p) {
         all_done(a, p);
         a.has_clicked_get_started = false;
       },
       true},
      {"screen neither granted nor skipped",
       [&](auto& a, auto& p) {
         all_done(a, p);
         p.has_screen_capture_permission = false;
       },
       true},
      {"screen skipped",
       [&](auto& a, auto& p) {
         all_done(a, p);
         p.has_screen_capture_permission = false;
         a.has_skipped_screen_recording_permissions = true;
       },
       false},
      {"camera neither",
       [&](auto& a, auto& p) {
         all_done(a, p);
         a.has_skipped_camera_permissions = false;
       },
       true},
      {"microphone neither",
       [&](auto& a, auto& p) {
         all_done(a, p);
         p.has_microphone_permission = false;
       },
       true},
      {"accessibility granted",
       [&](auto& a, auto& p) {
         all_done(a, p);
         a.has_skipped_accessibility_permissions = false;
         p.has_accessibility_permission = true;
       },
       false},
      {"accessibility neither",
       [&](auto& a, auto& p) {
         all_done(a, p);
         a.has_skipped_accessibility_permissions = false;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WizardFixture f;
    tavmir_store::Activity a{};
    tavmir_store::Permissions p{};
    c.set(a, p);
    f.activity(a);
    f.start();
    // The permissions come late: the actor waits for them.
    std::this_thread::sleep_for(5ms);
    f.permissions(p);
    auto got = next_command(f.sent, c.opens ? 5000ms : 300ms);
    if (c.opens) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, command_of(R"({"kind":"app.wizard_dialog.open","dialog":{}})"));
      EXPECT_EQ(f.lines.all(), std::vector<std::string>{"Detected missing wizard step, opening wizard dialog"});
    } else {
      EXPECT_FALSE(got);
      EXPECT_EQ(f.lines.all(), std::vector<std::string>{});
    }
  }
}

TEST(WizardActor, NothingLoadedInFiveSecondsEndsWithTheTimeOut) {
  WizardFixture f;
  f.start();
  ASSERT_TRUE(f.lines.wait_for("Failed to initialize wizard actor: "));
  EXPECT_EQ(f.lines.all(),
            std::vector<std::string>{"Failed to initialize wizard actor: Unable to wait for condition, timed out"});
  EXPECT_EQ(f.clock.elapsed_ms(), 5000);
  EXPECT_FALSE(next_command(f.sent, 100ms));
}

// ---------------------------------------------------------------- tour

// A rule of the test's own: it offers its advice while `offer` is set and asks to close it
// while `close` is set; it counts its evaluations.
class TestGlobalRule final : public tour::GlobalAdviceRule {
 public:
  explicit TestGlobalRule(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::optional<tavmir_store::Advice> evaluate(const tour::TourVariables&) const override {
    ++evaluated;
    if (!offer) return std::nullopt;
    return tavmir_store::Advice{id_, "message of " + id_, std::nullopt};
  }
  bool should_close(const tour::TourVariables&) const override { return close; }
  mutable std::atomic<int> evaluated{0};
  std::atomic<bool> offer{true};
  std::atomic<bool> close{false};

 private:
  std::string id_;
};

class TestProjectRule final : public tour::ProjectAdviceRule {
 public:
  explicit TestProjectRule(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::optional<tavmir_store::Advice> evaluate(const std::string&, const tour::ProjectTourVariables&,
                                               const tour::TourVariables&) const override {
    return tavmir_store::Advice{id_, std::nullopt, "element"};
  }
  bool should_close(const std::string&, const tour::ProjectTourVariables&, const tour::TourVariables&) const override {
    return false;
  }

 private:
  std::string id_;
};

struct TourFixture {
  tavmir_store::manager::StoreManager store;
  std::optional<actors::command::CommandActorHandle> commands;
  std::optional<actors::command::CommandReceiver> sent;
  Lines lines{tour::kLogTarget};

  TourFixture() {
    auto [c, s] = actors::command::command_channel(64);
    commands.emplace(std::move(c));
    sent.emplace(std::move(s));
  }
  void start(tour::GlobalRules global, tour::ProjectRules project, std::chrono::milliseconds period = 20ms) {
    tour::TourActor actor{store, *commands, std::move(global), std::move(project), period};
    run([](tour::TourActor a) -> tavmir_async::Task<void> {
      tour::spawn(std::move(a));
      co_return;
    }(std::move(actor)));
  }
  void apply(GenericCommand c) { run(store.apply_command(std::move(c))); }
  void create_project(const std::string& id) {
    tavmir_store::Project project;
    project.id = id;
    GenericCommand c;
    c.kind = tavmir_store::CommandKind::ProjectCreate{std::move(project)};
    apply(std::move(c));
  }
};

TEST(TourActor, TheProductListsCreateNothingAndAnAdviceWithoutRuleWarnsEveryTick) {
  TourFixture f;
  f.start(tour::global_rules(), tour::project_rules());
  EXPECT_FALSE(next_command(*f.sent, 100ms));
  EXPECT_EQ(f.lines.all(), std::vector<std::string>{});
  f.apply(command_of(R"({"kind":"advice.create","advice":{"id":"stray","message":null,"element_tour_id":null}})"));
  EXPECT_TRUE(f.lines.wait_for("Could not find advice global rule for stray", 3));
  f.create_project("one");
  f.apply(command_of(R"({"kind":"advice.create","advice":{"id":"hint","message":null,"element_tour_id":null},)"
                     R"("scope":{"kind":"Project","project_id":"one"}})"));
  EXPECT_TRUE(f.lines.wait_for("Could not find advice project rule for hint", 2));
  EXPECT_FALSE(next_command(*f.sent, 50ms));
}

TEST(TourActor, RulesCreateOneAdviceAtATimeAndNeverTwice) {
  TourFixture f;
  auto a = std::make_shared<TestGlobalRule>("a");
  auto b = std::make_shared<TestGlobalRule>("b");
  auto p = std::make_shared<TestProjectRule>("p");
  f.create_project("one");
  f.create_project("two");
  f.start({a, b}, {p});
  // First tick: "a" (one global per tick) and one advice per project; the store does not
  // show them (nobody applies the commands), so the next tick takes "b", and then nothing:
  // the created set stops a repeat.
  std::vector<GenericCommand> seen;
  while (auto got = next_command(*f.sent, 300ms)) seen.push_back(*got);
  const auto advice = [](const std::string& id, const std::string& message) {
    return R"({"kind":"advice.create","advice":{"id":")" + id + R"(","message":)" + message + "," +
           R"("element_tour_id":)" + (message == "null" ? std::string(R"("element")") : "null") + "}";
  };
  const auto project_scope = [](const std::string& id) { return R"(,"scope":{"kind":"Project","project_id":")" + id + R"("}})"; };
  std::vector<GenericCommand> expected = {
      command_of(advice("a", R"("message of a")") + "}"),
      command_of(advice("p", "null") + project_scope("one")),
      command_of(advice("p", "null") + project_scope("two")),
      command_of(advice("b", R"("message of b")") + "}"),
  };
  EXPECT_EQ(seen, expected);

  // While a global advice exists no global rule is asked; `should_close` closes it.
  f.apply(expected[0]);
  const int asked = a->evaluated + b->evaluated;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a->evaluated + b->evaluated, asked);
  a->close = true;
  auto closed = next_command(*f.sent);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, command_of(R"({"kind":"advice.close","id":"a"})"));

  // The command queue closed: the actor ends with its line.
  f.sent.reset();
  EXPECT_TRUE(f.lines.wait_for("Failed to initialize tour actor: channel closed"));
}

// ---------------------------------------------------------------- shared pool

class SharedPoolCleanUp : public tavmir_test_support::PoolTest {};

// Whether this process holds a descriptor of an object whose name holds `name`.
bool held(const std::string& name) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).string().find(name) != std::string::npos) return true;
  }
  return false;
}

// The pool's clock is the test's own, so a second of idleness is a second of that clock at
// any load; the actor runs as the runtime runs it, on its real period.
TEST_F(SharedPoolCleanUp, AnIdleBufferIsLetGoAtTheFirstCollectionOverASecondAfterItsLastView) {
  // The child's pool hands out a buffer and keeps writing another.
  tavmir_test_support::Child producer({TAVMIR_POOL_HELPER, "produce", "capture-dev", "64"});
  ASSERT_TRUE(producer.wait_for_out("writing\n")) << producer.out() << producer.err();
  const auto at = producer.out().find("ref ");
  ASSERT_NE(at, std::string::npos);
  const auto ref = tavmir_serde::json_reader::from_str<tavmir_shared_pool::SharedBufferRef>(
      producer.out().substr(at + 4, producer.out().find('\n', at) - at - 4));
  track(ref.scope);
  const std::string name = ref.scope + "_";

  auto now_ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  tavmir_shared_pool::ConsumerPool pool([now_ms] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms->load()));
  });
  // Collections begun and ended, and when each began (on the steady clock).
  struct Counts {
    std::mutex mutex;
    std::condition_variable changed;
    int begun = 0, ended = 0;
    std::vector<std::chrono::steady_clock::time_point> begun_at;
  };
  auto counts = std::make_shared<Counts>();
  auto collect = [pool, counts] {
    {
      std::lock_guard lock(counts->mutex);
      ++counts->begun;
      counts->begun_at.push_back(std::chrono::steady_clock::now());
    }
    pool.collect_garbage();
    std::lock_guard lock(counts->mutex);
    ++counts->ended;
    counts->changed.notify_all();
  };
  // Waits for a collection that begins after this call; true once it has ended.
  auto next_collection = [&] {
    std::unique_lock lock(counts->mutex);
    const int begun = counts->begun;
    return counts->changed.wait_for(lock, 60s, [&] { return counts->ended > begun; });
  };
  auto actor = tavmir_async::spawn_on(app_support::rt().executor(),
                                      actors::shared_pool::run(collect, actors::shared_pool::kCollectPeriod));
  std::optional<tavmir_shared_pool::SharedBufferView> view = pool.open(ref);
  ASSERT_TRUE(view);
  // Held through a collection: never released.
  ASSERT_TRUE(next_collection());
  EXPECT_TRUE(held(name));
  view.reset();
  // Idle for exactly a second of the pool's clock: kept.
  *now_ms += 1000;
  ASSERT_TRUE(next_collection());
  EXPECT_TRUE(held(name)) << "let go after only a second";
  // Past it: the next collection lets it go.
  *now_ms += 1;
  ASSERT_TRUE(next_collection());
  EXPECT_FALSE(held(name));
  actor.abort();
  {
    // The actor's pause lies between collections, never less (a sleep does not end early).
    std::lock_guard lock(counts->mutex);
    for (std::size_t i = 1; i < counts->begun_at.size(); ++i) {
      EXPECT_GE(counts->begun_at[i] - counts->begun_at[i - 1], actors::shared_pool::kCollectPeriod) << i;
    }
  }
  producer.kill(SIGKILL);
  producer.wait();
  pool.collect_garbage();  // the dead child's objects go
}

TEST(SharedPoolActor, AFailingCollectionIsLoggedOncePerPeriod) {
  Lines lines(actors::shared_pool::kLogTarget);
  auto collections = std::make_shared<std::atomic<int>>(0);
  auto failing = [collections] {
    ++*collections;
    throw tavmir::Error("pool lock is gone");
  };
  auto actor = tavmir_async::spawn_on(app_support::rt().executor(), actors::shared_pool::run(failing, 50ms));
  ASSERT_TRUE(lines.wait_for("Failed to run shared pool garbage collection: pool lock is gone", 3));
  actor.abort();
  // One line per failed collection (the last may have been cut short by the abort).
  const auto logged = lines.count_starting("Failed to run shared pool");
  EXPECT_LE(logged, static_cast<std::size_t>(collections->load()));
  EXPECT_GE(logged + 1, static_cast<std::size_t>(collections->load()));
}

}  // namespace app_actors_test
