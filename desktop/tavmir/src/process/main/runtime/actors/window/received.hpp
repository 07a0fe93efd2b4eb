#pragma once

// A broadcast receive for a select: the lag and the end come back as values, so the loop
// knows which source they came from.

#include <cstdint>
#include <optional>
#include <utility>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/errors.hpp"

namespace tavmir::process::main::runtime::actors::window::detail {

template <typename T>
struct Received {
  std::optional<T> value;
  std::uint64_t lagged = 0;  // with no value: lagged by this many, or (0) closed
  bool closed() const { return !value && lagged == 0; }
};

template <typename T>
class ReceivedOp {
 public:
  using result_type = Received<T>;
  explicit ReceivedOp(tavmir_async::broadcast::Receiver<T>& receiver) : op_(receiver.recv_op()) {}

  bool try_now(tavmir_async::detail::Claim& core, int branch) { return op_.try_now(core, branch); }
  void arm(const tavmir_async::detail::CorePtr& core, int branch, const tavmir_async::Executor* ex) {
    op_.arm(core, branch, ex);
  }
  void disarm() { op_.disarm(); }
  result_type take() {
    try {
      return {op_.take(), 0};
    } catch (const tavmir_async::Lagged& lagged) {
      return {std::nullopt, lagged.missed() == 0 ? 1 : lagged.missed()};
    } catch (const tavmir_async::ChannelClosed&) {
      return {std::nullopt, 0};
    }
  }

 private:
  tavmir_async::broadcast::detail::RecvOp<T> op_;
};

template <typename T>
ReceivedOp<T> received(tavmir_async::broadcast::Receiver<T>& receiver) {
  return ReceivedOp<T>(receiver);
}

}  // namespace tavmir::process::main::runtime::actors::window::detail
