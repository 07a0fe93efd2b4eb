#pragma once

// The records new projects start from.

#include <string_view>

namespace tavmir_store {
struct Project;
namespace store {
class IdGenerator;
}
}  // namespace tavmir_store

namespace tavmir::process::main::runtime::actors::project {

// "empty" and "example" (the same record for now): the default project named "Untitled"
// with the enabled sources Camera, Microphone and Screen in that order, and no scene. The
// project's and the sources' ids come from `ids`. Any other name (letter case counts)
// fails with "Unknown project template: " and the name.
tavmir_store::Project build_project_from_template(std::string_view name, tavmir_store::store::IdGenerator& ids);

}  // namespace tavmir::process::main::runtime::actors::project
