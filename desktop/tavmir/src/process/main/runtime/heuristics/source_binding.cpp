#include "process/main/runtime/heuristics/source_binding.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "tavmir_capture/source.hpp"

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

tavmir_capture::SourceKind capture_kind(const SourceKind& kind) {
  switch (category(kind)) {
    case Category::Camera:
      return tavmir_capture::SourceKind::camera();
    case Category::Microphone:
      return tavmir_capture::SourceKind::microphone();
    case Category::Screen:
      break;
  }
  return is_window(kind) ? tavmir_capture::SourceKind::window() : tavmir_capture::SourceKind::display();
}

// Whether `source` is another device under an id that `affinities` keep for theirs: a device's
// affinities are its id and then its name.
bool another_device(const Source& source, const std::vector<std::string>& affinities) {
  std::optional<std::string> name_was;
  for (std::size_t i = 0; i + 1 < affinities.size() && !name_was; ++i) {
    if (affinities[i] == source.id) name_was = affinities[i + 1];
  }
  return !tavmir_capture::same_device(capture_kind(source.kind), source.id, source.name, name_was);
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
    // Bound to a source that is another device now (another camera on its node): unbound,
    // unless another source is proposed.
    std::set<std::string> unbound;
    for (const ProjectSource* p : ordered) {
      const auto affinities = affinities_of(*p, ordered, root.app.activity);
      if (p->binded_source) {
        auto bound = root.app.sources.find(*p->binded_source);
        if (bound != root.app.sources.end() && another_device(bound->second, affinities)) {
          unbound.insert(p->id);
          proposals[p->id] = std::nullopt;
        }
      }
      for (const Source* s : connected) {
        if (another_device(*s, affinities)) continue;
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
      if (c.project_source->binded_source && !unbound.contains(c.project_source->id)) {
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
