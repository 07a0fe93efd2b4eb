/*
 * Turns transcription requests into background tasks and feeds the outcomes back through the same
 * queue. A transcribe request is read against the store, and a media that passes the checks gets a
 * table row and two detached coroutines: one runs the task and posts its final status, the other
 * posts progress. Those posts come back as `UpdateTaskStatus` requests, so the table changes only
 * inside the actor's loop, one request at a time and without a lock. A cancel request leaves the
 * rows alone until the runs report their end. The loop ends through a token that is cancelled when
 * the last handle is dropped.
 */
#include "process/main/runtime/actors/transcription/actor.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "process/main/runtime/actors/task/mod.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_task/task_error.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main::runtime::actors::transcription_actor {

namespace {

using tavmir::tasks::transcribe_media::TranscribeMediaTask;
using tavmir::tasks::transcribe_media::TranscribeMediaTaskArgs;
using tavmir::tasks::transcribe_media::TranscribeMediaTaskUpdate;
using Request = TranscriptionRequest;
using RequestSender = tavmir_async::mpsc::Sender<TranscriptionRequest>;

// (Named values only around co_await: g++ 12 may destroy a braced temporary there twice.)
tavmir_async::Task<void> post_status(RequestSender queue, TaskRequestId task_id, TranscriptionTaskStatus status) {
  Request request{Request::UpdateTaskStatus{task_id, std::move(status)}};
  co_await queue.send(std::move(request));
}

// Waits for the task's end and posts its final status.
tavmir_async::Task<void> run_transcription(std::string media_id, std::shared_ptr<const task::TaskActorHandle> tasks,
                                           tavmir_task::SharedTaskRequest request, RequestSender queue,
                                           TaskRequestId task_id) {
  TranscriptionTaskStatus status;
  try {
    auto result = co_await tasks->run<TranscribeMediaTask>(std::move(request));
    tavmir_log::info(kLogTarget, "Transcription for media '{}' completed", media_id);
    status.value = TranscriptionTaskStatus::Succeeded{result->transcription};
  } catch (const std::exception& e) {
    // An abort is passed on, so stopping this coroutine is not recorded as a failed transcription.
    if (tavmir_async::is_abort(e)) throw;
    tavmir::Error error = tavmir::Error::from_current();
    tavmir_log::error(kLogTarget, "Transcription for media '{}' failed: {}", media_id, error);
    const auto* failure = error.find<tavmir_task::TaskFailure>();
    // A cancelled task also arrives as an exception, so the failure is searched for inside the
    // error to tell the two apart. An error that carries no `TaskFailure`, or one of another kind,
    // becomes `Failed` with its short text.
    if (failure && std::holds_alternative<tavmir_task::TaskError::Cancelled>(failure->error().value)) {
      status.value = TranscriptionTaskStatus::Cancelled{};
    } else {
      status.value = TranscriptionTaskStatus::Failed{error.short_form()};
    }
  }
  // Posting has its own try block, apart from the run's: a queue that has closed must not turn a
  // finished transcription into `Failed`. By then nobody is left to take the status, so it is
  // logged.
  try {
    co_await post_status(std::move(queue), task_id, std::move(status));
  } catch (const std::exception& e) {
    if (tavmir_async::is_abort(e)) throw;
    tavmir_log::error(kLogTarget, "Failed to send transcription task status update: {}", tavmir::Error::from_current());
  }
}

// Every progress update of the task as a `Running` status; ends when the subscription does.
tavmir_async::Task<void> forward_progress(tavmir_async::broadcast::Receiver<tavmir_task::TaskUpdatePtr> updates,
                                          RequestSender queue, TaskRequestId task_id) {
  for (;;) {
    tavmir_task::TaskUpdatePtr update;
    try {
      update = co_await updates.recv();
    } catch (const std::exception& e) {
      if (tavmir_async::is_abort(e)) throw;
      tavmir_log::error(kLogTarget, "Failed to receive transcription task update: {}", tavmir::Error::from_current());
      // A failed receive is final for this coroutine. The task's end does not depend on it, since
      // the run posts the final status by itself.
      co_return;
    }
    try {
      auto typed = tavmir_task::downcast_update<TranscribeMediaTask>(std::move(update));
      // `std::get` throws when the update holds another alternative; the catch below drops that
      // update and the loop goes on to the next.
      const auto& progress = std::get<TranscribeMediaTaskUpdate::Progress>(typed.value);
      TranscriptionTaskStatus running{TranscriptionTaskStatus::Running{static_cast<double>(progress.percentage)}};
      // The queue is copied here because the loop sends again, whereas the run above moves its
      // sender into its single post.
      co_await post_status(queue, task_id, std::move(running));
    } catch (const std::exception& e) {
      if (tavmir_async::is_abort(e)) throw;  // otherwise dropped: the actor is gone
    }
  }
}

// Owns the table and handles one request to its end before taking the next. The detached
// coroutines get copies of what they need and no reference to the actor, so they may outlive it.
class TranscriptionActor {
 public:
  TranscriptionActor(tavmir_store::manager::StoreManager store, module::ModuleActorHandle module,
                     std::shared_ptr<const task::TaskActorHandle> tasks, command::CommandActorHandle commands,
                     RequestSender self, TranscriptionOptions options)
      : store_(std::move(store)),
        module_(std::move(module)),
        tasks_(std::move(tasks)),
        commands_(std::move(commands)),
        self_(std::move(self)),
        options_(std::move(options)) {}

