/*
 * Answers whether camera, screen and microphone can be used by trying the underlying resource,
 * since each check is a probe and not a lookup of a stored grant. The checks end in granted or
 * not_granted, which share a mutex-guarded map of the last refusal reason per kind. The functions
 * for settings pages log an error and return false.
 */
#include "tavmir_capture/permission.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "tavmir_capture/camera.hpp"
#include "tavmir_capture/microphone.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_capture::permission {
namespace {

constexpr std::string_view kTarget = "tavmir_capture::windows::permission";

// The checks run every pass of a source manager: a refusal for the same reason as the last
// one of its kind is not logged again.
std::mutex told_mutex;
std::map<std::string, std::string, std::less<>> told;

// Reasons A, A, B log twice: the repeated A returns early. The lock is released before logging.
bool not_granted(std::string_view what, const std::string& reason) {
  {
    std::lock_guard lock(told_mutex);
    auto [at, fresh] = told.try_emplace(std::string(what), reason);
    if (!fresh && at->second == reason) return false;
    at->second = reason;
  }
  tavmir_log::info(kTarget, "{} permission not granted with status: {}", what, reason);
  return false;
}

bool granted(std::string_view what) {
  std::lock_guard lock(told_mutex);
  // Forgetting the reason lets the same refusal be logged again if it returns after a grant.
  if (auto at = told.find(what); at != told.end()) told.erase(at);
  return true;
}

bool no_settings_page(std::string_view what) {
  tavmir_log::error(kTarget, "Failed to open {} privacy settings: this system has no privacy settings page", what);
  return false;
}

}  // namespace

// The first node that fails to open refuses the whole check, whatever the error; with no nodes the
// loop is skipped and the result is granted.
bool check_camera_permission() {
  for (const auto& node : camera::video_nodes()) {
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      // Saved at once, because building the message could overwrite errno.
      int err = errno;
      return not_granted("Camera", node.string() + ": " + std::error_code(err, std::generic_category()).message());
    }
    ::close(fd);
  }
  return granted("Camera");
}

bool check_screen_capture_permission() {
  if (auto why = screen::display_unavailable()) return not_granted("Screen capture", *why);
  return granted("Screen capture");
}

bool check_microphone_permission() {
  if (auto why = microphone::sound_server_unavailable()) return not_granted("Microphone", *why);
  return granted("Microphone");
}

bool open_camera_privacy_settings() { return no_settings_page("camera"); }
bool open_screen_capture_privacy_settings() { return no_settings_page("screen capture"); }
bool open_microphone_privacy_settings() { return no_settings_page("microphone"); }

}  // namespace tavmir_capture::permission
