// The recording target selection, the binding heuristics, and the source effects through a
// running command actor: the automatic bindings after "sources.update", the latest source
// setup after a binding, and the preparation of sources.

#include <memory>

#include "capture_support.hpp"
#include "process/main/runtime/actors/command/source_effects.hpp"
#include "process/main/runtime/actors/recording/start_gate.hpp"
#include "process/main/runtime/heuristics/source_binding.hpp"
#include "process/main/runtime/selectors/source.hpp"

namespace source_effects_test {

using namespace capture_test;
namespace selectors = tavmir::process::main::runtime::selectors::source;
namespace heuristics = tavmir::process::main::runtime::heuristics::source_binding;

using Bindings = std::map<std::string, std::optional<std::string>>;

LatestProjectSourceConfig latest(SourceKind kind, std::vector<std::string> affinities) {
  return LatestProjectSourceConfig{std::move(kind), std::move(affinities)};
}

// The check for the entry comes first because operator[] would create an empty one, and a project
// left out would then look like one without proposals.
Bindings proposals_for(const Root& root, const std::string& project = "p") {
  auto all = heuristics::compute_auto_bindings(state_of(root));
  EXPECT_TRUE(all.contains(project));
  return all[project];
}

// Pins down how pairs of slot and source are ranked: by score first, then by the slots' seq order,
// so that the result does not depend on the order of the listing.
TEST(SourceBinding, WorkedExampleAndTies) {
  // Two unbound cameras borrowing the activity's camera entries in order: the two pairs of
  // 1100 come first, whatever the order of the detected sources.
  for (const bool b_first : {false, true}) {
    Root root;
    root.projects["p"] = project_with("p", {project_source("P1", "a", kCamera), project_source("P2", "b", kCamera)});
    // The microphone entry is there to be passed over: if P1 borrowed it, it would ask for
    // "cam-b". Counting camera entries only, P1 borrows "cam-a" and P2 "cam-b"; each pair scores
    // 100 for the kind and 1000 for the match, the crossed pairs 100.
    root.app.activity.latest_project_sources_configs = {latest(kMicrophone, {"cam-b"}), latest(kCamera, {"cam-a"}),
                                                        latest(kCamera, {"cam-b"})};
    add_sources(root, b_first ? std::vector{detected("cam-b", kCamera), detected("cam-a", kCamera)}
                              : std::vector{detected("cam-a", kCamera), detected("cam-b", kCamera)});
    EXPECT_EQ(proposals_for(root), (Bindings{{"P1", "cam-a"}, {"P2", "cam-b"}}));
  }

  // A bound P1 first in seq order takes both cameras; after P2 in seq order it takes none.
  for (const bool bound_first : {true, false}) {
    Root root;
    // The bound slot has seq "a" or "c" against the "b" of P2. Without affinities all pairs score
    // alike, so the seq order alone decides.
    root.projects["p"] = project_with("p", {project_source("P1", bound_first ? "a" : "c", kCamera, "elsewhere"),
                                            project_source("P2", "b", kCamera)});
    add_sources(root, {detected("c1", kCamera), detected("c2", kCamera)});
    // An empty result means that nothing changes: the bound P1 gets no proposal of its own either.
    EXPECT_EQ(proposals_for(root), (bound_first ? Bindings{} : Bindings{{"P2", "c1"}}));
  }
}

TEST(SourceBinding, ScoresAndCandidates) {
  const auto mic = detected("mic", kMicrophone, true, "Desk mic");
  // The same kind gives 100 and a matching affinity 1000, here through the name.
  EXPECT_EQ(heuristics::score(mic, kMicrophone, {"Desk mic"}), 1100);
  // Id and name both match, which gives 2 times 1000 plus 100; the repeated "mic" is not counted
  // again.
  EXPECT_EQ(heuristics::score(mic, kMicrophone, {"mic", "Desk mic", "mic"}), 2100);
  // A wrong kind costs 100000, more than these matches can make up for, and the bonus for the kind
  // is gone as well.
  EXPECT_EQ(heuristics::score(mic, kCamera, {"mic", "Desk mic"}), -100000 + 2000);
  // Screens are known by name only; a window against a display gets no bonus.
  const auto display = detected("d1", kDisplay, true, "Screen 1");
  // The id "d1" matches but does not count for a screen, so only the 100 for the kind remains.
  EXPECT_EQ(heuristics::score(display, kDisplay, {"d1"}), 100);
  EXPECT_EQ(heuristics::score(detected("w", kWindow), kDisplay, {}), 0);

  Root root;
  root.projects["p"] = project_with("p", {project_source("S", "a", kDisplay)});
  // Three candidates for a display slot: a window, which scores 0, a connected display and a
  // disconnected one. Only the connected display is proposed.
  add_sources(root, {detected("w", kWindow), detected("d", kDisplay), detected("off", kDisplay, false)});
  EXPECT_EQ(proposals_for(root), (Bindings{{"S", "d"}}));

  // Its own affinities, even unmatched, keep a project source from borrowing.
  Root own;
  // The affinity "nothing" matches neither camera, so both score 100 and "cam-a" wins the tie. Had
  // the slot borrowed from the activity, "cam-b" would have won with 1100.
  own.projects["p"] = project_with("p", {project_source("C", "a", kCamera, std::nullopt, {"nothing"})});
  own.app.activity.latest_project_sources_configs = {latest(kCamera, {"cam-b"})};
  add_sources(own, {detected("cam-a", kCamera), detected("cam-b", kCamera)});
  EXPECT_EQ(proposals_for(own), (Bindings{{"C", "cam-a"}}));

  // Every project has an entry: none connected, or no project sources.
  Root empty;
  empty.projects["p"] = project_with("p", {project_source("C", "a", kCamera)});
  empty.projects["q"] = project_with("q", {});
  add_sources(empty, {detected("cam", kCamera, false)});
  // Project "p" has a slot but no connected camera, "q" has no slots; both still get an entry, an
  // empty one.
  const auto all = heuristics::compute_auto_bindings(state_of(empty));
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(all.at("p").empty());
  EXPECT_TRUE(all.at("q").empty());
}

// A camera slot whose binding was made with "Camera A" (its affinities: the id, then the
// name) against device listings as the enumerator gives them: under a by-id link the id is
// the device's own; under a by-path link or a bare node another camera can take the place,
// and is not the one (the capture session refuses it too).
TEST(SourceBinding, AnotherCameraUnderTheBindingsIdIsNotTheOne) {
  // Three ways to name a camera. The first two name a place, so the kept name has to agree as
  // well; the by-id link names the device, so the id alone is enough.
  const std::string node = "/dev/video63";
  const std::string by_path = "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:2:1.0-video-index0";
  const std::string by_id = "/dev/v4l/by-id/usb-Vendor_Camera_A_200901010001-video-index0";
  struct Case {
    const char* name;
    std::string kept;                   // the id the binding keeps, with "Camera A"
    std::optional<std::string> bound;   // bound now (this session) or not (a new one)
    std::vector<Source> listed;
    Bindings proposed;
  };
  // In the expected proposals an empty map leaves the slot as it is, while an entry without a
  // value unbinds it. A wrong camera therefore gives an unbinding when the slot is bound, and
  // nothing when it is not. Where "Camera A" is listed on /dev/video64, its name alone finds it
  // and the slot moves there in one step, although the other camera matches the kept id.
  const std::vector<Case> cases = {
      {"the camera itself, bound", node, node, {detected(node, kCamera, true, "Camera A")}, {}},
      {"the camera itself, a new session", node, std::nullopt, {detected(node, kCamera, true, "Camera A")},
       {{"C", node}}},
      {"another camera on the node, bound: unbound", node, node, {detected(node, kCamera, true, "Other Camera")},
       {{"C", std::nullopt}}},
      {"another camera on the node, a new session", node, std::nullopt,
       {detected(node, kCamera, true, "Other Camera")}, {}},
      {"another camera on the by-path link", by_path, std::nullopt,
       {detected(by_path, kCamera, true, "Other Camera")}, {}},
      {"the camera under its by-id link, renamed", by_id, std::nullopt,
       {detected(by_id, kCamera, true, "Camera A (2)")}, {{"C", by_id}}},
      {"the camera moved to another node, the other on its old one", node, std::nullopt,
       {detected(node, kCamera, true, "Other Camera"), detected("/dev/video64", kCamera, true, "Camera A")},
       {{"C", "/dev/video64"}}},
      {"bound to another camera on the node, the camera on another node", node, node,
       {detected(node, kCamera, true, "Other Camera"), detected("/dev/video64", kCamera, true, "Camera A")},
       {{"C", "/dev/video64"}}},
      {"the other camera gone from the listing, bound", node, node, {detected(node, kCamera, false, "Other Camera")},
       {{"C", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    // The affinities are the same whether the slot is bound or not, so each pair of cases differs
    // only in the session's binding.
    root.projects["p"] = project_with("p", {project_source("C", "a", kCamera, c.bound, {c.kept, "Camera A"})});
    add_sources(root, c.listed);
    EXPECT_EQ(proposals_for(root), c.proposed);
  }
}

TEST(RecordingTarget, FirstFailureInOrderDecides) {
  // One slot for each outcome: "mic" is bound to a listed source, "cam" is unbound, "scr" is bound
  // to a source that is not listed, and "off" to one that is listed but disconnected.
  auto root_with = [](std::vector<std::string> target_sources) {
    Root root;
    root.projects["p"] = project_with("p", {project_source("mic", "a", kMicrophone, "m1"),
                                            project_source("cam", "b", kCamera),
                                            project_source("scr", "c", kDisplay, "gone"),
                                            project_source("off", "d", kCamera, "c-off")});
    add_sources(root, {detected("m1", kMicrophone), detected("c-off", kCamera, false)});
    root.recorder.active_target = RecorderTarget{"p", "s", std::move(target_sources)};
    return root;
  };
  struct Case {
    std::vector<std::string> sources;
    std::string error;  // empty: selected
    bool unbinded = false;
  };
  // The first two cases hold the same slots in a different order: with "cam" before "missing" the
  // unbound source is reported, the other way round the invalid target. An empty target is a valid
  // selection, and a disconnected source does not prevent one.
  const std::vector<Case> cases = {
      {{"mic", "cam", "missing"}, "unbinded source", true},
      {{"mic", "missing", "cam"}, "Requested to start recording with an invalid source target"},
      {{"scr"}, "Requested to start recording with an invalid source target"},
      {{}, ""},
      {{"off", "mic"}, ""},
  };
  for (const auto& c : cases) {
    auto selection = selectors::select_recording_target(state_of(root_with(c.sources)));
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::vector<selectors::RecordingSource>>(selection));
      const auto& list = std::get<std::vector<selectors::RecordingSource>>(selection);
      ASSERT_EQ(list.size(), c.sources.size());
      // The selection keeps the order of the target, as {"off", "mic"} shows, and not the seq
      // order of the project.
      for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].project_source, c.sources[i]);
    } else {
      ASSERT_TRUE(std::holds_alternative<selectors::RecordingTargetError>(selection));
      const auto& error = std::get<selectors::RecordingTargetError>(selection);
      EXPECT_EQ(error.message, c.error);
      // The error must also say by itself whether it is about an unbound source, so callers need
      // not compare the message.
      EXPECT_EQ(error.unbinded_source(), c.unbinded);
    }
  }
  // A disconnected bound source is selected with its detected kind and the configuration.
  Root root = root_with({"off"});
  root.projects["p"].sources["off"].preferred_source_configuration = SourceConfiguration::Camera{640, 480, 30};
  // Gives the list directly, where the other function returns either a list or an error.
  const auto list = selectors::select_recording_target_or_throw(state_of(root));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source, "c-off");
  EXPECT_EQ(list[0].kind, kCamera);
  EXPECT_EQ(list[0].configuration, SourceConfiguration(SourceConfiguration::Camera{640, 480, 30}));

  Root none;
  // std::get throws if a selection came back, so an unexpected success fails the test too.
  EXPECT_EQ(std::get<selectors::RecordingTargetError>(selectors::select_recording_target(state_of(none))).message,
            "Requested to start recording without an active target");
  // The target exists but names a project that the state does not have, which is a different error
  // from having no target.
  none.recorder.active_target = RecorderTarget{"nowhere", "s", {}};
  EXPECT_EQ(std::get<selectors::RecordingTargetError>(selectors::select_recording_target(state_of(none))).message,
            "Requested to start recording with an invalid project target");
}

