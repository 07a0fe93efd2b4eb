#include "ipc/client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "ipc/frame.hpp"
#include "ipc/task_util.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::ipc::client {
namespace {

namespace mpsc = tavmir_async::mpsc;
namespace oneshot = tavmir_async::oneshot;
using tavmir_async::CancellationToken;

constexpr std::string_view kTarget = "tavmir::ipc::client";
constexpr auto kDrainPoll = std::chrono::milliseconds(5);
// A frame's length before its payload.
constexpr std::uint64_t kFrameHeaderBytes = 4;

}  // namespace

// A request to report once everything queued before it has been read by the peer; the
// answer is empty on success.
struct FlushRequest {
  tavmir_async::oneshot::Sender<std::exception_ptr> reply;
};

// What travels on the outgoing queue: an envelope, or a flush request behind them.
struct Outgoing {
  std::variant<IpcServiceMessage, FlushRequest> item;
  std::shared_ptr<Delivery> delivery;
};

namespace {

// Waits until the peer has read everything written so far; a failure if it has gone.
Task<std::exception_ptr> drain(WriteHalf& writer, const oneshot::Sender<std::exception_ptr>& reply) {
  while (true) {
    try {
      if (writer.peer_closed()) {
        co_return std::make_exception_ptr(Error("The main process closed the connection"));
      }
      if (writer.unread_by_peer() == 0) co_return nullptr;
    } catch (const std::exception&) {
      co_return std::current_exception();
    }
    if (reply.is_closed()) co_return nullptr;  // nobody waits for the answer any more
    co_await tavmir_async::sleep(kDrainPoll);
  }
}

Task<void> write_loop(WriteHalf writer, mpsc::Receiver<Outgoing> outgoing) {
  // Bytes written so far, and the tracked envelopes whose frames end at or before an offset
  // the peer has not read up to yet.
  std::uint64_t written = 0;
  std::deque<std::pair<std::uint64_t, std::shared_ptr<Delivery>>> unread;
  auto settle = [&] {
    if (unread.empty()) return;
    std::size_t queued = 0;
    try {
      queued = writer.unread_by_peer();
    } catch (const std::exception&) {
      unread.clear();  // nothing more can be told: they stay unread
      return;
    }
    // At least what the peer has read: the kernel counts its buffers' whole size.
    const std::uint64_t through = written - std::min<std::uint64_t>(queued, written);
    while (!unread.empty() && unread.front().first <= through) {
      unread.front().second->mark_read();
      unread.pop_front();
    }
  };
  while (true) {
    std::optional<Outgoing> next;
    if (unread.empty()) {
      next = co_await outgoing.recv();
    } else {
      auto r = co_await tavmir_async::select_biased(tavmir_async::branch<"next">(outgoing.recv_op()),
                                                    tavmir_async::branch<"poll">(tavmir_async::sleep_op(kDrainPoll)));
      if (r.is<"poll">()) {
        settle();
        continue;
      }
      next = std::move(r.get<"next">());
    }
    if (!next) {
      tavmir_log::debug(kTarget, "Service IPC channel closed");
      co_return;
    }
    if (auto* flush = std::get_if<FlushRequest>(&next->item)) {
      std::exception_ptr outcome = co_await drain(writer, flush->reply);
      flush->reply.send(outcome);
      settle();
      continue;
    }
    std::optional<std::string> failure;
    try {
      std::string text;
      serialize(std::get<IpcServiceMessage>(next->item), text);
      co_await write_frame_payload(writer, text);
      written += kFrameHeaderBytes + text.size();
    } catch (const std::exception& e) {
      rethrow_if_abort(e);
      failure = describe(std::current_exception());
    }
    if (failure) {
      // Ending drops the queue's receiving end: later sends fail.
      tavmir_log::error(kTarget, "Failed to send IPC message: {}", *failure);
      co_return;
    }
    if (next->delivery) unread.emplace_back(written, std::move(next->delivery));
    settle();
  }
}

Task<void> read_loop(ReadHalf reader, mpsc::Sender<IpcMainMessage> incoming) {
  while (true) {
    std::optional<IpcMainMessage> message;
    std::optional<std::string> failure;
    bool ended = false;
    try {
      message.emplace(co_await read_frame(reader));
    } catch (const EndOfStream& e) {
      // The main process has closed the connection, as it does when it quits.
      failure = e.what();
      ended = true;
    } catch (const std::exception& e) {
      rethrow_if_abort(e);
      failure = describe(std::current_exception());
    }
    if (failure) {
      if (ended) {
        tavmir_log::info(kTarget, "Failed to read IPC message: {}", *failure);
      } else {
        tavmir_log::error(kTarget, "Failed to read IPC message: {}", *failure);
      }
      co_return;
    }
    bool delivered = true;
    try {
      co_await incoming.send(std::move(*message));
    } catch (const tavmir_async::ChannelClosed&) {
      delivered = false;
    }
    if (!delivered) {
      tavmir_log::error(kTarget, "Unable to send IPC message: channel closed");
      co_return;
    }
  }
}

// Runs `body` until it ends or the token is cancelled, whichever comes first.
Task<void> until_cancelled(CancellationToken token, Task<void> body) {
  AbortOnExit inner(tavmir_async::spawn(std::move(body)));
  try {
    auto which = co_await tavmir_async::select(tavmir_async::branch<"body">(inner.handle.join_op()),
                                               tavmir_async::branch<"stop">(token.cancelled_op()));
    if (which.is<"stop">()) tavmir_log::trace(kTarget, "IPC client terminated");
  } catch (const tavmir_async::JoinError&) {
    // A fatal stop of the body: its own panic line has told it.
  }
}

}  // namespace

