/*
 * Turns away picture packets older than kMaxAge but keeps each channel's last sample in held_,
 * until a fresh one replaces it or take_held collects it.
 */
#include "tavmir_log/log.hpp"
#include "tavmir_window_host/requests.hpp"

namespace tavmir_window::manager {

bool StaleFilter::admit(const WindowManagerPacket& packet, Clock::time_point now) {
  // Reports the skips as one sum, at most once per kReportEvery.
  if (now - last_report_ > kReportEvery && skipped_ > 0) {
    tavmir_log::warn("tavmir_window::manager", "Skipped {} window requests", skipped_);
    skipped_ = 0;
    last_report_ = now;
  }
  // Only frames age: a busy loop must not work through a backlog of old pictures.
  const auto* frames = std::get_if<WindowRequest::PushChannelData>(&packet.request.value);
  if (frames == nullptr) return true;
  if (now - packet.created > kMaxAge) {
    ++skipped_;
    for (const auto& [channel, sample] : frames->frames) held_[channel] = sample;
    return false;
  }
  // Left in place, the held sample would come out later than this newer one.
  for (const auto& [channel, sample] : frames->frames) held_.erase(channel);
  return true;
}

StaleFilter::Frames StaleFilter::take_held() {
  Frames out;
  for (auto& [channel, sample] : held_) out.emplace_back(channel, std::move(sample));
  held_.clear();
  return out;
}

}  // namespace tavmir_window::manager
