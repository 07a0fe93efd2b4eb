#pragma once

// The kinds of service that this build starts, each with its handle. A kind fixes the
// service's name, the types of its start arguments and of its messages both ways, and the
// largest frame it may send. Whether a kind's owner asks for "--enable-gpu" is the owner's
// (the playback service's only).

#include <string_view>

#include "ipc/envelope.hpp"
#include "service/handle.hpp"
#include "tavmir_service_model/messages.hpp"

namespace tavmir::service {

// "source_detect": the capture sources of the machine and their changes.
struct SourceDetect {
  static constexpr std::string_view kName = "source_detect";
  using Args = SourceDetectArgs;
  using MainMessage = SourceDetectMainMessage;
  using ServiceMessage = SourceDetectServiceMessage;
  // A long source list: thousands of windows with titles of up to 4 KiB fit.
  static constexpr ipc::FrameLimits kFrameLimits{std::size_t{8} << 20, std::size_t{1} << 20};
};

// Its main message type has no values: the handle has no typed send to use.
using SourceDetectHandle = handle::ServiceHandle<SourceDetect>;

}  // namespace tavmir::service

extern template class tavmir::service::handle::ServiceHandle<tavmir::service::SourceDetect>;
