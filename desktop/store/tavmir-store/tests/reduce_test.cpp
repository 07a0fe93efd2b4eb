// The dispatcher's walk over the state tree with reducers that record what they see, and
// the clock and id generator that reach a reducer from the store manager.

#include <gtest/gtest.h>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <chrono>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "store/reduce.hpp"
#include "store_support.hpp"

namespace store_test {
namespace reduce_test {

using store::ReduceContext;
using store::SliceReducers;

// What the recording reducers do: each appends its name and path to `visits`; the one
// named in `skip` keeps the command from the entities below it, the one named in `fail`
// throws after that, and those named in `push` push an empty patch of their entity.
struct Script {
  std::string skip;
  std::string fail;
  std::set<std::string> push;
  std::vector<std::string> visits;
};
Script script;

template <class Path>
std::string ids(const Path& path) {
  std::string out;
  boost::mp11::mp_for_each<boost::describe::describe_members<Path, boost::describe::mod_public>>([&](auto member) {
    out += out.empty() ? "(" : ",";
    out += path.*member.pointer;
  });
  return out.empty() ? out : out + ")";
}

template <class State>
void record(const char* name, ReduceContext<State>& ctx) {
  script.visits.push_back(name + ids(ctx.path()));
  if (script.push.count(name)) {
    auto patch = ctx.builder();
    ctx.push(patch);
  }
  if (script.skip == name) ctx.skip_children();
  if (script.fail == name) throw std::runtime_error(std::string(name) + " failed");
}

#define RECORD(NAME, STATE) [](ReduceContext<STATE>& ctx) { record(NAME, ctx); }

const SliceReducers recording{
    .root = RECORD("root", Root),
    .app = RECORD("app", App),
    .activity = RECORD("activity", Activity),
    .source = RECORD("source", Source),
    .notification = RECORD("notification", Notification),
    .recorder = RECORD("recorder", Recorder),
    .capture = RECORD("capture", Capture),
    .teleprompter = RECORD("teleprompter", Teleprompter),
    .player = RECORD("player", Player),
    .settings = RECORD("settings", Settings),
    .windows = RECORD("windows", Windows),
    .feedback_reporting = RECORD("feedback_reporting", FeedbackReporting),
    .project = RECORD("project", Project),
    .playback = RECORD("playback", Playback),
    .scene = RECORD("scene", Scene),
    .take = RECORD("take", Take),
    .media = RECORD("media", Media),
    .project_source = RECORD("project_source", ProjectSource),
    .project_loading_session = RECORD("project_loading_session", ProjectLoadingSession),
};

// Runs the recording reducers over fixture::root(), the one named `skip` skipping its
// children; the visits of the walk.
std::vector<std::string> walk(std::optional<Scope> scope, const std::string& skip = {}) {
  script = Script{};
  script.skip = skip;
  const Root root = fixture::root();
  store::reduce_command(root, command(R"({"kind":"notification.close"})", std::move(scope)), store::Environment::system(),
                        recording);
  return std::move(script.visits);
}

// The visits of a walk: the application slices with `app_children` after the activity,
// then `below`.
std::vector<std::string> visits(std::vector<std::string> app_children, std::vector<std::string> below) {
  std::vector<std::string> out{"root", "app", "activity"};
  out.insert(out.end(), app_children.begin(), app_children.end());
  for (const char* slice :
       {"recorder", "capture", "teleprompter", "player", "settings", "windows", "feedback_reporting"}) {
    out.push_back(slice);
  }
  out.insert(out.end(), below.begin(), below.end());
  return out;
}

TEST(Dispatch, WalkFollowsTheScope) {
  const std::vector<std::string> project{"project(P)", "playback(P)"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> out = project;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  // fixture::own_scopes() in the order of the entity kinds.
  const std::vector<std::vector<std::string>> expected{
      visits({}, {}),                                              // Root
      visits({}, {}),                                              // App
      visits({}, {}),                                              // Settings
      visits({}, {}),                                              // Windows
      visits({}, {}),                                              // Activity
      visits({}, {}),                                              // Permissions
      visits({"notification(N)"}, {}),                             // Notification
      visits({}, {}),                                              // Recorder
      visits({}, {}),                                              // Teleprompter
      visits({}, {}),                                              // Capture
      visits({}, {}),                                              // Player
      visits({}, {}),                                              // FeedbackReporting
      visits({}, {"project_loading_session(L)"}),                  // ProjectLoadingSession
      visits({}, project),                                         // Project
      visits({}, with({"scene(P,S)"})),                            // Scene
      visits({}, with({"scene(P,S)", "take(P,T,S)"})),             // Take
      visits({}, with({"scene(P,S)", "take(P,T,S)"})),             // Clip: clips have no reducer
      visits({}, with({"media(M,P)"})),                            // Media
      visits({}, with({"scene(P,S)"})),                            // SceneTimeline: no reducer
      visits({}, with({"scene(P,S)"})),                            // SceneTimelineSegment: no reducer
      visits({"source(SRC)"}, {}),                                 // Source
      visits({}, with({"project_source(P,PS)"})),                  // ProjectSource
      visits({}, project),                                         // Playback
      visits({}, project),                                         // RenderTarget
      visits({}, {}),                                              // Account
  };
  const std::vector<Scope> scopes = fixture::own_scopes();
  ASSERT_EQ(scopes.size(), expected.size());
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    SCOPED_TRACE(entity_kind_names[i]);
    EXPECT_EQ(walk(scopes[i]), expected[i]);
  }

  // No scope, and scopes naming what the state does not hold: no reducer of theirs, no error.
  EXPECT_EQ(walk(std::nullopt), visits({}, {}));
  EXPECT_EQ(walk(Scope::Project{{"nowhere"}}), visits({}, {}));
  EXPECT_EQ(walk(Scope::Notification{{"gone"}}), visits({}, {}));
  EXPECT_EQ(walk(Scope::Clip{{"P", "missing", "C", "S"}}), visits({}, with({"scene(P,S)"})));
  EXPECT_EQ(walk(Scope::ProjectLoadingSession{{"P"}}), visits({}, {}));
}

TEST(Dispatch, SkippingChildrenStopsOnlyTheEntitiesBelow) {
  const Scope clip = Scope::Clip{{"P", "T", "C", "S"}};
  const Scope notification = Scope::Notification{{"N"}};
  struct Case {
    const char* skip;
    Scope scope;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"app", notification,
       {"root", "app", "recorder", "capture", "teleprompter", "player", "settings", "windows", "feedback_reporting"}},
      {"root", clip, visits({}, {"project(P)", "playback(P)", "scene(P,S)", "take(P,T,S)"})},
      {"project", clip, visits({}, {"project(P)"})},
      {"scene", clip, visits({}, {"project(P)", "playback(P)", "scene(P,S)"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip);
    EXPECT_EQ(walk(c.scope, c.skip), c.expected);
  }
}

TEST(Dispatch, PatchesComeOutInWalkOrderAndAFailureDropsThemAll) {
  const Root root = fixture::root();
  const GenericCommand c = command(R"({"kind":"notification.close"})", Scope::Clip{{"P", "T", "C", "S"}});
  script = Script{};
  script.push = {"take", "recorder", "project"};
  EXPECT_EQ(store::reduce_command(root, c, store::Environment::system(), recording),
            (std::vector<GenericPatch>{
                {PatchKind::Recorder{}, Scope::Recorder{}},
                {PatchKind::Project{}, Scope::Project{{"P"}}},
                {PatchKind::Take{}, Scope::Take{{"P", "T", "S"}}},
            }));

  // The scene fails after the recorder and the project pushed theirs: the walk ends there
  // and the command yields no patch at all.
  script = Script{};
  script.fail = "scene";
  script.push = {"take", "recorder", "project"};
  try {
    store::reduce_command(root, c, store::Environment::system(), recording);
    ADD_FAILURE() << "reduced";
  } catch (const store::StoreError& e) {
    EXPECT_EQ(e.kind(), store::StoreError::Kind::Error);
    EXPECT_STREQ(e.what(), "scene failed");
  }
  EXPECT_EQ(script.visits.back(), "scene(P,S)");
}

// ---------------------------------------------------------------------------------------
// Clock and ids.

// A player reducer that stamps the player with the time and a new id of its context.
void stamp_player(ReduceContext<Player>& ctx) {
  auto patch = ctx.builder();
  patch.set_session_id(ctx.new_id());
  patch.set_time(std::chrono::duration<double>(ctx.now().time_since_epoch()).count());
  ctx.push(patch);
}

TEST(ReduceEnvironment, FixedClockAndIdsReachTheReducers) {
  SliceReducers reducers = SliceReducers::store();
  reducers.player = &stamp_player;
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250));
  auto clock = std::make_shared<FixedClock>(at);
  auto ids = std::make_shared<CountingIds>();
  manager::StoreManager m(
      [&reducers](const Store& s, const GenericCommand& c, const store::Environment& environment) {
        return store::reduce_command(s.root, c, environment, reducers);
      },
      store::Environment{clock, ids});

