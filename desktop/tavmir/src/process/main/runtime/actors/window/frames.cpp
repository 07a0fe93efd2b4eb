#include "process/main/runtime/actors/window/frames.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "tavmir_log/log.hpp"
#include "tavmir_sample/video.hpp"

namespace tavmir::process::main::runtime::actors::window {

FrameOutcome push_frame(const WindowActorHandle& window, const tavmir_shared_pool::ConsumerPool& pool,
                        std::string channel, tavmir_sample::VideoSamplePacket packet, bool deliver,
                        const char* log_target, std::string_view undecodable, std::string_view window_gone) {
  std::shared_ptr<const tavmir_sample::VideoSample> sample;
  try {
    sample = std::move(packet).into_sample(pool);
  } catch (const tavmir_shared_pool::BoundExceeded&) {
    return FrameOutcome::Dropped;  // the pool has said so, at most once a second
  } catch (const std::exception& e) {
    tavmir_log::warn(log_target, "{}{}", undecodable, e.what());
    return FrameOutcome::Undecodable;
  }
  if (!deliver) return FrameOutcome::Dropped;
  std::vector<ChannelFrame> frames;
  frames.push_back(ChannelFrame{std::move(channel), sample->width(), sample->height(), sample});
  try {
    window.push_channel_data(std::move(frames));
  } catch (const std::exception& e) {
    tavmir_log::error(log_target, "{}{}", window_gone, e.what());
    return FrameOutcome::Dropped;
  }
  return FrameOutcome::Pushed;
}

}  // namespace tavmir::process::main::runtime::actors::window
