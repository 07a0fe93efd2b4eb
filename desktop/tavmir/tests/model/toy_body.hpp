#pragma once

// The body of the toy schema's service (toy.tvs), for the host's table.

#include "service/types.hpp"
#include "tavmir_model_fixture/toy.hpp"

namespace toy {

tavmir_async::Task<void> run(tavmir::service::types::HandOver<Sample, ToyMain> hand_over);

}  // namespace toy
