#include "ipc/manager.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "ipc/frame.hpp"
#include "ipc/task_util.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/map.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::ipc::manager {

namespace detail {

// Connections of one kind that any process of the user can open without end: at most `max`
// are kept (a new one drops the oldest), and each is dropped once its time limit passes;
// `touch` starts a connection's time again. Entries are added by a connection's task and
// removed by the same task before its descriptors close, so a descriptor that is shut down
// here is always the connection's own.
class BoundedConnections {
 public:
  struct Texts {
    const char* crowded;  // why a connection dropped for a newer one was
    const char* expired;  // why one whose time ran out was
  };

  BoundedConnections(std::size_t max, tavmir_async::Duration limit, Texts texts)
      : max_(max), limit_(limit), texts_(texts) {}

  std::size_t max() const { return max_; }

  struct Added {
    std::uint64_t id;
    bool first_drop;  // the first connection dropped for want of room since the last calm
  };

  Added add(int fd) {
    std::lock_guard lock(mutex_);
    bool first_drop = false;
    if (live_ >= max_) {
      for (auto& e : entries_) {
        if (e.dropped != nullptr) continue;
        drop(e, texts_.crowded, true);
        first_drop = !crowded_;
        crowded_ = true;
        break;
      }
    }
    entries_.push_back({next_id_, fd, tavmir_async::Clock::now() + limit_, nullptr, false});
    ++live_;
    return {next_id_++, first_drop};
  }

  // Notes connections dropped for want of room; true for the first since the last calm.
  bool note_crowded() {
    std::lock_guard lock(mutex_);
    return !std::exchange(crowded_, true);
  }

  void touch(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      if (e.id == id) {
        e.deadline = tavmir_async::Clock::now() + limit_;
        return;
      }
    }
  }

  struct Removed {
    const char* dropped = nullptr;  // why the connection was dropped, if it was
    bool crowded = false;           // for a newer one
  };
  Removed remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id != id) continue;
      Removed removed{it->dropped, it->crowded};
      if (removed.dropped == nullptr) --live_;
      entries_.erase(it);
      if (live_ < max_ / 2) crowded_ = false;
      return removed;
    }
    return {};
  }

  void expire(tavmir_async::Instant now) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      if (e.dropped == nullptr && e.deadline <= now) drop(e, texts_.expired, false);
    }
  }

 private:
  struct Entry {
    std::uint64_t id;
    int fd;
    tavmir_async::Instant deadline;
    const char* dropped;
    bool crowded;
  };
  // The pending read of its task sees the end of the stream and ends it.
  void drop(Entry& e, const char* why, bool crowded) {
    ::shutdown(e.fd, SHUT_RDWR);
    e.dropped = why;
    e.crowded = crowded;
    --live_;
  }

  const std::size_t max_;
  const tavmir_async::Duration limit_;
  const Texts texts_;
  std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
  std::size_t live_ = 0;       // entries not dropped
  std::uint64_t next_id_ = 1;
  bool crowded_ = false;
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "tavmir::ipc::manager";
using detail::BoundedConnections;

constexpr std::size_t kMaxUnregistered = 64;
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// A second instance lingers a second after its last request: five leave it room.
constexpr std::size_t kMaxExternal = 32;
constexpr auto kExternalIdleTimeout = std::chrono::seconds(5);

constexpr const char* kUnregisteredCrowdedWarning =
    "More than {} IPC connections without a connect message: dropping the oldest";
constexpr const char* kExternalCrowdedWarning = "More than {} second-instance IPC connections: dropping the oldest";

// A connection dropped by its bound: a peer that misbehaves, or one crowded out.
class Dropped : public Error {
 public:
  Dropped(const char* why, bool crowded) : Error(std::string(why)), crowded_(crowded) {}
  bool crowded() const { return crowded_; }

 private:
  bool crowded_;
};

// Holds a connection's entry among its kind until it moves on or ends.
class BoundedEntry {
 public:
  BoundedEntry(std::shared_ptr<BoundedConnections> all, int fd, const char* crowded_warning)
      : all_(std::move(all)) {
    if (!all_) return;
    auto added = all_->add(fd);
    id_ = added.id;
    if (added.first_drop) tavmir_log::warn(kTarget, "{}", fmt::format(fmt::runtime(crowded_warning), all_->max()));
  }
  ~BoundedEntry() { (void)release(); }
  BoundedEntry(const BoundedEntry&) = delete;
  BoundedEntry& operator=(const BoundedEntry&) = delete;
  void touch() {
    if (all_) all_->touch(id_);
  }
  BoundedConnections::Removed release() {
    if (!all_) return {};
    return std::exchange(all_, nullptr)->remove(id_);
  }
  // Throws Dropped when the connection was dropped (its read then failed for that).
  void throw_if_dropped() {
    auto removed = release();
    if (removed.dropped != nullptr) throw Dropped(removed.dropped, removed.crowded);
  }

