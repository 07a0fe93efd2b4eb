#pragma once

// The kinds of service that this build starts, each with its handle. A kind fixes the
// service's name, the types of its start arguments and of its messages both ways, and the
// largest frame it may send. Whether a kind's owner asks for "--enable-gpu" is the owner's
// (the playback service's only).

#include <string>
#include <string_view>
#include <variant>

#include "ipc/envelope.hpp"
#include "service/handle.hpp"
#include "tavmir_service_model/messages.hpp"
#include "tavmir_store/app.hpp"
#include "tavmir_task/task.hpp"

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

// "local_capture": captures and records the chosen sources; its previews refer to shared
// memory, so its frames stay small (audio held in no pool travels inline).
struct LocalCapture {
  static constexpr std::string_view kName = "local_capture";
  using Args = LocalCaptureArgs;
  using MainMessage = LocalCaptureMainMessage;
  using ServiceMessage = LocalCaptureServiceMessage;
  static constexpr ipc::FrameLimits kFrameLimits{std::size_t{8} << 20, std::size_t{1} << 20};
};

using LocalCaptureHandle = handle::ServiceHandle<LocalCapture>;

// A task worker's message as the main process reads it: the message, or why it could not
// be read (the request that worker runs then fails with that text, and the worker is
// dropped: nothing waits for a result that is lost).
struct TaskWorkerReceived {
  std::variant<tavmir_task::TaskWorkerServiceMessage, std::string> value;
};

// "task_worker": runs task requests, one body per request, and answers each once.
struct TaskWorker {
  static constexpr std::string_view kName = "task_worker";
  using Args = tavmir_task::TaskWorkerArgs;
  using MainMessage = tavmir_task::TaskWorkerMainMessage;
  using ServiceMessage = TaskWorkerReceived;
  // Results carry pictures, waveforms and transcriptions written as JSON numbers.
  static constexpr ipc::FrameLimits kFrameLimits{std::size_t{256} << 20, std::size_t{64} << 20};
};

using TaskWorkerHandle = handle::ServiceHandle<TaskWorker>;

// "playback": renders the open project's timeline for the preview and plays its sound.
struct Playback {
  static constexpr std::string_view kName = "playback";
  using Args = PlaybackArgs;
  using MainMessage = PlaybackMainMessage;
  using ServiceMessage = PlaybackServiceMessage;
  // Frames travel as references into the service's pool; status lines carry the layer boxes.
  static constexpr ipc::FrameLimits kFrameLimits{std::size_t{1} << 20, std::size_t{1} << 16};
};

using PlaybackHandle = handle::ServiceHandle<Playback>;

// "player": plays single media side by side.
struct Player {
  static constexpr std::string_view kName = "player";
  using Args = tavmir_store::PlayerArgs;
  using MainMessage = PlayerMainMessage;
  using ServiceMessage = PlayerServiceMessage;
  static constexpr ipc::FrameLimits kFrameLimits{std::size_t{1} << 20, std::size_t{1} << 16};
};

using PlayerHandle = handle::ServiceHandle<Player>;

}  // namespace tavmir::service

template <>
struct tavmir_serde::Serde<tavmir::service::TaskWorkerReceived> {
  static tavmir::service::TaskWorkerReceived read(nlohmann::json&& v, tavmir_serde::ReadCtx& ctx);
};

extern template class tavmir::service::handle::ServiceHandle<tavmir::service::SourceDetect>;
extern template class tavmir::service::handle::ServiceHandle<tavmir::service::LocalCapture>;
extern template class tavmir::service::handle::ServiceHandle<tavmir::service::TaskWorker>;
extern template class tavmir::service::handle::ServiceHandle<tavmir::service::Playback>;
extern template class tavmir::service::handle::ServiceHandle<tavmir::service::Player>;
