#pragma once

// The deep link actor: links with the application's schemes ("tavmir", "tavmir-dev"), one
// at a time in arrival order, turned into the command that carries them out. The only link
// understood is the account authorization link, "tavmir://account/authorize/<token>".
//
// Any program of the user can hand the application a link, so an account link is acted on
// only while a sign-in that the user started in the application is pending (marked by the
// effect that opens the sign-in page, for 30 minutes, one link per sign-in). A link's token
// never reaches a log line or an error text: links are written redacted.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "process/main/runtime/actors/command_handle.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::deep_link {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::deep_link";
inline constexpr std::size_t kQueueCapacity = 8;
inline constexpr std::chrono::minutes kSignInWindow{30};

// A sign-in started in the application, waiting for its account link. Shared by the effect
// that opens the sign-in page and the deep link actor; safe from any thread.
class PendingSignIn {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit PendingSignIn(Now now = {}) : now_(std::move(now)) {}

  // A sign-in has started: an account link is accepted for the next 30 minutes.
  void mark();
  // Whether a sign-in is pending; a pending one is taken, so that one sign-in admits one
  // link.
  bool take();

 private:
  std::chrono::steady_clock::time_point now() const;

  Now now_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

// The link as log lines and errors may show it: the scheme (lower case), the host and the
// first path segment; anything after them is written "…".
std::string redacted(std::string_view url);

// The command that carries out the link, or throws tavmir::Error with the grammar's text
// ("relative URL without a base", "Invalid deep link URL: ", "Invalid account deep link
// URL: ", "Missing token in account authorize deep link: "); the link in a text is redacted.
tavmir_store::GenericCommand parse_deep_link(std::string url);

// Cloneable; every clone reaches the same actor.
class DeepLinkActorHandle {
 public:
  explicit DeepLinkActorHandle(tavmir_async::mpsc::Sender<std::string> sender) : sender_(std::move(sender)) {}
  // Waits for room; throws tavmir_async::ChannelClosed once the actor has gone.
  tavmir_async::Task<void> send(std::string url) const;

 private:
  tavmir_async::mpsc::Sender<std::string> sender_;
};

// Creates the queue (8) and starts the actor on the current runtime; it ends when every
// handle is gone. Without `sign_in` no account link is ever acted on.
DeepLinkActorHandle spawn(command::CommandActorHandle commands, std::shared_ptr<PendingSignIn> sign_in);

}  // namespace tavmir::process::main::runtime::actors::deep_link
