#pragma once

// A project as a render timeline: every scene on one absolute time line, each clip segment
// resolved to the media file it plays, each layout to the names of the layers it arranges,
// every time in seconds. Segments that cannot be resolved (a missing scene, take, clip or
// media) are left out with an error line; the build goes on.

#include <memory>

#include "shared/timeline/render/provider.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_render/timeline.hpp"
#include "tavmir_store/project.hpp"

namespace tavmir::shared::timeline::render {

struct BuiltTimeline {
  tavmir_render::RenderTimeline timeline;
  double duration = 0;  // seconds
};

// With `suppress_selected_transitions` (the playback preview), a layout segment selected in
// the editor gets no transition. Throws only the timeline resolution's errors.
BuiltTimeline build_timeline_layers(const tavmir_store::Project& project, bool suppress_selected_transitions);

// A timeline kept together with the provider it came from, for rebuilds.
struct TimelineAdapter {
  std::shared_ptr<const tavmir_render::RenderTimeline> timeline;
  std::shared_ptr<provider::ProjectProvider> provider;
  double duration = 0;
  bool suppress_selected_transitions = false;

  // Rebuilds from the provider's current project; false (and nothing changed) when the
  // provider no longer has it.
  tavmir_async::Task<bool> rebuild();
};

// The provider's project as a timeline; the empty timeline (duration 0) without one. The
// project is held only while the timeline is built.
tavmir_async::Task<TimelineAdapter> build_render_timeline(std::shared_ptr<provider::ProjectProvider> provider,
                                                          bool suppress_selected_transitions);

}  // namespace tavmir::shared::timeline::render
