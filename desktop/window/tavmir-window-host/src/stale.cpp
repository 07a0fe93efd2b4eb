#include "tavmir_log/log.hpp"
#include "tavmir_window_host/requests.hpp"

namespace tavmir_window::manager {

bool StaleFilter::admit(const WindowManagerPacket& packet, Clock::time_point now) {
  if (now - last_report_ > kReportEvery && skipped_ > 0) {
    tavmir_log::warn("tavmir_window::manager", "Skipped {} window requests", skipped_);
    skipped_ = 0;
    last_report_ = now;
  }
  // Only frames age: a busy loop must not work through a backlog of old pictures.
  if (std::holds_alternative<WindowRequest::PushChannelData>(packet.request.value) &&
      now - packet.created > kMaxAge) {
    ++skipped_;
    return false;
  }
  return true;
}

}  // namespace tavmir_window::manager