 private:
  std::shared_ptr<BoundedConnections> all_;
  std::uint64_t id_ = 0;
};

std::string current_error() { return Error::from_current().alternate_form(); }

Task<void> serve_external_client(ReadHalf& reader, SharedState state) {
  tavmir_log::debug(kTarget, "External client connected");
  std::optional<tavmir_async::broadcast::Sender<ExternalMessage>> sender;
  std::shared_ptr<BoundedConnections> external;
  {
    auto guard = co_await state->lock();
    sender.emplace(guard->external_sender);
    external = guard->external;
  }
  // The halves outlive it (they are the caller's).
  BoundedEntry entry(std::move(external), reader.native_handle(), kExternalCrowdedWarning);
  while (true) {
    std::optional<IpcServiceMessage> message;
    std::optional<std::string> failure;
    try {
      message.emplace(co_await read_frame(reader, kExternalFrame));
    } catch (const std::exception& e) {
      rethrow_if_abort(e);
      failure = current_error();
    }
    if (failure) {
      entry.throw_if_dropped();
      tavmir_log::debug(kTarget, "Failed to read incoming IPC message, service is probably closed. Terminating: {}",
                 *failure);
      co_return;
    }
    entry.touch();
    auto* payload = std::get_if<IpcServiceMessage::Payload>(&message->value);
    if (payload == nullptr) continue;  // a further Register or Ready means nothing here
    std::optional<IpcExternalMessage> request;
    try {
      request.emplace(external_message_from_value(payload->value));
    } catch (const std::exception&) {
      tavmir_log::error(kTarget, "Failed to parse external message: {}", current_error());
      continue;
    }
    try {
      sender->send(std::make_shared<const IpcExternalMessage>(std::move(*request)));
    } catch (const tavmir_async::ChannelClosed&) {
      tavmir_log::error(kTarget, "Failed to send IPC message from external client: channel closed");
      co_return;
    }
  }
}

// Reads the service's frames into its channel's incoming queue until the service goes (or
// sends what cannot be read), or nobody takes them any more; then cancels `closed`.
Task<void> forward_service_messages(ReadHalf reader, IncomingEntry channel, tavmir_async::CancellationToken closed) {
  struct CancelOnExit {
    tavmir_async::CancellationToken token;
    std::shared_ptr<ConnectionProgress> progress;
    ~CancelOnExit() {
      progress->read_to_end.cancel();
      token.cancel();
    }
  } cancel_on_exit{closed, channel.progress};
  while (true) {
    std::optional<std::string> failure;
    std::optional<ServiceEnvelope> envelope;
    try {
      std::string payload = co_await read_frame_payload(reader, FrameSide::Manager, channel.limits.max_length);
      FrameTicket ticket = co_await channel.budget->acquire(payload.size());
      envelope.emplace(ServiceEnvelope{decode_frame(std::move(payload), channel.limits), std::move(ticket)});
    } catch (const FrameTooLarge& e) {
      // The frame's own bound is the service kind's: its size text is that of any frame too large.
      failure = fmt::format("Read IPC Message size too large: {}", e.length());
    } catch (const std::exception& e) {
      rethrow_if_abort(e);
      failure = current_error();
    }
    if (failure) {
      tavmir_log::debug(kTarget, "Failed to read incoming IPC message, service is probably closed. Terminating: {}",
                        *failure);
      co_return;
    }
    bool delivered = true;
    try {
      co_await channel.sender.send(std::move(*envelope));
    } catch (const tavmir_async::ChannelClosed&) {
      delivered = false;
    }
    if (!delivered) {
      tavmir_log::error(kTarget, "Failed to send IPC message from service: channel closed");
      co_return;
    }
  }
}

