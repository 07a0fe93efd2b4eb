#pragma once

// A real store manager loaded with a given state, with a fixed clock and counting ids, that
// hands back the patches each command produced; and a small project with grouped segments
// of every kind in two scenes, for the project reducers' tests.

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "store_support.hpp"

namespace store_test {

// A root patch that sets every field of the root that a patch can set whole.
inline RootPatch whole_root_patch(const Root& root) {
  RootPatch patch;
  using RootMembers = boost::describe::describe_members<Root, boost::describe::mod_public>;
  using PatchMembers = boost::describe::describe_members<RootPatch, boost::describe::mod_public>;
  boost::mp11::mp_for_each<RootMembers>([&](auto field) {
    boost::mp11::mp_for_each<PatchMembers>([&](auto key) {
      using Key = std::remove_cvref_t<decltype(patch.*key.pointer)>;
      using Field = std::remove_cvref_t<decltype(root.*field.pointer)>;
      if constexpr (std::is_same_v<Key, std::optional<Field>>) {
        if (std::strcmp(field.name, key.name) == 0) patch.*key.pointer = root.*field.pointer;
      }
    });
  });
  return patch;
}

class Harness {
 public:
  static constexpr std::chrono::seconds kNow{1700000000};

  explicit Harness(const Root& root, std::chrono::system_clock::time_point now =
                                         std::chrono::system_clock::time_point(kNow))
      : manager_(
            [reduced = reduced_](const Store& store, const GenericCommand& c, const store::Environment& environment) {
              *reduced = test_reduce(store, c, environment);
              return *reduced;
            },
            store::Environment{std::make_shared<FixedClock>(now), std::make_shared<CountingIds>()}) {
    load(root);
  }

  void load(const Root& root) {
    run(manager_.apply_command(
        patches_command({GenericPatch{PatchKind::Root{whole_root_patch(root)}, Scope::Root{}}}, std::nullopt)));
  }

  // The patches that the reducers made of one command, which the store applied; it sends
  // them unless none of them changes anything.
  std::vector<GenericPatch> apply(GenericCommand command) {
    reduced_->clear();
    run(manager_.apply_command(std::move(command)));
    return *reduced_;
  }

  Store state() const { return run(manager_.view().read()); }
  // A copy of a project as it is now.
  Project project(const std::string& id = "P") const { return state().root.projects.at(id); }
  manager::StoreManager& manager() { return manager_; }

 private:
  std::shared_ptr<std::vector<GenericPatch>> reduced_ = std::make_shared<std::vector<GenericPatch>>();
  manager::StoreManager manager_;
};

inline GenericCommand cmd(CommandKind kind, std::optional<Scope> scope, std::optional<std::uint32_t> interaction = 1) {
  GenericCommand c;
  c.kind = std::move(kind);
  c.scope = std::move(scope);
  c.interaction = interaction;
  return c;
}

inline Scope project_at(const std::string& p = "P") { return Scope::Project{ProjectScope{p}}; }
inline Scope scene_at(const std::string& s, const std::string& p = "P") {
  return Scope::Scene{SceneScope{.project_id = p, .scene_id = s}};
}
inline Scope take_at(const std::string& s, const std::string& t, const std::string& p = "P") {
  return Scope::Take{TakeScope{.project_id = p, .take_id = t, .scene_id = s}};
}

inline GenericPatch generic(ProjectPatch p, const std::string& project = "P") {
  return GenericPatch{PatchKind::Project{std::move(p)}, Scope::Project{ProjectScope{project}}};
}

namespace sample {

inline SceneTimelineSegment segment(std::string id, SceneTimelineSegmentKind kind, std::optional<std::string> group,
                                    double start = 0.0) {
  SceneTimelineSegment s{};
  s.id = std::move(id);
  s.start = start;
  s.duration = 1.0;
  s.kind = std::move(kind);
  s.group = std::move(group);
  return s;
}

inline SceneTimelineSegmentKind video(std::string scene, std::string take, std::string clip) {
  SceneTimelineSegmentKind::VideoClip v{};
  v.scene_id = std::move(scene);
  v.take_id = std::move(take);
  v.clip_id = std::move(clip);
  v.content_kind = VideoContentKind::Camera;
  return v;
}

inline SceneTimelineSegmentKind::AudioClip audio(std::string scene, std::string take, std::string clip) {
  SceneTimelineSegmentKind::AudioClip a{};
  a.scene_id = std::move(scene);
  a.take_id = std::move(take);
  a.clip_id = std::move(clip);
  a.volume_filter = 0.5;
  a.noise_cancelling_filter = 0.25;
  a.noise_cancelling_mode = NoiseCancellingMode::Auto;
  return a;
}

// Project "P": scene S1 (take T1; V1 and A1 in group g1, a layout L1 without a group) and
// scene S2 (no takes; V2 in group g1, A2 alone in group g2, a zoom Z2), two media, two
// project sources; project "Q" without scenes. The app knows a camera, a window and a
// microphone.
inline Root root() {
  Take take{};
  take.id = "T1";
  take.started_at = 1.0;
  Scene s1{};
  s1.id = "S1";
  s1.seq.value = "a";
  s1.name = "one";
  s1.takes["T1"] = take;
  s1.timeline.segments["V1"] = segment("V1", video("S1", "T1", "C1"), "g1");
  s1.timeline.segments["A1"] = segment("A1", audio("S1", "T1", "C2"), "g1");
  s1.timeline.segments["L1"] = segment("L1", SceneTimelineSegmentKind::Layout{}, std::nullopt, 1.0);
  Scene s2{};
  s2.id = "S2";
  s2.seq.value = "b";
  s2.timeline.segments["V2"] = segment("V2", video("S1", "T1", "C1"), "g1");
  s2.timeline.segments["A2"] = segment("A2", audio("S1", "T1", "C2"), "g2");
  s2.timeline.segments["Z2"] = segment("Z2", SceneTimelineSegmentKind::ScreenZoom{}, std::nullopt);

  Project p{};
  p.id = "P";
  p.name = "project";
  p.scenes["S1"] = s1;
  p.scenes["S2"] = s2;
  for (const char* id : {"M1", "M2"}) {
    Media m{};
    m.id = id;
    p.medias[id] = m;
  }
  for (const char* id : {"PS1", "PS2"}) {
    ProjectSource s{};
    s.id = id;
    s.binded_source = "old";
    s.preferred_source_affinities = {"x"};
    p.sources[id] = s;
  }
  Advice advice{};
  advice.id = "ad";
  advice.message = "old";
  p.advices["ad"] = advice;
  Project q{};
  q.id = "Q";

  Root r{};
  r.projects["P"] = p;
  r.projects["Q"] = q;
  auto source = [&r](std::string id, std::string name, SourceKind kind) {
    Source s{};
    s.id = id;
    s.name = std::move(name);
    s.kind = std::move(kind);
    r.app.sources[id] = s;
  };
  source("CAM", "Front camera", SourceKind::Camera{});
  source("WIN", "Editor window", SourceKind::Screen{true});
  source("MIC", "Headset", SourceKind::Microphone{});
  return r;
}

}  // namespace sample

}  // namespace store_test
