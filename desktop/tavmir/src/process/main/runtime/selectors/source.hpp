#pragma once

// What a recording of the recorder's active target captures: the detected source bound to
// each target project source. A pure function of the state; the caller holds the read lock.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_store/store.hpp"

namespace tavmir::process::main::runtime::selectors::source {

struct RecordingSource {
  std::string source;  // the detected source bound to the project source
  std::optional<tavmir_store::SourceConfiguration> configuration;
  std::string project_source;
  tavmir_store::SourceKind kind;  // of the detected source
};

// `UnbindedSource` is the one failure a caller may wait out: a binding can still arrive.
struct RecordingTargetError {
  enum class Kind { UnbindedSource, Other };
  Kind kind = Kind::Other;
  std::string message;

  static RecordingTargetError unbinded() { return {Kind::UnbindedSource, "unbinded source"}; }
  bool unbinded_source() const { return kind == Kind::UnbindedSource; }
  tavmir::Error error() const { return tavmir::Error(message); }
};

using Selection = std::variant<std::vector<RecordingSource>, RecordingTargetError>;

// The first failing check in target order decides; neither the detected source's status
// nor the project source's `enabled` flag is consulted.
Selection select_recording_target(const tavmir_store::store::Store& state);

// The selection, or its error thrown.
std::vector<RecordingSource> select_recording_target_or_throw(const tavmir_store::store::Store& state);

// A target source with nothing to record: no detected source is bound to it, or the one
// bound is not listed, and the desktop lists no connected source of its kind (a machine
// without a camera, a microphone, or a sound server). Before the desktop's first list
// (nothing listed: a display always is) nothing is missing.
struct MissingSource {
  std::string project_source;
  tavmir_store::SourceKind kind;  // of the project source
};

struct RecordableTarget {
  std::vector<RecordingSource> sources;
  std::vector<MissingSource> missing;
};

using RecordableSelection = std::variant<RecordableTarget, RecordingTargetError>;

// The selection of a take: as select_recording_target, where a missing target source is left
// out (in `missing`, in target order) rather than failing it.
RecordableSelection select_recordable_target(const tavmir_store::store::Store& state);

// Whether the desktop lists a connected source of the category of `kind` (displays and
// windows are one).
bool lists_connected(const tavmir_store::store::Store& state, const tavmir_store::SourceKind& kind);

}  // namespace tavmir::process::main::runtime::selectors::source
