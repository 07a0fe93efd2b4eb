#pragma once

// The hand-written parts of the toy schema (toy.tvs) that generated headers name: the body of
// its service, for the host's table, and its task kind's affinity rule, for the kind table.

#include <filesystem>
#include <string_view>

#include "service/types.hpp"
#include "tavmir_model_fixture/toy.hpp"
#include "tavmir_task/request.hpp"

namespace toy {

tavmir_async::Task<void> run(tavmir::service::types::HandOver<Sample, ToyMain> hand_over);

namespace count {
tavmir_task::TaskAffinity kind_and_path_affinity(std::string_view kind, const std::filesystem::path& path);
}

}  // namespace toy
