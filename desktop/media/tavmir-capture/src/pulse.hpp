#pragma once

// A short-lived connection to the sound server for one question, each operation bounded in
// time. Used by the microphone check and the microphone enumeration.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_capture/microphone.hpp"

namespace tavmir_capture::pulse {

struct Answer {
  // None when there is no server to ask (nothing listens, or it refused us), with why.
  std::optional<std::vector<microphone::ServerSource>> sources;
  std::string no_server_reason;
};

// Connects (without starting a server) and, when `list_sources`, lists the sources. Throws
// tavmir::Error when an operation does not finish within `limit`.
Answer ask(std::chrono::milliseconds limit, bool list_sources);

}  // namespace tavmir_capture::pulse