  tavmir_async::Task<void> run(tavmir_async::mpsc::Receiver<TranscriptionRequest> requests,
                               tavmir_async::CancellationToken handles_gone) {
    using tavmir_async::branch;
    for (;;) {
      // The actor's own `self_` keeps the queue open, so waiting on the queue alone would not end
      // after the last handle is gone. The token is the second way out.
      auto next = co_await tavmir_async::select(branch<"request">(requests.recv_op()),
                                                branch<"handles_gone">(handles_gone.cancelled_op()));
      // Requests still in the queue at this point are not handled.
      if (next.is<"handles_gone">()) co_return;
      std::optional<TranscriptionRequest> request = std::move(next.get<"request">());
      if (!request) co_return;
      // An error ends just the request that raised it, and the loop takes the next one. Within a
      // transcribe request it also ends the list: if the second of three medias throws, the first
      // keeps running and the third is not scheduled.
      try {
        co_await dispatch(*this, std::move(*request));
      } catch (const std::exception& e) {
        if (tavmir_async::is_abort(e)) throw;
        tavmir_log::error(kLogTarget, "Failed to handle transcription actor request: {}", tavmir::Error::from_current());
      }
    }
  }

  // The requests (transcription.tvs), one member each.
  tavmir_async::Task<void> transcribe_pending_medias(std::string project_id) {
    // `nullopt` asks for the medias that need a transcription. It differs from an empty list,
    // which selects nothing.
    auto medias = co_await read_medias(project_id, std::nullopt);
    if (medias) co_await schedule_all(*medias, project_id);
  }

  tavmir_async::Task<void> transcribe_medias(std::string project_id, std::vector<std::string> media_ids) {
    // Listed medias are taken whatever their stored status is, so one that already succeeded or
    // was cancelled can be transcribed again.
    auto medias = co_await read_medias(project_id, std::move(media_ids));
    if (medias) co_await schedule_all(*medias, project_id);
  }

  tavmir_async::Task<void> cancel_transcriptions(std::string project_id, std::vector<std::string> media_ids) {
    tavmir_log::info(kLogTarget, "Cancelling transcription tasks for project {}", project_id);
    // The rows come from the table and not from the store, so medias without an unfinished task
    // are passed over silently.
    co_await cancel_rows(table_.unfinished(project_id, media_ids));
  }

  tavmir_async::Task<void> cancel_all_transcriptions() {
    tavmir_log::info(kLogTarget, "Cancelling all transcription tasks...");
    co_await cancel_rows(table_.unfinished());
    tavmir_log::debug(kLogTarget, "All transcription tasks cancelled");
  }

