#pragma once

// Failures of channels, locks and tasks, with the texts the rest of the program shows.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavmir_async {

// A send on a closed queue, or a reply channel closed before the answer.
class ChannelClosed : public std::exception {
 public:
  const char* what() const noexcept override { return "channel closed"; }
};

// A failed send that gives the value back.
template <typename T>
class SendError : public ChannelClosed {
 public:
  explicit SendError(T value) : value_(std::move(value)) {}
  T& value() noexcept { return value_; }
  T into_value() && { return std::move(value_); }

 private:
  T value_;
};

// A broadcast receiver fell behind and updates it had not read were overwritten.
class Lagged : public std::exception {
 public:
  explicit Lagged(std::uint64_t missed)
      : missed_(missed), text_("channel lagged by " + std::to_string(missed)) {}
  std::uint64_t missed() const noexcept { return missed_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::uint64_t missed_;
  std::string text_;
};

// A lock that is not available without waiting.
class TryLockError : public std::exception {
 public:
  const char* what() const noexcept override { return "operation would block"; }
};

// A spawned task or blocking job that ended by a fatal stop or was cancelled.
class JoinError : public std::exception {
 public:
  enum class Kind { Panicked, Cancelled };
  JoinError(std::uint64_t id, Kind kind, std::string panic_message = {})
      : id_(id), kind_(kind), panic_message_(std::move(panic_message)),
        text_("task " + std::to_string(id) +
              (kind == Kind::Panicked ? " panicked" : " was cancelled")) {}
  std::uint64_t id() const noexcept { return id_; }
  bool is_panic() const noexcept { return kind_ == Kind::Panicked; }
  bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
  const std::string& panic_message() const noexcept { return panic_message_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::uint64_t id_;
  Kind kind_;
  std::string panic_message_;
  std::string text_;
};

// The outcome of a send that does not wait.
template <typename T>
class TrySend {
 public:
  enum class Status { Sent, Full, Closed };
  static TrySend sent() { return TrySend(Status::Sent, std::nullopt); }
  static TrySend full(T v) { return TrySend(Status::Full, std::move(v)); }
  static TrySend closed(T v) { return TrySend(Status::Closed, std::move(v)); }

  bool ok() const noexcept { return status_ == Status::Sent; }
  explicit operator bool() const noexcept { return ok(); }
  bool is_full() const noexcept { return status_ == Status::Full; }
  bool is_closed() const noexcept { return status_ == Status::Closed; }
  Status status() const noexcept { return status_; }
  // The value that was not sent.
  std::optional<T>& value() noexcept { return value_; }
  // The failure text: "no available capacity" or "channel closed".
  const char* message() const noexcept {
    switch (status_) {
      case Status::Full:
        return "no available capacity";
      case Status::Closed:
        return "channel closed";
      default:
        return "";
    }
  }

 private:
  TrySend(Status s, std::optional<T> v) : status_(s), value_(std::move(v)) {}
  Status status_;
  std::optional<T> value_;
};

}  // namespace tavmir_async
