#pragma once

// The definitions of the service handle, for the one source of each kind that instantiates
// it (`template class ServiceHandle<Kind>;`). Heavy: JSON and the async toolkit's waits.

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "service/handle.hpp"
#include "service/process.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_serde/raw_json.hpp"

namespace tavmir::service::handle {

namespace detail {

namespace mpsc = tavmir_async::mpsc;
using tavmir_async::branch;
using tavmir_async::CancellationToken;

inline std::string current_error() { return tavmir::Error::from_current().alternate_form(); }

// Everything the pump owns, released in this order at its end.
template <class Kind>
struct Pump {
  process::Child child;
  CancellationToken cancel;
  mpsc::Receiver<ipc::manager::ServiceEnvelope> ipc_incoming;
  mpsc::Receiver<typename Kind::MainMessage> outgoing;
  std::string name;
  SharedServiceState<Kind> state;
  mpsc::Sender<Received<typename Kind::ServiceMessage>> incoming;
  ipc::manager::ChannelSender channel;
  std::uint32_t pid = 0;
  std::shared_ptr<ipc::manager::ConnectionProgress> progress;
};

// How handling one event ended.
enum class Step { Continue, EndLoop, Cancelled };

// The step for a wait that also watched the end of the process (branch "ended") and the
// cancellation (branch "cancel").
template <class Selected>
Step watched(Selected& won) {
  if (won.template is<"ended">()) return Step::EndLoop;
  if (won.template is<"cancel">()) return Step::Cancelled;
  return Step::Continue;
}

template <class Kind>
Task<Step> from_service(Pump<Kind>& p, const std::string& prefix, const CancellationToken& ended,
                        ipc::manager::ServiceEnvelope envelope) {
  using ServiceMessage = typename Kind::ServiceMessage;
  auto& value = envelope.message.value;
  if (std::holds_alternative<ipc::IpcServiceMessage::Register>(value)) {
    tavmir_log::warn(kTarget, "{}] unexpected message: Register", prefix);
    co_return Step::Continue;
  }
  if (std::holds_alternative<ipc::IpcServiceMessage::Ready>(value)) {
    auto won = co_await tavmir_async::select_biased(branch<"lock">(p.state->lock_op()),
                                                    branch<"ended">(ended.cancelled_op()),
                                                    branch<"cancel">(p.cancel.cancelled_op()));
    if (!won.template is<"lock">()) co_return watched(won);
    auto guard = p.state->adopt();
    guard->status.state = ServiceStatus::State::Ready;
    tavmir_log::debug(kTarget, "{}] service is ready", prefix);
    co_return Step::Continue;
  }
  auto& payload = std::get<ipc::IpcServiceMessage::Payload>(value);
  std::optional<ServiceMessage> message;
  try {
    message.emplace(payload.value.template read<ServiceMessage>());
  } catch (const std::exception&) {
    tavmir_log::error(kTarget, "{}] failed to deserialize incoming ipc message: {}", prefix, current_error());
    co_return Step::Continue;
  }
  auto received = Received<ServiceMessage>{std::move(*message), std::move(envelope.ticket)};
  bool delivered = true;
  Step step = Step::Continue;
  try {
    auto won = co_await tavmir_async::select_biased(branch<"delivered">(p.incoming.send_op(std::move(received))),
                                                    branch<"ended">(ended.cancelled_op()),
                                                    branch<"cancel">(p.cancel.cancelled_op()));
    step = watched(won);
  } catch (const tavmir_async::ChannelClosed&) {
    delivered = false;
  }
  if (!delivered) {
    tavmir_log::error(kTarget, "{}] failed to send incoming message to service: channel closed", prefix);
    co_return Step::EndLoop;
  }
  co_return step;
}

template <class Kind>
Task<Step> to_service(Pump<Kind>& p, const std::string& prefix, const CancellationToken& ended,
                      typename Kind::MainMessage message) {
  std::optional<tavmir_serde::RawJson> value;
  try {
    value.emplace(tavmir_serde::RawJson::of(message));
  } catch (const std::exception&) {
    tavmir_log::error(kTarget, "{}] failed to serialize outgoing message: {}", prefix, current_error());
    co_return Step::EndLoop;
  }
  ipc::IpcMainMessage envelope = ipc::IpcMainMessage::Payload{std::move(*value)};
  bool sent = true;
  Step step = Step::Continue;
  try {
    auto won = co_await tavmir_async::select_biased(branch<"sent">(p.channel.queue.send_op(std::move(envelope))),
                                                    branch<"ended">(ended.cancelled_op()),
                                                    branch<"cancel">(p.cancel.cancelled_op()));
    step = watched(won);
  } catch (const tavmir_async::ChannelClosed&) {
    sent = false;
  }
  if (!sent) {
    tavmir_log::error(kTarget, "{}] failed to send outgoing message to service: channel closed", prefix);
    co_return Step::EndLoop;
  }
  co_return step;
}

// How long a pump whose process has ended still waits for what the service wrote before it
// went: its connection ends with the process, so this bounds only a stuck reader or an
// owner that takes nothing.
inline constexpr auto kLastMessagesLimit = std::chrono::seconds(2);

// How long a service whose connection has ended may still run: long enough to finish its
// files once it sees the end, which is all it can still do.
inline constexpr auto kConnectionLostLimit = std::chrono::seconds(3);

// Cancels `late` kLastMessagesLimit after `ended`.
inline Task<void> cancel_late(CancellationToken ended, CancellationToken late) {
  co_await ended.cancelled();
  co_await tavmir_async::sleep(kLastMessagesLimit);
  late.cancel();
}

// The process has ended. What it sent before is still handed to the owner, as far as the
// manager reads it from the connection (up to the connection's end): a service's last
// messages (a recording's finished files) are sent just before it exits. `give_up` ends
// the wait for them.
template <class Kind>
Task<Step> deliver_last_messages(Pump<Kind>& p, const std::string& prefix, const CancellationToken& give_up) {
  // A service that never joined its channel has nothing on the way.
  bool read_to_end = !p.progress || !p.progress->joined.load(std::memory_order_acquire);
  while (true) {
    std::optional<ipc::manager::ServiceEnvelope> envelope;
    if (read_to_end) {
      envelope = p.ipc_incoming.try_recv();
      if (!envelope) co_return Step::EndLoop;
    } else {
      auto r = co_await tavmir_async::select_biased(branch<"envelope">(p.ipc_incoming.recv_op()),
                                                    branch<"read to end">(p.progress->read_to_end.cancelled_op()),
                                                    branch<"give up">(give_up.cancelled_op()),
                                                    branch<"cancel">(p.cancel.cancelled_op()));
      if (r.template is<"read to end">()) {
        read_to_end = true;
        continue;
      }
      if (r.template is<"give up">()) {
        tavmir_log::warn(kTarget, "{}] gave up waiting for the messages of a service that has ended", prefix);
        co_return Step::EndLoop;
      }
      if (r.template is<"cancel">()) co_return Step::Cancelled;
      envelope = std::move(r.template get<"envelope">());
      if (!envelope) co_return Step::EndLoop;
    }
    const Step step = co_await from_service(p, prefix, give_up, std::move(*envelope));
    if (step != Step::Continue) co_return step;
  }
}

template <class Kind>
Task<void> run_message_pump(Pump<Kind> p) {
  const std::string prefix = handle_prefix(p.name, p.pid);
  const CancellationToken ended = p.child.ended();
  // The manager has stopped reading the service's connection: the service went, or sent
  // what cannot be read and was cut off.
  const CancellationToken connection_end = p.progress ? p.progress->read_to_end : CancellationToken();
  // What the service sent is still handed on for a while after its end, also while the
  // owner's queue is full.
  const CancellationToken late;
  tavmir_async::spawn(cancel_late(ended, late)).detach();
  Step step = Step::Continue;
  // Without its connection a service can neither hear nor be heard: it gets a moment to end
  // by itself, then it is killed.
  bool connection_lost = false;
  while (step == Step::Continue) {
    auto event = co_await tavmir_async::select(branch<"ended">(ended.cancelled_op()),
                                               branch<"cancel">(p.cancel.cancelled_op()),
                                               branch<"connection end">(connection_end.cancelled_op()),
                                               branch<"from service">(p.ipc_incoming.recv_op()),
                                               branch<"to service">(p.outgoing.recv_op()));
    using Event = decltype(event);
    switch (event.index()) {
      case Event::template index_of<"ended">:
        step = co_await deliver_last_messages(p, prefix, late);
        break;
      case Event::template index_of<"cancel">:
        step = Step::Cancelled;
        break;
      case Event::template index_of<"connection end">:
        // Everything the reader took is queued by now.
        step = co_await deliver_last_messages(p, prefix, late);
        connection_lost = true;
        break;
      case Event::template index_of<"from service">:
        if (auto& envelope = event.template get<"from service">()) {
          step = co_await from_service(p, prefix, late, std::move(*envelope));
        } else {
          // The IPC manager has gone, as it does when the application quits.
          tavmir_log::info(kTarget, "{}] incoming IPC channel closed", prefix);
          step = Step::EndLoop;
          connection_lost = true;
        }
        break;
      default:
        if (auto& message = event.template get<"to service">()) {
          step = co_await to_service(p, prefix, ended, std::move(*message));
        } else {
          tavmir_log::error(kTarget, "{}] outgoing IPC channel closed", prefix);
          step = Step::EndLoop;
        }
        break;
    }
  }

  // Whoever still waits for room in these fails now; what they hold is dropped below.
  p.outgoing.close();
  p.ipc_incoming.close();
  // The end is waited for, and a cancellation still kills; so does a service that outlives
  // its connection by the limit.
  bool orphaned = false;
  if (step != Step::Cancelled && !ended.is_cancelled()) {
    if (connection_lost) {
      auto r = co_await tavmir_async::select_biased(branch<"ended">(ended.cancelled_op()),
                                                    branch<"cancel">(p.cancel.cancelled_op()),
                                                    branch<"limit">(tavmir_async::sleep_op(kConnectionLostLimit)));
      if (r.template is<"cancel">()) step = Step::Cancelled;
      orphaned = r.template is<"limit">();
    } else {
      auto r = co_await tavmir_async::select_biased(branch<"ended">(ended.cancelled_op()),
                                                    branch<"cancel">(p.cancel.cancelled_op()));
      if (r.template is<"cancel">()) step = Step::Cancelled;
    }
  }
  if (step == Step::Cancelled || orphaned) {
    if (orphaned) {
      tavmir_log::warn(kTarget, "{}] service outlived its connection, killing it", prefix);
    } else {
      tavmir_log::warn(kTarget, "{}] termination timed out", prefix);
    }
    try {
      p.child.kill();
    } catch (const std::exception&) {
      tavmir_log::error(kTarget, "{}] failed to kill service: {}", prefix, current_error());
    }
  }
  std::optional<process::ExitStatus> status;
  std::exception_ptr unknown;
  try {
    status = co_await p.child.wait();
  } catch (const std::exception&) {
    unknown = std::current_exception();
  }
  if (!status) tavmir::fatal("unable to wait for child exit status", unknown);
  if (!status->success()) tavmir_log::error(kTarget, "{}] service exited with status: {}", prefix, status->text());
  {
    auto guard = co_await p.state->lock();
    guard->status = ServiceStatus::exited(status->success(), guard->exit_requested, status->signal);
  }
  { auto gone = std::move(p.child); }
  { auto gone = std::move(p.cancel); }
  { auto gone = std::move(p.ipc_incoming); }
  { auto gone = std::move(p.outgoing); }
  { auto gone = std::move(p.state); }
  { auto gone = std::move(p.incoming); }  // the owner's queue ends once drained
  { auto gone = std::move(p.channel); }
}

template <class Kind>
Task<void> terminate_service(SharedServiceState<Kind> state, ipc::manager::ChannelSender channel,
                             CancellationToken cancel, tavmir_async::Duration limit) {
  std::string prefix;
  {
    auto guard = co_await state->lock();
    guard->exit_requested = true;
    prefix = handle_prefix(guard->name, guard->pid);
  }
  // Waits for room at most the limit: a service that never connected drains nothing.
  std::optional<std::string> failed;
  bool out_of_time = false;
  try {
    ipc::IpcMainMessage exit = ipc::IpcMainMessage::Exit{};
    auto r = co_await tavmir_async::select_biased(branch<"sent">(channel.queue.send_op(std::move(exit))),
                                                  branch<"limit">(tavmir_async::sleep_op(limit)));
    if (r.template is<"limit">()) {
      out_of_time = true;
      failed = tavmir_async::Elapsed().what();
    }
  } catch (const tavmir_async::ChannelClosed& e) {
    failed = e.what();
  }
  // A closed channel: the service's connection or the IPC manager has gone already (a quit
  // ends them in this order), and the wait below still ends a service that stays.
  if (failed && out_of_time) tavmir_log::error(kTarget, "{}] failed to send Exit message to service: {}", prefix, *failed);
  if (failed && !out_of_time) tavmir_log::info(kTarget, "{}] failed to send Exit message to service: {}", prefix, *failed);
  if (!out_of_time) {
    const auto start = tavmir_async::Clock::now();
    while (tavmir_async::Clock::now() - start < limit) {
      co_await tavmir_async::sleep(kPollInterval);
      auto guard = co_await state->lock();
      if (guard->status.is_exited()) co_return;
    }
  }
  tavmir_log::error(kTarget, "{}] service didn't terminate in time, killing it forcefully", prefix);
  cancel.cancel();
}

template <class Kind>
Task<void> terminate_on_drop(SharedServiceState<Kind> state, ipc::manager::ChannelSender channel,
                             CancellationToken cancel) {
  co_await terminate_service<Kind>(std::move(state), std::move(channel), std::move(cancel), kDropLimit);
}

}  // namespace detail

template <class Kind>
Task<ServiceHandle<Kind>> ServiceHandle<Kind>::spawn(ipc::manager::IpcManagerHandle ipc, Args args, bool enable_gpu,
                                                     SpawnOptions options) {
  ipc::manager::IpcChannel channel = co_await ipc.create_channel(Kind::kFrameLimits);
  const ipc::IpcPort port{ipc.address(), channel.id()};
  auto [out_tx, out_rx] = tavmir_async::mpsc::channel<MainMessage>(kTypedCapacity);
  auto [in_tx, in_rx] = tavmir_async::mpsc::channel<Received<ServiceMessage>>(kTypedCapacity);
  tavmir_async::CancellationToken cancel;
  const std::string name(Kind::kName);
  tavmir_log::info(kTarget, "Spawning service '{}' with IPC channel {}", name, channel.id());
  process::Child child = process::Child::spawn(options.program, service_command_line(name, port, enable_gpu));
  const auto pid = static_cast<std::uint32_t>(child.pid());
  ServiceState<Kind> record;
  record.name = name;
  record.outgoing.emplace(std::move(out_tx));
  record.incoming.emplace(std::move(in_rx));
  record.pid = pid;
  auto state = std::make_shared<tavmir_async::Mutex<ServiceState<Kind>>>(std::move(record));
  // A failure from here on destroys the child, which kills it.
  ipc::IpcMainMessage envelope = ipc::IpcMainMessage::Args{tavmir_serde::RawJson::of(args)};
  co_await channel.send(std::move(envelope));
  ipc::manager::ChannelSender sender = channel.sender;
  auto pump = detail::Pump<Kind>{std::move(child), cancel,          std::move(channel.incoming), std::move(out_rx), name,
                                 state,            std::move(in_tx), channel.sender,             pid,
                                 std::move(channel.progress)};
  tavmir_async::spawn(detail::run_message_pump<Kind>(std::move(pump))).detach();
  auto executor = co_await boost::asio::this_coro::executor;
  co_return ServiceHandle(std::move(state), std::move(sender), std::move(cancel), std::move(executor), pid);
}

template <class Kind>
ServiceHandle<Kind>& ServiceHandle<Kind>::operator=(ServiceHandle&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
    channel_ = std::move(other.channel_);
    cancel_ = std::move(other.cancel_);
    executor_ = std::move(other.executor_);
    pid_ = other.pid_;
  }
  return *this;
}

