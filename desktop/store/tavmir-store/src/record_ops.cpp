/*
 * Holds small rules over single records: which strings identify a source, and how an update
 * changes the layout kind of a timeline segment.
 */
#include "tavmir_store/record_ops.hpp"

#include <variant>

namespace tavmir_store {

// A screen answers to its name alone; other kinds give the id first, then the name.
std::vector<std::string> affinities(const Source& source) {
  if (std::holds_alternative<SourceKind::Screen>(source.kind.value)) return {source.name};
  return {source.id, source.name};
}

// A segment of another kind is left untouched. A reset wins over a layout kind sent along with it,
// and an update with neither changes nothing.
void apply_layout_update(const LayoutUpdate& update, SceneTimelineSegmentKind& kind) {
  auto* layout = std::get_if<SceneTimelineSegmentKind::Layout>(&kind.value);
  if (layout == nullptr) return;
  if (update.reset_layout_kind.value_or(false)) {
    layout->layout_kind.reset();
  } else if (update.layout_kind) {
    layout->layout_kind = update.layout_kind;
  }
}

}  // namespace tavmir_store