  const GenericCommand c = command(R"({"kind":"notification.close"})");
  run(m.apply_command(c));
  EXPECT_EQ(run(m.view().read()).root.player.session_id, "id-1");
  run(m.apply_command(c));
  const Store after = run(m.view().read());
  EXPECT_EQ(after.root.player.session_id, "id-2");
  EXPECT_DOUBLE_EQ(after.root.player.time, 1'700'000'000.25);
}

TEST(ReduceEnvironment, SystemClockAndVersion4Uuids) {
  const store::Environment& system = store::Environment::system();
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = system.ids->new_id();
  const std::string b = system.ids->new_id();
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_TRUE(std::regex_match(b, v4)) << b;
  EXPECT_NE(a, b);
  const auto before = std::chrono::system_clock::now();
  const auto now = system.clock->now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::chrono::system_clock::now());

  // A manager runs with the system's unless given its own; a missing one is the system's.
  EXPECT_EQ(manager::StoreManager().environment().clock, system.clock);
  EXPECT_EQ(manager::StoreManager().environment().ids, system.ids);
  auto clock = std::make_shared<FixedClock>(std::chrono::system_clock::time_point());
  manager::StoreManager partial(store::Environment{clock, nullptr});
  EXPECT_EQ(partial.environment().clock, clock);
  EXPECT_EQ(partial.environment().ids, system.ids);
}

// Readers of the state never get write access.
template <class T>
concept Writable =
    requires(T t) { t.write(); } || requires(T t) { t.try_write(); } || requires(T t) { t.blocking_write(); };
static_assert(!Writable<decltype(manager::StoreManager().state())>);
static_assert(!Writable<decltype(manager::StoreManager().view().state())>);

}  // namespace reduce_test
}  // namespace store_test
