#include "process/main/runtime/heuristics/source_binding.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace tavmir::process::main::runtime::heuristics::source_binding {

namespace {

using tavmir_store::ProjectSource;
using tavmir_store::Source;
using tavmir_store::SourceKind;

enum class Category { Camera, Microphone, Screen };

Category category(const SourceKind& kind) {
  if (std::holds_alternative<SourceKind::Camera>(kind.value)) return Category::Camera;
  if (std::holds_alternative<SourceKind::Microphone>(kind.value)) return Category::Microphone;
  return Category::Screen;
}

bool is_window(const SourceKind& kind) {
  const auto* screen = std::get_if<SourceKind::Screen>(&kind.value);
  return screen != nullptr && screen->is_window;
}

// The texts a detected source is recognised by again: devices by id and name, screens and
// windows by name only (their ids do not survive a restart).
std::vector<const std::string*> affinity_keys(const Source& source) {
  if (category(source.kind) == Category::Screen) return {&source.name};
  return {&source.id, &source.name};
}

struct Candidate {
  const Source* source;
  const ProjectSource* project_source;
  int score;
};

std::vector<std::string> affinities_of(const ProjectSource& p, const std::vector<const ProjectSource*>& ordered,
                                       const tavmir_store::Activity& activity) {
  if (!p.preferred_source_affinities.empty()) return p.preferred_source_affinities;
  const Category wanted = category(p.kind);
  std::size_t position = 0;
  for (const ProjectSource* other : ordered) {
    if (other == &p) break;
    if (category(other->kind) == wanted) ++position;
  }
  std::size_t seen = 0;
  for (const auto& config : activity.latest_project_sources_configs) {
    if (category(config.project_source_kind) != wanted) continue;
    if (seen++ == position) return config.preferred_source_affinities;
  }
  return {};
}

}  // namespace

int score(const Source& source, const SourceKind& project_source_kind, const std::vector<std::string>& affinities) {
  int total = 0;
  for (const std::string* key : affinity_keys(source)) {
    if (std::find(affinities.begin(), affinities.end(), *key) != affinities.end()) total += 1000;
  }
  const Category a = category(source.kind);
  const Category b = category(project_source_kind);
  if (a != b) {
    total -= 100000;
  } else if (a != Category::Screen || is_window(source.kind) == is_window(project_source_kind)) {
    total += 100;
  }
  return total;
}

Proposals compute_auto_bindings(const tavmir_store::store::Store& state) {
  const auto& root = state.root;
  std::vector<const Source*> connected;
  for (const auto& [id, source] : root.app.sources) {
    if (source.status == tavmir_store::SourceStatus::Connected) connected.push_back(&source);
  }
  Proposals result;
  for (const auto& [project_id, project] : root.projects) {
    auto& proposals = result[project_id];
    std::vector<const ProjectSource*> ordered;
    ordered.reserve(project.sources.size());
    for (const auto& [id, p] : project.sources) ordered.push_back(&p);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const ProjectSource* a, const ProjectSource* b) { return a->seq < b->seq; });

    std::vector<Candidate> candidates;
    for (const ProjectSource* p : ordered) {
      const auto affinities = affinities_of(*p, ordered, root.app.activity);
      for (const Source* s : connected) {
        const int value = score(*s, p->kind, affinities);
        if (value >= 0) candidates.push_back(Candidate{s, p, value});
      }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

    std::set<std::string> taken;
    std::set<std::string> served;
    for (const Candidate& c : candidates) {
      // A bound project source keeps its sources from the others: each of its pairs takes
      // the paired source, bound to it or not.
      if (c.project_source->binded_source) {
        taken.insert(c.source->id);
        continue;
      }
      if (taken.contains(c.source->id) || served.contains(c.project_source->id)) continue;
      proposals[c.project_source->id] = c.source->id;
      taken.insert(c.source->id);
      served.insert(c.project_source->id);
    }
  }
  return result;
}

}  // namespace tavmir::process::main::runtime::heuristics::source_binding
