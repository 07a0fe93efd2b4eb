#include "process/service/dispatch.hpp"
#include "process/service/host.hpp"
#include "service/services/local_capture/handler.hpp"
#include "service/services/playback/playback.hpp"
#include "service/services/player/player.hpp"
#include "service/services/source_detect/source_detect.hpp"
#include "service/services/task_worker/task_worker.hpp"

namespace tavmir::process::service {

const ServiceTable& product_services() {
  namespace local_capture = tavmir::service::services::local_capture;
  namespace source_detect = tavmir::service::services::source_detect;
  namespace task_worker = tavmir::service::services::task_worker;
  static const ServiceTable table = {
      {"local_capture",
       typed_service<tavmir::service::LocalCaptureArgs, tavmir::service::LocalCaptureMainMessage>(
           [](local_capture::HandOver hand_over) { return local_capture::run(std::move(hand_over)); })},
      {"playback", typed_service<tavmir::service::PlaybackArgs, tavmir::service::PlaybackMainMessage>(
                       [](tavmir::service::services::playback::HandOver hand_over) {
                         return tavmir::service::services::playback::run(std::move(hand_over));
                       })},
      {"player", typed_service<tavmir_store::PlayerArgs, tavmir::service::PlayerMainMessage>(
                     [](tavmir::service::services::player::HandOver hand_over) {
                       return tavmir::service::services::player::run(std::move(hand_over));
                     })},
      {"source_detect",
       typed_service<tavmir::service::SourceDetectArgs, tavmir::service::SourceDetectMainMessage>(
           [](source_detect::HandOver hand_over) { return source_detect::run(std::move(hand_over)); })},
      {"task_worker",
       typed_service<tavmir_task::TaskWorkerArgs, tavmir_task::TaskWorkerMainMessage>(
           [](task_worker::HandOver hand_over) { return task_worker::run(std::move(hand_over)); })},
  };
  return table;
}

}  // namespace tavmir::process::service