  tavmir_async::Task<void> update_task_status(TaskRequestId task_id, TranscriptionTaskStatus status) {
    // The table changes before the command is sent. If the send throws, the row keeps the new
    // status and the loop logs the error.
    std::optional<tavmir_store::GenericCommand> command = table_.update(task_id, std::move(status));
    if (command) co_await commands_.send(std::move(*command));
  }

 private:
  // Copies of the project's medias to transcribe: those that need it, or the listed ones.
  // None (logged) when the project is missing.
  tavmir_async::Task<std::optional<std::vector<tavmir_store::Media>>> read_medias(
      std::string project_id, std::optional<std::vector<std::string>> listed) {
    // The lambda returns copies because scheduling awaits many times afterwards, and pointers into
    // the store could go stale by then. Its reference captures hold, as this coroutine's frame
    // waits for the read to finish.
    auto medias = co_await store_.view().read_with(
        [&](const tavmir_store::store::Store& s) -> std::optional<std::vector<tavmir_store::Media>> {
          const tavmir_store::Project* project = tavmir_store::get_project(s.root, project_id);
          if (project == nullptr) return std::nullopt;
          std::vector<tavmir_store::Media> out;
          if (!listed) {
            for (const tavmir_store::Media* media : medias_to_be_transcribed(*project)) out.push_back(*media);
            return out;
          }
          for (const auto& id : *listed) {
            const tavmir_store::Media* media = tavmir_store::get_media(*project, id);
            if (media == nullptr) {
              tavmir_log::warn(kLogTarget, "Media {} not found in project for transcription", id);
            } else {
              out.push_back(*media);
            }
          }
          return out;
        });
    if (!medias) {
      tavmir_log::error(kLogTarget, "Failed to get medias to be transcribed: Project {} not found", project_id);
    }
    co_return medias;
  }

  tavmir_async::Task<void> schedule_all(const std::vector<tavmir_store::Media>& medias, const std::string& project_id) {
    // Strictly in turn, so a media that appears twice meets its own row the second time: with [m1,
    // m1] the first pass adds a `Queued` row and the second is turned away by `in_progress`.
    for (const auto& media : medias) co_await schedule(media, project_id);
  }

  tavmir_async::Task<void> schedule(const tavmir_store::Media& media, const std::string& project_id) {
    // Finished rows do not count, so a media can be scheduled again after success, failure or
    // cancellation and then gets another row.
    if (table_.in_progress(media.id)) {
      tavmir_log::warn(kLogTarget, "Media {} is already queued or being transcribed", media.id);
      co_return;
    }
    tavmir_log::info(kLogTarget, "Scheduling transcription for media '{}'...", media.id);
    // Leaves before any row or task exists, so the media's stored status stays as it was.
    if (!media.location) {
      tavmir_log::warn(kLogTarget, "Unable to transcribe media, {} has no location", media.id);
      co_return;
    }
    // Both model paths are found before the row is added. A missing model therefore fails the
    // request without leaving a `Queued` row that no task would ever finish.
    std::filesystem::path vad_model = options_.vad_model_path ? options_.vad_model_path() : tavmir::util::directory::resource_path(kVadResource);
    // This can wait for the whole limit, 5 * 60 * 1000 ms or five minutes by default, and the
    // actor takes no other request meanwhile, status updates and cancels included.
    std::filesystem::path whisper_model = co_await model_path();

    TranscribeMediaTaskArgs args{*media.location, std::move(whisper_model), std::move(vad_model)};
    // Creating the request does not run it, but it fixes the id that the subscription, the row and
    // both coroutines share.
    auto request = co_await tasks_->create_request<TranscribeMediaTask>(std::move(args), tavmir_task::TaskPriority::Low);
    const TaskRequestId task_id = request->id;
    // Subscribed before the run is spawned, so that the first progress has a receiver.
    auto updates = co_await tasks_->subscribe_task_updates(task_id);

    // The row and its `Queued` status first: whatever the task posts is applied after them.
    tavmir_store::GenericCommand queued = table_.add(project_id, media.id, task_id);
    // The arguments are passed by value into the coroutine's frame: it is detached and goes on
    // after `media` and this call are gone.
    tavmir_async::spawn(run_transcription(media.id, tasks_, std::move(request), self_, task_id)).detach();
    tavmir_async::spawn(forward_progress(std::move(updates), self_, task_id)).detach();
    // Caught here and not in the loop because the task is already running: a lost `Queued` command
    // should not stop the remaining medias from being scheduled. Later statuses send their own
    // commands.
    try {
      co_await commands_.send(std::move(queued));
    } catch (const std::exception& e) {
      if (tavmir_async::is_abort(e)) throw;
      tavmir_log::error(kLogTarget, "Failed to send transcription task status update: {}", tavmir::Error::from_current());
    }
  }

