#pragma once

// The window actor's own types that its schema (window.tvs) names, and the declarations that
// the hand-written members of its handle need.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "process/main/runtime/actors/command_handle.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_window_host/requests.hpp"

namespace tavmir_store::manager {
class StoreManager;
}

namespace tavmir_window::manager {
class WindowHandle;
}

namespace tavmir::process::main::runtime::actors::window {

using WindowId = tavmir_window::manager::WindowId;

// One video frame for a channel. Its size is what the store learns of the channel; the
// sample itself goes to the window layer untouched.
struct ChannelFrame {
  std::string channel;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const tavmir_window::manager::VideoSample> sample;
};

// Where new windows load their pages from. Called at every opening; what it throws fails
// that opening.
using PageResolver = std::function<tavmir_window::window::WindowContent()>;

class MainWindowInvisibilityLock;

// Whether the floating or the full recorder window is open: written by the window actor,
// read by other actors without asking it.
using RecorderOpenPtr = std::shared_ptr<std::atomic<bool>>;

}  // namespace tavmir::process::main::runtime::actors::window
