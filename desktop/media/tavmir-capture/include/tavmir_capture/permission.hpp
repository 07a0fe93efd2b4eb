#pragma once

// Whether the application may use cameras, microphones and the screen. Linux has no privacy
// settings for these, so each check probes what it can: the camera check opens every video
// node, the screen check opens the X display, the microphone check asks the sound server.
// A check that fails logs the probe's reason as its "not granted" line, once for as long as
// the same check fails for the same reason (the source managers check every 2 seconds).
// There is no privacy page to open: the openers log that and answer false.

namespace tavmir_capture::permission {

bool check_camera_permission();
bool check_screen_capture_permission();
bool check_microphone_permission();

bool open_camera_privacy_settings();
bool open_screen_capture_privacy_settings();
bool open_microphone_privacy_settings();

}  // namespace tavmir_capture::permission
