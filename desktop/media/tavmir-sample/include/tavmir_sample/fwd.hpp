#pragma once

// Declarations that the packets' generated header needs (tavmir_sample/sample.hpp).

#include <memory>

namespace tavmir_shared_pool {
class ConsumerPool;
}

namespace tavmir_sample {
class VideoSample;
class AudioSample;
}  // namespace tavmir_sample
