#pragma once

// The samples of capture: a frame (display, window or camera) or an audio block, each in
// one buffer of the capture session's pool, so that it crosses processes by reference.

#include <cstdint>
#include <memory>
#include <optional>

#include "tavmir_capture/frame_budget.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_shared_pool/producer.hpp"

namespace tavmir_capture::capture {

// A frame: BGRA or RGBA rows `bytes_per_row` apart, or NV12 (the luma rows, then the chroma
// rows, both `bytes_per_row` apart). The view never reads past the payload: an NV12 payload
// shorter than its luma plane gives that plane cut and an empty chroma plane. Its shared
// planes (what a packet to another process carries) mark it shared first: its buffer and
// its room in the budget wait out the pool's delay once it goes, which a frame only read in
// this process (the encoder's view) does not.
class CaptureVideoSample final : public tavmir_sample::VideoSample,
                                 public std::enable_shared_from_this<CaptureVideoSample> {
 public:
  // Throws for a payload of 4 GiB or more, which a plane table cannot name. `hold` goes with
  // the frame (its source's budget, frame_budget.hpp); `changes`, where its source knows them.
  CaptureVideoSample(tavmir_shared_pool::SharedBuffer buffer, tavmir_time::Time time, uint32_t width, uint32_t height,
                     uint32_t bytes_per_row, tavmir_sample::VideoSampleFormat format,
                     std::shared_ptr<const FrameHold> hold = {},
                     std::optional<tavmir_sample::VideoSampleChanges> changes = std::nullopt);
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  tavmir_time::Time time() const override { return time_; }
  std::unique_ptr<tavmir_sample::VideoSampleData> data() const override;
  std::optional<tavmir_sample::VideoSampleChanges> changes() const override { return changes_; }
  uint32_t bytes_per_row() const { return bytes_per_row_; }
  tavmir_sample::VideoSampleFormat format() const { return format_; }
  std::span<const uint8_t> payload() const { return buffer_.as_slice(); }
  // The buffer's reference for another process, the frame marked shared first.
  const tavmir_shared_pool::SharedBufferRef& share() const;

 private:
  // Goes after the buffer: the room is given back once the pool has the buffer again.
  std::shared_ptr<const FrameHold> hold_;
  tavmir_shared_pool::SharedBuffer buffer_;
  tavmir_time::Time time_;
  uint32_t width_;
  uint32_t height_;
  uint32_t bytes_per_row_;
  tavmir_sample::VideoSampleFormat format_;
  std::optional<tavmir_sample::VideoSampleChanges> changes_;
};

// An audio block: frames × channels interleaved 32-bit floats, exactly the buffer's payload.
// Its shared reference marks its buffer shared, as a frame's shared planes do.
class CaptureAudioSample final : public tavmir_sample::AudioSample,
                                 public std::enable_shared_from_this<CaptureAudioSample> {
 public:
  // `channels` is 1 or 2; another count is a fatal stop "Unsupported channel layout <n>".
  // The values are the first `samples` x `channels` floats of the buffer's payload, which
  // must hold them (a fatal stop otherwise).
  CaptureAudioSample(tavmir_shared_pool::SharedBuffer buffer, tavmir_time::Time time, uint64_t samples,
                     uint32_t channels, uint32_t sample_rate);
  tavmir_sample::AudioSampleFormat format() const override { return tavmir_sample::AudioSampleFormat::PackedF32; }
  uint32_t sample_rate() const override { return sample_rate_; }
  tavmir_sample::AudioSampleChannelLayout channel_layout() const override;
  tavmir_time::Time time() const override { return time_; }
  uint64_t samples() const override { return samples_; }
  std::unique_ptr<tavmir_sample::AudioSampleData> data() const override;
  // The buffer's reference for another process, the buffer marked shared first.
  const tavmir_shared_pool::SharedBufferRef& share() const;

 private:
  tavmir_shared_pool::SharedBuffer buffer_;
  tavmir_time::Time time_;
  uint64_t samples_;
  uint32_t channels_;
  uint32_t sample_rate_;
};

}  // namespace tavmir_capture::capture
