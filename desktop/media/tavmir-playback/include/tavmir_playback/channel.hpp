#pragma once

// The lanes through which producers hand their samples to a playback session. Every item
// carries the number of the request it answers, so the session can throw away what a seek
// made stale. The receiving end never waits: it keeps one item of look-ahead so the session
// can peek, count, skip and drain on its own schedule.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"

namespace tavmir_playback {

// One produced sample, or the end of the source's stream for that request.
template <typename S>
struct SourceItem {
  std::uint32_t seek_id = 0;
  std::optional<S> sample;  // none: Eof

  static SourceItem of(std::uint32_t seek_id, S sample) { return SourceItem{seek_id, std::move(sample)}; }
  static SourceItem eof(std::uint32_t seek_id) { return SourceItem{seek_id, std::nullopt}; }
  bool is_eof() const { return !sample.has_value(); }
};

// What a producer attaches to a frame; the session passes it on without looking into it,
// and the producer's user reads it back by its concrete type.
class SampleMetadata {
 public:
  virtual ~SampleMetadata() = default;
};

struct VideoSourceSample {
  std::shared_ptr<const SampleMetadata> metadata;  // may be empty
  std::shared_ptr<const tavmir_sample::VideoSample> sample;
};

using VideoItem = SourceItem<VideoSourceSample>;
using AudioItem = SourceItem<std::shared_ptr<const tavmir_sample::AudioSample>>;

namespace channel_detail {
[[noreturn]] inline void send_failed(const char* why) {
  throw tavmir::Error(std::string("failed to send value on channel: ") + why);
}
}  // namespace channel_detail

template <typename S>
class SampleSender {
 public:
  using Item = SourceItem<S>;
  explicit SampleSender(tavmir_async::mpsc::Sender<Item> inner) : inner_(std::move(inner)) {}

  // Waits for room; fails once the receiver is gone ("... channel closed").
  tavmir_async::Task<void> send(Item item) const {
    auto inner = inner_;
    try {
      co_await inner.send(std::move(item));
    } catch (const tavmir_async::ChannelClosed&) {
      channel_detail::send_failed("channel closed");
    }
  }
  // Never waits: "... no available capacity" or "... channel closed".
  void try_send(Item item) const {
    auto r = inner_.try_send(std::move(item));
    if (r.ok()) return;
    channel_detail::send_failed(r.is_full() ? "no available capacity" : "channel closed");
  }
  // For plain threads only.
  void blocking_send(Item item) const {
    try {
      inner_.blocking_send(std::move(item));
    } catch (const tavmir_async::ChannelClosed&) {
      channel_detail::send_failed("channel closed");
    }
  }
  // Items the queue takes now without waiting.
  std::size_t capacity() const { return inner_.capacity(); }
  bool is_closed() const { return inner_.is_closed(); }

 private:
  tavmir_async::mpsc::Sender<Item> inner_;
};

template <typename S>
class SampleReceiver {
 public:
  using Item = SourceItem<S>;
  explicit SampleReceiver(tavmir_async::mpsc::Receiver<Item> inner) : inner_(std::move(inner)) {}
  SampleReceiver(SampleReceiver&&) noexcept = default;
  SampleReceiver& operator=(SampleReceiver&&) noexcept = default;

  // The oldest waiting item; none when nothing waits; "channel disconnected" when nothing
  // waits and every sender is gone.
  std::optional<Item> try_recv() {
    if (slot_) return std::exchange(slot_, std::nullopt);
    if (auto item = inner_.try_recv()) return item;
    if (inner_.is_terminated()) {
      // A sender may have sent and gone between the two looks.
      if (auto item = inner_.try_recv()) return item;
      throw tavmir::Error("channel disconnected");
    }
    return std::nullopt;
  }
  // A copy of the oldest waiting item, which stays waiting.
  std::optional<Item> peek() {
    if (!slot_) slot_ = try_recv();
    return slot_;
  }
  // Drops waiting items until the first one of `seek_id` (which stays) or none is left.
  void skip_until(std::uint32_t seek_id) {
    while (true) {
      auto head = peek();
      if (!head || head->seek_id == seek_id) return;
      slot_.reset();
    }
  }
  // Every waiting item, oldest first.
  std::vector<Item> drain() {
    std::vector<Item> out;
    while (auto item = try_recv()) out.push_back(std::move(*item));
    return out;
  }
  std::size_t len() const { return inner_.len() + (slot_ ? 1 : 0); }

 private:
  std::optional<Item> slot_;
  tavmir_async::mpsc::Receiver<Item> inner_;
};

// A lane of `capacity` places (at least 1); the look-ahead slot is not counted.
template <typename S>
std::pair<SampleSender<S>, SampleReceiver<S>> bounded(std::size_t capacity) {
  auto [tx, rx] = tavmir_async::mpsc::channel<SourceItem<S>>(capacity);
  return {SampleSender<S>(std::move(tx)), SampleReceiver<S>(std::move(rx))};
}

using VideoSender = SampleSender<VideoSourceSample>;
using VideoReceiver = SampleReceiver<VideoSourceSample>;
using AudioSender = SampleSender<std::shared_ptr<const tavmir_sample::AudioSample>>;
using AudioReceiver = SampleReceiver<std::shared_ptr<const tavmir_sample::AudioSample>>;

}  // namespace tavmir_playback