// What a take leaves out: a target source that the machine cannot have (unbound, or bound to
// a source not listed, while nothing of its kind is connected). One that a binding may still
// reach, or whose source is listed (connected or not), is as the selection has it; before
// the desktop's first list nothing is missing.
TEST(RecordingTarget, ASourceTheMachineDoesNotHaveIsLeftOut) {
  struct Case {
    std::string name;
    std::vector<Source> listed;
    std::vector<std::string> target;
    std::vector<std::string> selected;
    std::vector<std::string> missing;
    std::string error{};
  };
  // "mic" is unbound and "old" is bound to "usb-mic". With no microphone connected both are left
  // out, but once "usb-mic" is listed, even disconnected, "old" is selected. With "m1" connected
  // nothing is left out: "mic" could still be bound and "old" bound anew, so the selection's
  // errors stand. Both result lists keep the order of the target.
  const std::vector<Case> cases = {
      {"no microphone", {detected("d1", kDisplay)}, {"scr", "mic", "old"}, {"scr"}, {"mic", "old"}},
      {"a disconnected one only", {detected("d1", kDisplay), detected("m2", kMicrophone, false)}, {"mic", "scr"},
       {"scr"}, {"mic"}},
      {"no camera either", {detected("d1", kDisplay)}, {"cam", "scr", "mic"}, {"scr"}, {"cam", "mic"}},
      {"its own one listed, disconnected", {detected("d1", kDisplay), detected("usb-mic", kMicrophone, false)},
       {"scr", "old"}, {"scr", "old"}, {}},
      {"a microphone to bind", {detected("d1", kDisplay), detected("m1", kMicrophone)}, {"scr", "mic"}, {}, {},
       "unbinded source"},
      {"its own one gone, another there", {detected("d1", kDisplay), detected("m1", kMicrophone)}, {"scr", "old"}, {},
       {}, "Requested to start recording with an invalid source target"},
      {"nothing listed yet", {}, {"mic", "scr"}, {}, {}, "unbinded source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    // All cases share this project and differ in the listing and the target, so a slot's fate
    // follows from the listed sources.
    root.projects["p"] = project_with("p", {project_source("scr", "a", kDisplay, "d1"),
                                            project_source("mic", "b", kMicrophone),
                                            project_source("old", "c", kMicrophone, "usb-mic"),
                                            project_source("cam", "d", kCamera)});
    add_sources(root, c.listed);
    root.recorder.active_target = RecorderTarget{"p", "s", c.target};
    const auto selection = selectors::select_recordable_target(state_of(root));
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<selectors::RecordingTargetError>(selection));
      EXPECT_EQ(std::get<selectors::RecordingTargetError>(selection).message, c.error);
      // An error comes in place of a target, so there are no lists to compare.
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<selectors::RecordableTarget>(selection));
    const auto& target = std::get<selectors::RecordableTarget>(selection);
    std::vector<std::string> selected, missing;
    for (const auto& source : target.sources) selected.push_back(source.project_source);
    for (const auto& source : target.missing) missing.push_back(source.project_source);
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(missing, c.missing);
  }
}