struct IpcClient::State {
  State(mpsc::Sender<Outgoing> tx, CancellationToken t) : outgoing(std::move(tx)), token(std::move(t)) {}
  ~State() { token.cancel(); }
  mpsc::Sender<Outgoing> outgoing;
  CancellationToken token;
};

IpcClient::IpcClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
IpcClient::IpcClient(IpcClient&&) noexcept = default;
IpcClient& IpcClient::operator=(IpcClient&&) noexcept = default;
IpcClient::~IpcClient() = default;

Task<std::pair<IpcClient, mpsc::Receiver<IpcMainMessage>>> IpcClient::connect(IpcPort port) {
  LocalSocketName name = to_local_socket_name(port.name);
  LocalStream stream = co_await LocalStream::connect(name);
  auto [reader, writer] = std::move(stream).into_split();
  auto [in_tx, in_rx] = mpsc::channel<IpcMainMessage>(kQueueCapacity);
  auto [out_tx, out_rx] = mpsc::channel<Outgoing>(kQueueCapacity);
  CancellationToken token;
  tavmir_async::spawn(until_cancelled(token, read_loop(std::move(reader), std::move(in_tx)))).detach();
  tavmir_async::spawn(until_cancelled(token, write_loop(std::move(writer), std::move(out_rx)))).detach();
  IpcClient client(std::make_unique<State>(std::move(out_tx), token));
  auto hello = IpcServiceMessage{IpcServiceMessage::Register{port.id}};
  co_await client.send(std::move(hello));
  co_return std::pair<IpcClient, mpsc::Receiver<IpcMainMessage>>(std::move(client), std::move(in_rx));
}

Task<IpcClient> IpcClient::connect_external(IpcPort port) {
  LocalSocketName name = to_local_socket_name(port.name);
  LocalStream stream = co_await LocalStream::connect(name);
  auto halves = std::move(stream).into_split();
  WriteHalf writer = std::move(halves.second);  // the read half goes now: nothing is read
  auto [out_tx, out_rx] = mpsc::channel<Outgoing>(kQueueCapacity);
  CancellationToken token;
  tavmir_async::spawn(until_cancelled(token, write_loop(std::move(writer), std::move(out_rx)))).detach();
  IpcClient client(std::make_unique<State>(std::move(out_tx), token));
  auto hello = IpcServiceMessage{IpcServiceMessage::Register{port.id}};
  co_await client.send(std::move(hello));
  co_return client;
}

Task<void> IpcClient::send(IpcServiceMessage message) {
  auto item = Outgoing{std::move(message), nullptr};
  bool queued = true;
  try {
    co_await state_->outgoing.send(std::move(item));
  } catch (const tavmir_async::ChannelClosed&) {
    queued = false;
  }
  if (!queued) throw tavmir_async::ChannelClosed();
}

bool IpcClient::try_send(IpcServiceMessage message) {
  auto r = state_->outgoing.try_send(Outgoing{std::move(message), nullptr});
  if (r.is_closed()) throw Error("Service IPC channel closed");
  return r.ok();
}

std::shared_ptr<const Delivery> IpcClient::try_send_tracked(IpcServiceMessage message) {
  auto delivery = std::make_shared<Delivery>();
  auto r = state_->outgoing.try_send(Outgoing{std::move(message), delivery});
  if (r.is_closed()) throw Error("Service IPC channel closed");
  if (!r.ok()) return nullptr;
  return delivery;
}

Task<void> IpcClient::flush(tavmir_async::Duration limit) {
  auto deadline = tavmir_async::Clock::now() + limit;
  auto [reply_tx, reply_rx] = oneshot::channel<std::exception_ptr>();
  auto item = Outgoing{FlushRequest{std::move(reply_tx)}, nullptr};
  bool queued = true;
  try {
    auto r = co_await tavmir_async::select_biased(
        tavmir_async::branch<"queued">(state_->outgoing.send_op(std::move(item))),
        tavmir_async::branch<"deadline">(tavmir_async::sleep_until_op(deadline)));
    if (r.is<"deadline">()) throw tavmir_async::Elapsed();
  } catch (const tavmir_async::ChannelClosed&) {
    queued = false;
  }
  if (!queued) throw tavmir_async::ChannelClosed();
  // Closed without an answer when the writer ends before it gets there.
  auto r = co_await tavmir_async::select_biased(
      tavmir_async::branch<"answer">(reply_rx.recv_op()),
      tavmir_async::branch<"deadline">(tavmir_async::sleep_until_op(deadline)));
  if (r.is<"deadline">()) throw tavmir_async::Elapsed();
  if (std::exception_ptr outcome = r.get<"answer">()) std::rethrow_exception(outcome);
}

}  // namespace tavmir::ipc::client
