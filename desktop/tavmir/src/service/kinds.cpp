/*
 * Instantiates ServiceHandle for the service kinds declared in kinds.hpp, and reads a task
 * worker's message so that a failed read becomes a value.
 */
#include "service/kinds.hpp"

#include "service/handle_impl.hpp"
#include "tavmir_base/error.hpp"

tavmir::service::TaskWorkerReceived tavmir_serde::Serde<tavmir::service::TaskWorkerReceived>::read(
    nlohmann::json&& v, tavmir_serde::ReadCtx& ctx) {
  // A std::exception thrown by the read ends here: the caller gets a TaskWorkerReceived holding
  // the short form of the error instead of an exception.
  try {
    return {tavmir_serde::Serde<tavmir_task::TaskWorkerServiceMessage>::read(std::move(v), ctx)};
  } catch (const std::exception&) {
    return {tavmir::Error::from_current().short_form()};
  }
}

template class tavmir::service::handle::ServiceHandle<tavmir::service::SourceDetect>;
template class tavmir::service::handle::ServiceHandle<tavmir::service::LocalCapture>;
template class tavmir::service::handle::ServiceHandle<tavmir::service::TaskWorker>;
template class tavmir::service::handle::ServiceHandle<tavmir::service::Playback>;
template class tavmir::service::handle::ServiceHandle<tavmir::service::Player>;
