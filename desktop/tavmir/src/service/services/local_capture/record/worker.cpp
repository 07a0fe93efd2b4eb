#include "service/services/local_capture/record/worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::service::services::local_capture::record {
namespace {

const char* response_name(WorkerResponse::Kind kind) {
  switch (kind) {
    case WorkerResponse::Kind::InitializationSuccess:
      return "InitializationSuccess";
    case WorkerResponse::Kind::InitializationError:
      return "InitializationError";
    case WorkerResponse::Kind::FinalizationSuccess:
      return "FinalizationSuccess";
    case WorkerResponse::Kind::FinalizationError:
      return "FinalizationError";
  }
  return "";
}

// The worker's next answer within `limit`: the answer, none for a closed queue, or
// `timed_out` set.
tavmir_async::Task<std::optional<WorkerResponse>> next_answer(tavmir_async::mpsc::Receiver<WorkerResponse>& responses,
                                                             std::chrono::milliseconds limit, bool& timed_out) {
  auto ready = co_await tavmir_async::select_biased(responses.recv_op(), tavmir_async::sleep_op(limit));
  timed_out = ready.index() == 1;
  if (timed_out) co_return std::nullopt;
  co_return std::move(std::get<0>(ready));
}

}  // namespace

std::string debug_text(const WorkerResponse& response) {
  std::string text = response_name(response.kind);
  if (response.kind == WorkerResponse::Kind::InitializationError ||
      response.kind == WorkerResponse::Kind::FinalizationError) {
    text += "(" + (response.error ? response.error->long_form() : std::string()) + ")";
  }
  return text;
}

void create_destination(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST) {
      throw tavmir::Error::format("Destination already exists: {}", tavmir::utf8::to_lossy(path.native()));
    }
    throw tavmir::Error::format("{}: {}", tavmir::utf8::to_lossy(path.native()), std::strerror(error));
  }
  ::close(fd);
}

namespace detail {

void respond(const tavmir_async::mpsc::Sender<WorkerResponse>& responses, WorkerResponse response,
             const char* failure) {
  try {
    responses.blocking_send(std::move(response));
  } catch (const std::exception&) {
    throw tavmir::Error(failure);
  }
}

tavmir_async::Task<void> initialization(tavmir_async::mpsc::Receiver<WorkerResponse>& responses,
                                        std::chrono::milliseconds limit, const char* exited) {
  bool timed_out = false;
  std::optional<WorkerResponse> first = co_await next_answer(responses, limit, timed_out);
  if (timed_out) throw tavmir::Error::format("{} (no answer within {} s)", exited, limit.count() / 1000.0);
  if (!first) throw tavmir::Error(exited);
  switch (first->kind) {
    case WorkerResponse::Kind::InitializationSuccess:
      co_return;
    case WorkerResponse::Kind::InitializationError:
      throw *first->error;
    default:
      throw tavmir::Error("Unexpected response: " + debug_text(*first));
  }
}

tavmir_async::Task<std::optional<WorkerResponse>> finalization_answer(
    tavmir_async::mpsc::Receiver<WorkerResponse>& responses, const std::string& source_id,
    std::chrono::milliseconds limit, bool& timed_out) {
  std::optional<WorkerResponse> response = co_await next_answer(responses, limit, timed_out);
  if (timed_out) {
    tavmir_log::error(kEncoderLogTarget, "Worker for source {} did not finish within {} s; leaving it", source_id,
                      limit.count() / 1000.0);
  }
  co_return response;
}

tavmir_async::Task<std::optional<std::string>> join_worker(tavmir::thread::JoinHandle<void> thread) {
  auto shared = std::make_shared<tavmir::thread::JoinHandle<void>>(std::move(thread));
  auto joined = tavmir_async::spawn_blocking([shared]() -> std::optional<std::string> {
    try {
      shared->join();
      return std::nullopt;
    } catch (const tavmir::thread::ThreadPanicked& panicked) {
      return std::string(panicked.what());
    }
  });
  co_return co_await joined.join();
}

void log_waiting_for(const std::string& source_id) {
  tavmir_log::info(kEncoderLogTarget, "Waiting for finalization of encode worker for source {}", source_id);
}

void log_panicked(const std::string& text) {
  tavmir_log::error(kEncoderLogTarget, "Encode worker thread panicked: {}", text);
}

}  // namespace detail

}  // namespace tavmir::service::services::local_capture::record