// Here the proposals go through a running command actor: one update must lead to bindings in
// several projects.
TEST(SourceEffects, SourcesUpdateBindsEachProjectThroughTheStore) {
  Actor actor;
  Root root;
  // Three camera slots for two cameras, a microphone slot in a second project, and a third project
  // whose camera slot is already bound.
  root.projects["p"] = project_with("p", {project_source("C1", "a", kCamera), project_source("C2", "b", kCamera),
                                          project_source("C3", "c", kCamera)});
  root.projects["q"] = project_with("q", {project_source("M", "a", kMicrophone)});
  root.projects["r"] = project_with("r", {project_source("B", "a", kCamera, "cam-1")});
  actor.send(set_state(root));

  // The new sources reach the store before the refresh that their update causes reads it.
  GenericCommand update;
  CommandKind::SourcesUpdate payload;
  for (const auto& s : {detected("cam-1", kCamera), detected("cam-2", kCamera), detected("mic", kMicrophone)}) {
    payload.sources.push_back(SourceUpdate{s.id, s.name, s.kind, s.status, s.authorized, {}});
  }
  update.kind = std::move(payload);
  actor.send(update);
  // The predicate looks for "q" before it reads the slot, since at() would throw on a state
  // without that project. The wait ends with the binding in "q"; the checks of "p" rely on its
  // bindings being stored by then.
  ASSERT_TRUE(actor.wait_until([](const store::Store& s) {
    auto q = s.root.projects.find("q");
    return q != s.root.projects.end() && q->second.sources.at("M").binded_source.has_value();
  }));
  const auto state = actor.state();
  const auto& p = state.root.projects.at("p").sources;
  EXPECT_EQ(p.at("C1").binded_source, "cam-1");
  EXPECT_EQ(p.at("C2").binded_source, "cam-2");
  // Both cameras went to the slots before it in seq order, and a camera is not given to two slots
  // of one project.
  EXPECT_EQ(p.at("C3").binded_source, std::nullopt);
  EXPECT_EQ(state.root.projects.at("q").sources.at("M").binded_source, "mic");
  // The existing binding is kept. "cam-1" is bound in "p" as well, because sources are shared out
  // for each project on its own.
  EXPECT_EQ(state.root.projects.at("r").sources.at("B").binded_source, "cam-1");
}

