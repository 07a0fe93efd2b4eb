#include "tavmir_capture/permission.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "pulse.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_capture/camera.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_capture::permission {
namespace {

constexpr std::string_view kTarget = "tavmir_capture::windows::permission";
constexpr std::chrono::milliseconds kLimit{2000};

bool not_granted(std::string_view what, const std::string& reason) {
  tavmir_log::info(kTarget, "{} permission not granted with status: {}", what, reason);
  return false;
}

bool no_settings_page(std::string_view what) {
  tavmir_log::error(kTarget, "Failed to open {} privacy settings: this system has no privacy settings page", what);
  return false;
}

}  // namespace

bool check_camera_permission() {
  for (const auto& node : camera::video_nodes()) {
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      int err = errno;
      return not_granted("Camera", node.string() + ": " + std::error_code(err, std::generic_category()).message());
    }
    ::close(fd);
  }
  return true;
}

bool check_screen_capture_permission() {
  if (auto why = screen::display_unavailable()) return not_granted("Screen capture", *why);
  return true;
}

bool check_microphone_permission() {
  try {
    pulse::Answer answer = pulse::ask(kLimit, false);
    if (!answer.sources) return not_granted("Microphone", "no sound server: " + answer.no_server_reason);
  } catch (const std::exception&) {
    return not_granted("Microphone", tavmir::Error::from_current().alternate_form());
  }
  return true;
}

bool open_camera_privacy_settings() { return no_settings_page("camera"); }
bool open_screen_capture_privacy_settings() { return no_settings_page("screen capture"); }
bool open_microphone_privacy_settings() { return no_settings_page("microphone"); }

}  // namespace tavmir_capture::permission
