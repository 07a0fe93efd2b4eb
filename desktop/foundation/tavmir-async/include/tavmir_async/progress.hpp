#pragma once

// The sending end of a broadcast channel of progress fractions, for blocking jobs (the
// media codecs) whose headers should not pull in the async toolkit. Made from a
// broadcast::Sender<float> by code that has the channel; the job sends without waiting.

#include <memory>

namespace tavmir_async {

namespace broadcast {
template <typename T>
class Sender;
}

class ProgressSender {
 public:
  explicit ProgressSender(broadcast::Sender<float> sender);
  ProgressSender(ProgressSender&&) noexcept;
  ProgressSender& operator=(ProgressSender&&) noexcept;
  ~ProgressSender();

  // Throws ChannelClosed ("channel closed", tavmir_async/errors.hpp) when no receiver is
  // left.
  void send(float value) const;

 private:
  std::unique_ptr<broadcast::Sender<float>> sender_;
};

}  // namespace tavmir_async
