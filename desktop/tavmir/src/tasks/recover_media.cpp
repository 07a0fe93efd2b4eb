#include "tasks/recover_media.hpp"

#include <utility>

#include "tasks/kinds.hpp"
#include "tasks/media_errors.hpp"
#include "tavmir_async/progress.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_recovery/recovery.hpp"

namespace tavmir::tasks::recover_media {

void check_recovery_path(const std::filesystem::path& path) {
  // A bare name lies in the current folder (its folder is the empty path); only an empty
  // path or the root has none.
  if (path.empty() || path == path.root_path()) throw tavmir::Error("Failed to get input file directory");
  if (!path.has_filename() || path.filename() == "." || path.filename() == "..") {
    throw tavmir::Error("Failed to get input file name");
  }
}

tavmir_async::Task<void> forward_recovery_progress(tavmir_async::broadcast::Receiver<float> progress,
                                                   std::shared_ptr<tavmir_task::TaskContext> context) {
  for (;;) {
    float share = 0;
    try {
      share = co_await progress.recv();
    } catch (const std::exception&) {
      co_return;  // closed, or fell behind
    }
    tavmir_task::TaskUpdatePtr update = tavmir_task::make_update(RecoverMediaTaskUpdate{RecoverMediaTaskUpdate::Progress{share}});
    try {
      co_await context->send_update(std::move(update));
    } catch (const std::exception&) {
      // An update that cannot be delivered is not the recovery's failure.
    }
  }
}

// The copy runs on the blocking pool, so the worker's one thread forwards updates while it
// runs and still reads Exit. The recovery swaps the repaired file in with one rename, so the
// path always holds the damaged or the repaired recording.
tavmir_async::Task<RecoverMediaTaskResult> RecoverMediaTask::execute(std::shared_ptr<TaskContext> context,
                                                                     const RecoverMediaTaskArgs& args) {
  std::filesystem::path path = args.path;
  check_recovery_path(path);
  tavmir_async::broadcast::Sender<float> sender(kRecoveryProgressCapacity);
  auto forwarder = tavmir_async::spawn(forward_recovery_progress(sender.subscribe(), std::move(context)));
  auto job = tavmir_async::spawn_blocking([path, sender = std::move(sender)]() mutable {
    return with_media_errors([&] {
      return tavmir_recovery::recover_media_in_place(path, tavmir_async::ProgressSender(std::move(sender)));
    });
  });
  // The job's end drops the sender; the forwarder then sends what is left and ends, so the
  // updates reach the requester before the outcome.
  std::exception_ptr failure;
  RecoverMediaTaskResult result;
  try {
    result.duration = co_await job.join();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  co_await forwarder.join();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace tavmir::tasks::recover_media
