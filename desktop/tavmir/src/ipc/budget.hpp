#pragma once

// The bytes of a service's frames that the main process holds in its queues. A service is
// our child, but its frames are read as a peer's: each one takes its length from the
// channel's budget while it waits in the queues (the manager's, then the service handle's)
// and gives it back when it is taken or dropped. The reader of the connection waits while
// the budget is spent, so one service makes the main process hold at most its budget (one
// frame's worth) besides the frame being read.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"

namespace tavmir::ipc {

using tavmir_async::Task;

class FrameBudget;

// Bytes held from a budget; given back when the ticket goes.
class FrameTicket {
 public:
  FrameTicket() = default;
  FrameTicket(FrameTicket&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  FrameTicket& operator=(FrameTicket&& o) noexcept;
  FrameTicket(const FrameTicket&) = delete;
  FrameTicket& operator=(const FrameTicket&) = delete;
  ~FrameTicket() { release(); }
  std::size_t bytes() const { return bytes_; }
  void release();

 private:
  friend class FrameBudget;
  FrameTicket(std::shared_ptr<FrameBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  std::shared_ptr<FrameBudget> budget_;
  std::size_t bytes_ = 0;
};

class FrameBudget : public std::enable_shared_from_this<FrameBudget> {
 public:
  static std::shared_ptr<FrameBudget> make(std::size_t max_bytes);

  // Waits until `bytes` fit, or nothing is held (a frame may use the whole budget). One
  // waiter at a time: the connection's reader.
  Task<FrameTicket> acquire(std::size_t bytes);

  std::size_t held() const;
  std::size_t max_bytes() const { return max_; }

 private:
  using Freed = std::pair<tavmir_async::mpsc::Sender<char>, tavmir_async::mpsc::Receiver<char>>;
  FrameBudget(std::size_t max_bytes, Freed freed);
  friend class FrameTicket;
  void give_back(std::size_t bytes);

  const std::size_t max_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  // One place: a wake-up for the waiter that is not lost when nobody waits yet.
  tavmir_async::mpsc::Sender<char> freed_tx_;
  tavmir_async::mpsc::Receiver<char> freed_rx_;
};

}  // namespace tavmir::ipc
