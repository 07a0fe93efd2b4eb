#pragma once

// An actor never waits for room in its own queue, which only it empties. What it queues for
// itself and finds no room for waits here, in order, and moves on to the queue as room
// frees, behind what was already waiting there.

#include <deque>
#include <utility>

#include "tavmir_async/mpsc.hpp"

namespace tavmir::process::main::runtime::actors {

template <typename T>
class Backlog {
 public:
  explicit Backlog(tavmir_async::mpsc::Sender<T> own) : own_(std::move(own)) {}

  void push(T value) {
    items_.push_back(std::move(value));
    flush();
  }
  // Call before every wait on the queue.
  void flush() {
    while (!items_.empty()) {
      auto outcome = own_.try_send(std::move(items_.front()));
      if (outcome.ok()) {
        items_.pop_front();
        continue;
      }
      // The queue never closes while its actor holds this sender; keep it for later.
      if (outcome.value()) items_.front() = std::move(*outcome.value());
      return;
    }
  }
  const tavmir_async::mpsc::Sender<T>& sender() const { return own_; }
  std::size_t size() const { return items_.size(); }

 private:
  tavmir_async::mpsc::Sender<T> own_;
  std::deque<T> items_;
};

}  // namespace tavmir::process::main::runtime::actors
