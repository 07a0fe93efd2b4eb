#include "process/main/runtime/actors/project/templates.hpp"

#include <string>
#include <utility>

#include "tavmir_base/error.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_store/store/environment.hpp"
#include "tavmir_store_core/sequence.hpp"

namespace tavmir::process::main::runtime::actors::project {

tavmir_store::Project build_project_from_template(std::string_view name, tavmir_store::store::IdGenerator& ids) {
  if (name != "empty" && name != "example") throw tavmir::Error("Unknown project template: " + std::string(name));
  tavmir_store::Project project;
  project.id = ids.new_id();
  project.name = "Untitled";
  using Kind = tavmir_store::SourceKind;
  std::pair<const char*, Kind> sources[] = {
      {"Camera", Kind::Camera{}}, {"Microphone", Kind::Microphone{}}, {"Screen", Kind::Screen{false}}};
  // The first key itself goes to no source: each source takes a key after the previous one.
  auto seq = tavmir_store_core::sequence::LSeq::first();
  for (auto& [source_name, kind] : sources) {
    seq = seq.after();
    tavmir_store::ProjectSource source;
    source.id = ids.new_id();
    source.seq = seq;
    source.name = source_name;
    source.kind = std::move(kind);
    source.enabled = true;
    project.sources.emplace(source.id, std::move(source));
  }
  return project;
}

}  // namespace tavmir::process::main::runtime::actors::project