// Another camera plugged on the bound camera's node: the update that lists it unbinds the slot,
// through the store, and the slot stays unbound.
TEST(SourceEffects, AnotherCameraOnTheBoundNodeUnbindsTheSlot) {
  Actor actor;
  Root root;
  root.projects["p"] =
      project_with("p", {project_source("C", "a", kCamera, "/dev/video63", {"/dev/video63", "Camera A"})});
  // The first state lists the right camera under the node, so the binding is valid until the
  // update arrives.
  add_sources(root, {detected("/dev/video63", kCamera, true, "Camera A")});
  actor.send(set_state(root));
  GenericCommand update;
  CommandKind::SourcesUpdate payload;
  // The same id with another name: the entry for the node is replaced, and only the name tells
  // that the camera is a different one.
  payload.sources.push_back(SourceUpdate{"/dev/video63", "Other Camera", kCamera, SourceStatus::Connected, true, {}});
  update.kind = std::move(payload);
  actor.send(update);
  ASSERT_TRUE(actor.wait_until(
      [](const store::Store& s) { return !s.root.projects.at("p").sources.at("C").binded_source.has_value(); }));
  // Unbinding leaves the affinities alone, so the slot still knows "Camera A" and can be bound to
  // it when it is listed again.
  EXPECT_EQ(actor.state().root.projects.at("p").sources.at("C").preferred_source_affinities,
            (std::vector<std::string>{"/dev/video63", "Camera A"}));
}