  // The speech model's path once the module actor has it, within the wait limit.
  tavmir_async::Task<std::filesystem::path> model_path() {
    const auto model = module::Module::WhisperModelGgmlSmallQ5;
    try {
      // Only the timeout is replaced by the error below; a failure of the module actor itself
      // passes through unchanged.
      co_return co_await tavmir_async::timeout(options_.model_wait_limit, module_.get_module_path(model));
    } catch (const tavmir_async::Elapsed&) {
    }
    throw tavmir::Error("Speech-to-text model is not ready: " + std::string(module::file_name(model)));
  }

  // Asks for cancellation and leaves the status alone. The row stays unfinished until the run
  // posts its end, which may still be `Succeeded` if the task got there first.
  tavmir_async::Task<void> cancel_rows(std::vector<TranscriptionTaskEntry> rows) {
    for (const auto& row : rows) {
      tavmir_log::info(kLogTarget, "Cancelling transcription task {} for media {}", row.task_id, row.media_id);
      co_await tasks_->cancel_task(row.task_id);
    }
  }

  tavmir_store::manager::StoreManager store_;
  module::ModuleActorHandle module_;
  // Shared because each detached run holds it for as long as its task lasts.
  std::shared_ptr<const task::TaskActorHandle> tasks_;
  command::CommandActorHandle commands_;
  // Copied into each task's two coroutines so they can post back to this actor.
  RequestSender self_;
  TranscriptionOptions options_;
  TranscriptionTable table_;
};

}  // namespace

std::string describe(const TranscriptionRequest& request) { return tavmir_serde::debug_string(request); }
// Builds the queue, the actor and the lifetime token, starts the loop detached and returns the
// handle that keeps it going.
TranscriptionActorHandle spawn(const tavmir_store::manager::StoreManager& store, const module::ModuleActorHandle& module,
                               const task::TaskActorHandle& tasks, command::CommandActorHandle commands,
                               TranscriptionOptions options) {
  auto [tx, rx] = tavmir_async::mpsc::channel<TranscriptionRequest>(kQueueCapacity);
  // `tx` is copied here and moved into the handle at the end, so actor and handle feed the same
  // queue.
  auto actor = std::make_shared<TranscriptionActor>(store, module, std::make_shared<const task::TaskActorHandle>(tasks),
                                                    std::move(commands), tx, std::move(options));
  tavmir_async::CancellationToken handles_gone;
  // Holds no object, just a deleter: a `shared_ptr` made from `nullptr` with a deleter still calls
  // it when the last copy goes. That is how dropping the last handle cancels the token.
  auto life = std::shared_ptr<const void>(nullptr, [handles_gone](const void*) { handles_gone.cancel(); });
  // The lambda captures nothing and takes its state as parameters. Parameters live in the
  // coroutine's frame, while captures would die with the temporary lambda at the end of this
  // statement. `self` keeps the actor alive while the loop runs.
  tavmir_async::spawn([](std::shared_ptr<TranscriptionActor> self, tavmir_async::mpsc::Receiver<TranscriptionRequest> requests,
                         tavmir_async::CancellationToken gone) -> tavmir_async::Task<void> {
    co_await self->run(std::move(requests), std::move(gone));
  }(actor, std::move(rx), handles_gone)).detach();
  return TranscriptionActorHandle(std::move(tx), std::move(life));
}

}  // namespace tavmir::process::main::runtime::actors::transcription_actor
