#pragma once

// Named threads whose fatal stops end only themselves and reach whoever joins them.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "tavmir_base/fatal.hpp"

namespace tavmir::thread {

// Names the calling thread: the system name is cut to 15 bytes, the full name is kept for
// log and panic lines.
void set_current_name(std::string name);
// The full name of the calling thread, or "" when it has none.
const std::string& current_name();

// A joined thread that ended with a fatal stop.
class ThreadPanicked : public std::runtime_error {
 public:
  explicit ThreadPanicked(std::string message) : std::runtime_error(std::move(message)) {}
};

template <typename R>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  // The thread this handle held runs on unobserved, as when the handle is dropped.
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      if (thread_.joinable()) thread_.detach();
      thread_ = std::move(other.thread_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~JoinHandle() {
    if (thread_.joinable()) thread_.detach();
  }

  bool joinable() const { return thread_.joinable(); }
  std::thread::id id() const { return thread_.get_id(); }

  // Waits for the thread; returns its result or throws ThreadPanicked.
  R join() {
    if (!thread_.joinable()) throw std::logic_error("thread already joined");
    thread_.join();
    auto& r = state_->result;
    if (std::holds_alternative<FatalStop>(r)) {
      throw ThreadPanicked(std::get<FatalStop>(r).message());
    }
    if constexpr (!std::is_void_v<R>) return std::move(std::get<Value>(r).value);
  }

 private:
  template <typename F>
  friend auto spawn(std::string name, F&& body) -> JoinHandle<std::invoke_result_t<F>>;
  struct Value {
    std::conditional_t<std::is_void_v<R>, std::monostate, R> value;
  };
  struct State {
    std::variant<std::monostate, Value, FatalStop> result;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Starts a named thread running `body`. A fatal stop or an escaping exception ends the
// thread and makes join() throw.
template <typename F>
auto spawn(std::string name, F&& body) -> JoinHandle<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  JoinHandle<R> handle;
  auto state = std::make_shared<typename JoinHandle<R>::State>();
  handle.state_ = state;
  handle.thread_ = std::thread(
      [state, name = std::move(name), body = std::forward<F>(body)]() mutable {
        set_current_name(std::move(name));
        try {
          if constexpr (std::is_void_v<R>) {
            body();
            state->result = typename JoinHandle<R>::Value{};
          } else {
            state->result = typename JoinHandle<R>::Value{body()};
          }
        } catch (FatalStop& stop) {
          state->result = std::move(stop);
        } catch (...) {
          state->result = fatal_from_escaped(std::current_exception());
        }
      });
  return handle;
}

}  // namespace tavmir::thread