TEST(SourceEffects, BindingUpdateRecordsTheLatestSetupAndPrepareReachesTheRecordingActor) {
  Actor actor;
  Root root;
  root.projects["p"] = project_with("p", {project_source("M", "a", kMicrophone), project_source("C", "b", kCamera)});
  add_sources(root, {detected("cam-x", kCamera)});
  actor.send(set_state(root));
  GenericCommand bind;
  // The command carries only the source; which slot it binds comes from the scope set on the next
  // line.
  bind.kind = CommandKind::ProjectSourceBindingUpdate{"cam-x", std::nullopt};
  bind.scope = Scope::ProjectSource{ProjectSourceScope{"p", "C"}};
  actor.send(bind);
  // The latest setup is recorded as an effect of the binding, so the test waits for it and does
  // not read the state straight after sending.
  ASSERT_TRUE(actor.wait_until(
      [](const store::Store& s) { return !s.root.app.activity.latest_project_sources_configs.empty(); }));
  // One entry for each slot of the project in seq order, not just the one that was bound: the
  // unbound microphone has no affinities, the camera has the id and the name of its source.
  EXPECT_EQ(actor.state().root.app.activity.latest_project_sources_configs,
            (std::vector<LatestProjectSourceConfig>{latest(kMicrophone, {}), latest(kCamera, {"cam-x", "cam-x-name"})}));

  const auto before = actor.state().patch_sequence;
  GenericCommand prepare;
  prepare.kind = CommandKind::RequestSourcesPrepare{{SourceSpec{"cam-x", std::nullopt}}};
  actor.send(prepare);
  // Waiting for the request first gives the comparison below its meaning: by then the command has
  // been handled, and an unchanged sequence shows that it did not touch the store.
  EXPECT_EQ(actor.next_recording(), "PrepareSources");
  EXPECT_EQ(actor.state().patch_sequence, before);
}

TEST(SourceEffects, PrepareHandsTheListOnUnchangedAndFailsWithoutTheActor) {
  // The effect is called directly against a queue of the test. With room for 32 requests, both
  // runs finish before anything is read.
  auto [tx, rx] = tavmir_async::mpsc::channel<actors::recording::RecordingRequest>(32);
  // The order "b", "a" and the mix of set and unset configurations would reveal any sorting or
  // filling in on the way.
  const std::vector<SourceSpec> specs = {SourceSpec{"b", SourceConfiguration::Screen{std::nullopt}},
                                         SourceSpec{"a", std::nullopt}};
  const actors::recording::RecordingActorHandle recording(tx, std::make_shared<actors::recording::StartGate>());
  run(command::effects::request_sources_prepare(recording, specs));
  // An empty list is sent on like any other and not skipped; the second request read below shows
  // it.
  run(command::effects::request_sources_prepare(recording, {}));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<actors::recording::RecordingRequest::PrepareSources>(first->value).sources, specs);
  EXPECT_TRUE(std::get<actors::recording::RecordingRequest::PrepareSources>(rx.try_recv()->value).sources.empty());

  // An actor without a recording actor: the command then fails, and the failure shows as one log
  // line.
  Actor without(false);
  tavmir_test_log::Capture log;
  GenericCommand prepare;
  prepare.kind = CommandKind::RequestSourcesPrepare{};
  without.send(prepare);
  EXPECT_EQ(wait_lines(log, 1),
            std::vector<std::string>{"Failed to dispatch command: The recording actor is not available yet"});
}

}  // namespace source_effects_test
