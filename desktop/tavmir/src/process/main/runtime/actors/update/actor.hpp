#pragma once

// The update actor: tells the user when the web site names a newer stable release, and on
// request opens the update page in the browser. Nothing is downloaded or run: a newer
// release is a notice ("Update Available", whose "Update" action sends "request.update").
// A check happens 4 seconds after start and on every "request.check_for_updates".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "process/main/runtime/actors/command_handle.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"

namespace tavmir::process::main::runtime::actors::update {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::update";
inline constexpr std::size_t kQueueCapacity = 32;
// What one release request may take: the web site is outside input.
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::size_t kMaxReleaseBytes = std::size_t{64} << 10;

enum class UpdateRequest : std::uint8_t { CheckForUpdates = 0, Update = 1 };

struct UpdateConfig {
  // This build's version: the current side of every comparison and the update page's
  // "from".
  std::string app_version;
  // The web site origin, read at every request.
  std::function<std::string()> website;
  // Hands a web address to the desktop's browser; blocking, run on the blocking pool.
  std::function<void(const std::string&)> open_url;
  std::chrono::milliseconds initial_delay{4000};
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
};

// Cloneable; every clone reaches the same actor.
class UpdateActorHandle {
 public:
  explicit UpdateActorHandle(tavmir_async::mpsc::Sender<UpdateRequest> sender) : sender_(std::move(sender)) {}
  // Wait for room; throw tavmir_async::ChannelClosed once the actor has gone.
  tavmir_async::Task<void> check_for_updates() const;
  tavmir_async::Task<void> update() const;

 private:
  tavmir_async::mpsc::Sender<UpdateRequest> sender_;
};

// "<website>/update?from=<app version>".
std::string update_page_url(const UpdateConfig& config);

// Creates the queue (32), starts the actor and the start-up check on the current runtime.
UpdateActorHandle spawn(command::CommandActorHandle commands, UpdateConfig config);

}  // namespace tavmir::process::main::runtime::actors::update
