#pragma once

// A hand-written payload of the toy schema (toy.tvs): one that cannot be copied, like a
// channel or a sample.

#include <memory>

namespace toy {

struct Token {
  std::unique_ptr<int> value;
};

}  // namespace toy
