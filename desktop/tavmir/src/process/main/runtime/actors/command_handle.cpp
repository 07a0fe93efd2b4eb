/*
 * Gives the senders of commands an optional answer on top of a one-way queue. send_answered notes
 * the command with a reply channel in Waiting and then queues it; the actor calls answer with each
 * command it has handled, which finds the note by comparing commands, and calls drop_waiting at
 * its end. Copies of a handle share one Waiting, while a handle built anew from a sender has its
 * own and gets none of these answers.
 */
#include "process/main/runtime/actors/command_handle.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "tavmir_async/async.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_serde/model.hpp"

namespace tavmir::process::main::runtime::actors::command {

struct CommandActorHandle::Waiting {
  struct One {
    // Tells equal commands apart: removal after a failed send goes by id, as two waiting senders
    // may have sent the same command.
    std::uint64_t id;
    tavmir_store::GenericCommand command;
    tavmir_async::oneshot::Sender<std::optional<tavmir::Error>> reply;
  };
  std::mutex mutex;
  std::vector<One> senders;
  std::uint64_t made = 0;
  // Read without the lock by every command's handling: almost always none wait.
  std::atomic<std::size_t> count{0};
};

CommandActorHandle::CommandActorHandle(tavmir_async::mpsc::Sender<tavmir_store::GenericCommand> sender)
    : sender_(std::move(sender)), waiting_(std::make_shared<Waiting>()) {}

tavmir_async::Task<void> CommandActorHandle::send(tavmir_store::GenericCommand command) const {
  // The sender copy keeps the queue reachable for as long as the wait lasts.
  auto sender = sender_;
  co_await sender.send(std::move(command));
}

tavmir_async::Task<std::optional<tavmir::Error>> CommandActorHandle::send_answered(
    tavmir_store::GenericCommand command) const {
  auto [reply, answer] = tavmir_async::oneshot::channel<std::optional<tavmir::Error>>();
  // Its own share keeps the list alive through the waits below.
  const std::shared_ptr<Waiting> waiting = waiting_;
  std::uint64_t id = 0;
  {
    // Before the send: the actor may handle the command before the send returns.
    std::lock_guard lock(waiting->mutex);
    id = ++waiting->made;
    waiting->senders.push_back({id, command, std::move(reply)});
    waiting->count = waiting->senders.size();
  }
  std::exception_ptr unsent;
  try {
    co_await send(std::move(command));
  } catch (...) {
    unsent = std::current_exception();
  }
  // The command never reached the queue, so no answer will come: the note has to go, or it would
  // take the answer meant for a later equal command.
  if (unsent) {
    {
      std::lock_guard lock(waiting->mutex);
      std::erase_if(waiting->senders, [id](const Waiting::One& one) { return one.id == id; });
      waiting->count = waiting->senders.size();
    }
    std::rethrow_exception(unsent);
  }
  co_return co_await answer.recv();
}

void CommandActorHandle::answer(const tavmir_store::GenericCommand& handled,
                                const std::optional<tavmir::Error>& refusal) const {
  if (waiting_->count.load() == 0) return;
  std::optional<tavmir_async::oneshot::Sender<std::optional<tavmir::Error>>> reply;
  {
    std::lock_guard lock(waiting_->mutex);
    auto& senders = waiting_->senders;
    // The command must arrive here unchanged, or it matches no note. Notes are in the order they
    // were made, so of two equal commands the earlier sender is answered first.
    auto found = std::find_if(senders.begin(), senders.end(),
                              [&handled](const Waiting::One& one) { return one.command == handled; });
    if (found == senders.end()) return;
    // Moved out so that the reply is sent after the lock is released.
    reply.emplace(std::move(found->reply));
    senders.erase(found);
    waiting_->count = senders.size();
  }
  // A sender that has gone needs no answer.
  (void)reply->send(refusal);
}

void CommandActorHandle::drop_waiting() const {
  // Declared outside the locked block, so the reply senders are destroyed, which ends the waits,
  // without holding the mutex.
  std::vector<Waiting::One> dropped;
  {
    std::lock_guard lock(waiting_->mutex);
    dropped.swap(waiting_->senders);
    waiting_->count = 0;
  }
}

std::string_view wire_name(const tavmir_store::CommandKind& kind) {
  static const tavmir_serde::EnumInfo* info = tavmir_serde::Serde<tavmir_store::CommandKind>::enumeration();
  // Relies on the names being listed in the order of the kinds' indexes; at() throws for an index
  // past the table.
  return info->wire_names.at(kind.index());
}

std::pair<CommandActorHandle, CommandReceiver> command_channel(std::size_t capacity) {
  auto [tx, rx] = tavmir_async::mpsc::channel<tavmir_store::GenericCommand>(capacity);
  return {CommandActorHandle(std::move(tx)), std::move(rx)};
}

}  // namespace tavmir::process::main::runtime::actors::command
