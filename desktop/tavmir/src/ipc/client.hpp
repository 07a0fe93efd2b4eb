#pragma once

// The end of the main socket in every process but the main one. A service process
// connects with its channel id and then exchanges envelopes both ways; a second instance
// connects with channel id 0, hands over its requests and never reads.
//
// The connection is served by two detached tasks on the caller's runtime: a writer that
// takes envelopes from the outgoing queue (4096 places) and writes them as frames, and, for
// a service, a reader that puts the frames it reads into the incoming queue (4096 places).
// The owner only sends and receives. Destroying the client cancels both tasks; envelopes
// still queued then may or may not be written (flush() first to make sure).
//
// An envelope sent with try_send_tracked comes with its Delivery: the writer marks it read
// once the main process has taken the whole frame off the connection, looking after each
// write and every 5 ms while some are unread. The kernel counts what is still unread with
// its buffers' overhead, so a mark may come late, never early.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "ipc/envelope.hpp"
#include "ipc/port.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/time.hpp"

namespace tavmir::ipc::client {

// Whether the peer has read an envelope off the connection. Marked once; an envelope that
// is never written (the connection ended first) stays unread.
class Delivery {
 public:
  bool read() const { return read_.load(std::memory_order_acquire); }
  void mark_read() { read_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> read_{false};
};

class IpcClient {
 public:
  static constexpr std::size_t kQueueCapacity = 4096;

  // Connects as a service, starts the reader and the writer and queues Register with the
  // port's id, so that it is the first frame. Returns the client and the incoming queue.
  // Throws the conversion or connection error.
  static Task<std::pair<IpcClient, tavmir_async::mpsc::Receiver<IpcMainMessage>>> connect(IpcPort port);

  // Connects as a second instance: no reader. Register with the port's id (0) is queued.
  static Task<IpcClient> connect_external(IpcPort port);

  IpcClient(IpcClient&&) noexcept;
  IpcClient& operator=(IpcClient&&) noexcept;
  ~IpcClient();

  // Queues the envelope, waiting for a place (places go first come, first served). Throws
  // tavmir_async::ChannelClosed ("channel closed") once the writer has ended.
  Task<void> send(IpcServiceMessage message);

  // Queues without waiting: false when the queue is full (the envelope is dropped).
  // Throws tavmir::Error "Service IPC channel closed" once the writer has ended.
  bool try_send(IpcServiceMessage message);
  // The same, with the envelope's Delivery (null when the queue is full).
  std::shared_ptr<const Delivery> try_send_tracked(IpcServiceMessage message);

  // Waits until every envelope queued before this call has been written and read by the
  // main process. Throws when the writer ended first ("channel closed", after its own
  // error line), when the main process closed the connection, or tavmir_async::Elapsed
  // when `limit` passes first.
  Task<void> flush(tavmir_async::Duration limit);

 private:
  struct State;
  explicit IpcClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavmir::ipc::client