Task<void> serve_service(std::uint32_t id, ReadHalf reader, WriteHalf& writer, SharedState state) {
  tavmir_log::debug(kTarget, "Service connected with IPC channel ID {}", id);
  std::optional<tavmir_async::mpsc::Receiver<IpcMainMessage>> outgoing;
  {
    auto guard = co_await state->lock();
    auto it = guard->outgoing_receivers.find(id);
    if (it != guard->outgoing_receivers.end()) {
      outgoing.emplace(std::move(it->second));
      guard->outgoing_receivers.erase(it);
    }
  }
  if (!outgoing) throw Error::format("IPC channel with ID {} does not exist", id);
  std::optional<IncomingEntry> incoming;
  {
    auto guard = co_await state->lock();
    if (const IncomingEntry* entry = tavmir::lookup(guard->incoming_senders, id)) incoming.emplace(*entry);
  }
  // Gone only when its owner let go of the channel before the service came.
  if (!incoming) throw Error::format("IPC channel with ID {} does not exist", id);
  state.reset();
  incoming->progress->joined.store(true, std::memory_order_release);
  tavmir_async::CancellationToken closed;
  tavmir_async::spawn(forward_service_messages(std::move(reader), std::move(*incoming), closed)).detach();
  while (true) {
    auto next = co_await tavmir_async::select(tavmir_async::branch<"message">(outgoing->recv_op()),
                                              tavmir_async::branch<"closed">(closed.cancelled_op()));
    if (next.is<"closed">()) {
      tavmir_log::info(kTarget, "IPC connection closed for channel {}", id);
      co_return;
    }
    std::optional<IpcMainMessage> message = std::move(next.get<"message">());
    if (!message) co_return;  // every sending end is gone
    std::optional<std::string> failure;
    bool peer_gone = false;
    try {
      co_await client::write_frame(writer, std::move(*message));
    } catch (const std::system_error& e) {
      // The service shut its end while a message was on its way (it is ending): the reader
      // is about to see the same.
      peer_gone = e.code() == std::errc::broken_pipe || e.code() == std::errc::connection_reset;
      failure = current_error();
    } catch (const std::exception& e) {
      rethrow_if_abort(e);
      failure = current_error();
    }
    if (peer_gone) {
      tavmir_log::info(kTarget, "IPC connection closed for channel {}: {}", id, *failure);
      co_return;
    }
    if (failure) throw Error(fmt::format("Failed to send IPC message to service: {}", *failure));
  }
}

Task<void> serve(LocalStream stream, SharedState state) {
  // Both halves live as long as the connection is served: a second instance learns from
  // the end of the connection that its requests were not all taken.
  auto [reader, writer] = std::move(stream).into_split();
  std::shared_ptr<BoundedConnections> unregistered;
  {
    auto guard = co_await state->lock();
    unregistered = guard->unregistered;
  }
  // Declared after the halves, so that it goes before they close.
  BoundedEntry entry(std::move(unregistered), reader.native_handle(), kUnregisteredCrowdedWarning);
  std::optional<IpcServiceMessage> read;
  std::exception_ptr failure;
  try {
    read.emplace(co_await read_frame(reader, kConnectFrame));
  } catch (const std::exception& e) {
    rethrow_if_abort(e);
    failure = std::current_exception();
  }
  entry.throw_if_dropped();
  if (failure) std::rethrow_exception(failure);
  IpcServiceMessage first = std::move(*read);
  const auto* hello = std::get_if<IpcServiceMessage::Register>(&first.value);
  if (hello == nullptr) throw Error(fmt::format("Expected a connect message, got {}", variant_name(first)));
  if (hello->value == 0) {
    co_await serve_external_client(reader, std::move(state));
    co_return;
  }
  co_await serve_service(hello->value, std::move(reader), writer, std::move(state));
}

// The process (or the system) is out of descriptors or memory: the pending connection stays
// queued and the next accept fails the same way at once.
bool out_of_resources(const std::exception& e) {
  const auto* se = dynamic_cast<const std::system_error*>(&e);
  if (se == nullptr || se->code().category() != std::generic_category()) return false;
  int err = se->code().value();
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

Task<void> expire_loop(std::weak_ptr<BoundedConnections> unregistered, std::weak_ptr<BoundedConnections> external) {
  while (true) {
    co_await tavmir_async::sleep(std::chrono::milliseconds(250));
    auto now = tavmir_async::Clock::now();
    auto first = unregistered.lock();
    auto second = external.lock();
    if (!first && !second) co_return;
    if (first) first->expire(now);
    if (second) second->expire(now);
  }
}

Task<void> accept_loop(LocalListener listener, SharedState state, std::shared_ptr<BoundedConnections> unregistered) {
  constexpr auto kStarvedPause = std::chrono::milliseconds(100);
  // Whether the last accept failed for want of resources: such a run is logged once.
  bool starved = false;
  while (true) {
    std::optional<LocalListener::Batch> batch;
    bool pause = false;
    try {
      batch.emplace(co_await listener.accept_batch(unregistered->max()));
    } catch (const std::exception& e) {
      rethrow_if_abort(e);
      bool resources = out_of_resources(e);
      if (!resources || !starved) {
        tavmir_log::error(kTarget, "There was an error with an incoming IPC connection: {}", current_error());
      }
      starved = pause = resources;
    }
    if (pause) {
      co_await tavmir_async::sleep(kStarvedPause);
      continue;
    }
    if (!batch) continue;
    starved = false;
    for (const auto& why : batch->refused) {
      tavmir_log::error(kTarget, "There was an error with an incoming IPC connection: {}", why);
    }
    // A flood: only the newest connections of it get a chance to register.
    if (batch->dropped > 0 && unregistered->note_crowded()) {
      tavmir_log::warn(kTarget, "{}", fmt::format(fmt::runtime(kUnregisteredCrowdedWarning), unregistered->max()));
    }
    for (auto& stream : batch->streams) tavmir_async::spawn(handle_connection(std::move(stream), state)).detach();
  }
}

}  // namespace

