#pragma once

// Proposes a detected source for every unbound project source, by how well the two match; a
// project source bound to a source that is another device now is proposed none (or another).
// A source that the affinities show to be another device under their id is no candidate.
// A pure function of the state; the caller holds the read lock.

#include <map>
#include <optional>
#include <string>

#include "tavmir_store/store.hpp"

namespace tavmir::process::main::runtime::heuristics::source_binding {

// Project id to (project source id to proposed detected source id). Every project has an
// entry, empty when nothing is proposed.
using Proposals = std::map<std::string, std::map<std::string, std::optional<std::string>>>;

// The score of a detected source against a project source with `affinities`: 1000 per
// affinity key of the source found in the list, 100 for the same category (screens: the
// same `is_window`), -100000 for another category.
int score(const tavmir_store::Source& source, const tavmir_store::SourceKind& project_source_kind,
          const std::vector<std::string>& affinities);

Proposals compute_auto_bindings(const tavmir_store::store::Store& state);

}  // namespace tavmir::process::main::runtime::heuristics::source_binding