template <class Kind>
ServiceHandle<Kind>::~ServiceHandle() {
  drop();
}

template <class Kind>
void ServiceHandle<Kind>::drop() {
  if (!state_) return;
  // Once the runtime has shut down, its pump is gone and has killed the process.
  if (tavmir_async::accepts_tasks(executor_)) {
    tavmir_async::spawn_on(executor_, detail::terminate_on_drop<Kind>(state_, channel_, cancel_)).detach();
  }
  state_.reset();
}

template <class Kind>
Task<ServiceReceiver<typename Kind::ServiceMessage>> ServiceHandle<Kind>::take_receiver() {
  std::optional<ServiceReceiver<ServiceMessage>> receiver;
  {
    auto guard = co_await state_->lock();
    std::string prefix = handle_prefix(guard->name, guard->pid);
    if (guard->status.is_exited()) throw tavmir::Error(prefix + "] service is already terminated");
    if (!guard->incoming) throw tavmir::Error(prefix + "] service receiver is not available");
    receiver = std::move(guard->incoming);
    guard->incoming.reset();
  }
  co_return std::move(*receiver);
}

template <class Kind>
Task<void> ServiceHandle<Kind>::send(MainMessage message) {
  std::optional<tavmir_async::mpsc::Sender<MainMessage>> outgoing;
  std::string prefix;
  {
    auto guard = co_await state_->lock();
    prefix = handle_prefix(guard->name, guard->pid);
    if (guard->status.is_exited()) throw tavmir::Error(prefix + "] service is already terminated");
    outgoing = guard->outgoing;
  }
  // The wait for room holds no lock: the pump takes the lock to record Ready meanwhile.
  bool sent = true;
  try {
    co_await outgoing->send(std::move(message));
  } catch (const tavmir_async::ChannelClosed&) {
    sent = false;
  }
  if (sent) co_return;
  bool exited = false;
  {
    auto guard = co_await state_->lock();
    exited = guard->status.is_exited();
  }
  if (exited) throw tavmir::Error(prefix + "] service is already terminated");
  throw tavmir::Error(prefix + "] failed to send message to service: channel closed");
}

template <class Kind>
Task<ServiceStatus> ServiceHandle<Kind>::lock_state() {
  auto guard = co_await state_->lock();
  co_return guard->status;
}

template <class Kind>
Task<void> ServiceHandle<Kind>::terminate(tavmir_async::Duration limit) {
  co_await detail::terminate_service<Kind>(state_, channel_, cancel_, limit);
}

}  // namespace tavmir::service::handle