Task<void> handle_connection(LocalStream stream, SharedState state) {
  std::optional<std::string> failure;
  bool crowded_out = false;
  try {
    co_await serve(std::move(stream), std::move(state));
  } catch (const Dropped& e) {
    crowded_out = e.crowded();
    failure = e.what();
  } catch (const std::exception& e) {
    rethrow_if_abort(e);
    failure = current_error();
  }
  if (!failure) co_return;
  // Crowded-out connections come in floods; the flood itself was warned about once.
  if (crowded_out) {
    tavmir_log::debug(kTarget, "There was an error with an IPC connection: {}", *failure);
  } else {
    tavmir_log::error(kTarget, "There was an error with an IPC connection: {}", *failure);
  }
}

Task<IpcManagerHandle> IpcManagerHandle::create(IpcName address) {
  LocalSocketName name = with_context("Failed to obtain the IPC server address name.",
                                      [&] { return to_local_socket_name(address); });
  tavmir_log::info(kTarget, "Starting IPC listener on: {}", address);
  auto executor = co_await boost::asio::this_coro::executor;
  LocalListener listener =
      with_context("Failed to create the IPC listener.", [&] { return LocalListener::bind(name, executor); });
  tavmir_log::info(kTarget, "Service IPC listener started on: {}", address);
  auto state = std::make_shared<tavmir_async::Mutex<IpcManagerState>>();
  auto unregistered = std::make_shared<BoundedConnections>(
      kMaxUnregistered, kConnectTimeout,
      BoundedConnections::Texts{"dropped for a newer connection: too many connections without a connect message",
                                "no connect message within 5 seconds"});
  auto external = std::make_shared<BoundedConnections>(
      kMaxExternal, kExternalIdleTimeout,
      BoundedConnections::Texts{"dropped for a newer connection: too many second-instance connections",
                                "second instance idle for 5 seconds"});
  {
    auto guard = co_await state->lock();
    guard->unregistered = unregistered;
    guard->external = external;
  }
  tavmir_async::spawn(expire_loop(unregistered, external)).detach();
  tavmir_async::spawn(accept_loop(std::move(listener), state, unregistered)).detach();
  co_return IpcManagerHandle(std::move(address), std::move(state));
}

Task<void> ChannelSender::send(IpcMainMessage message) const {
  bool queued = true;
  auto sender = queue;
  try {
    co_await sender.send(std::move(message));
  } catch (const tavmir_async::ChannelClosed&) {
    queued = false;
  }
  if (!queued) throw tavmir_async::ChannelClosed();
}

Task<IpcChannel> IpcManagerHandle::create_channel(FrameLimits limits) const {
  std::uint32_t id = 0;
  {
    auto guard = co_await state_->lock();
    id = guard->next_channel_id++;
    if (guard->next_channel_id == 0) guard->next_channel_id = 1;  // 0 is a second instance's
  }
  auto [out_tx, out_rx] = tavmir_async::mpsc::channel<IpcMainMessage>(IpcChannel::kCapacity);
  auto [in_tx, in_rx] = tavmir_async::mpsc::channel<ServiceEnvelope>(IpcChannel::kCapacity);
  auto progress = std::make_shared<ConnectionProgress>();
  {
    auto guard = co_await state_->lock();
    // Channels whose owner has let go of them are forgotten now.
    std::erase_if(guard->incoming_senders, [&](const auto& entry) {
      if (!entry.second.sender.is_closed()) return false;
      guard->outgoing_receivers.erase(entry.first);
      return true;
    });
    if (guard->incoming_senders.contains(id) || guard->outgoing_receivers.contains(id)) {
      throw Error::format("IPC channel with ID {} already exists", id);
    }
    guard->incoming_senders.emplace(id, IncomingEntry{std::move(in_tx), FrameBudget::make(limits.max_length), limits, progress});
    guard->outgoing_receivers.emplace(id, std::move(out_rx));
  }
  co_return IpcChannel{ChannelSender{std::move(out_tx), id}, std::move(in_rx), std::move(progress)};
}

Task<std::size_t> IpcManagerHandle::registered_channels() const {
  auto guard = co_await state_->lock();
  co_return guard->incoming_senders.size();
}

Task<tavmir_async::broadcast::Receiver<ExternalMessage>> IpcManagerHandle::subscribe_external() const {
  auto guard = co_await state_->lock();
  co_return guard->external_sender.subscribe();
}

}  // namespace tavmir::ipc::manager
