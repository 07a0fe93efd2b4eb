#pragma once

// The FCP7 document: built from the model in memory, then written element by element.

#include <vector>

#include "fcp7/types.hpp"
#include "fcp7/xml_writer.hpp"
#include "tavmir_export_timeline/model.hpp"

namespace tavmir_export_timeline::fcp7 {

// The one sequence of the timeline with its clip items, ids and links. Fails as
// export_timeline does before it writes anything.
Fcp7Sequence build_sequence(const ExportTimeline& timeline, Fcp7Context& context);

void write_document(const std::vector<Fcp7Sequence>& sequences, const Fcp7Context& context, XmlWriter& writer);
void write_file(const Fcp7File& file, const Fcp7Context& context, XmlWriter& writer);

}  // namespace tavmir_export_timeline::fcp7
