#pragma once

// The account actor's requests and the handle that queues them. A request carries no reply:
// its outcome shows in the store's account record, in "account.db" and in the log.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "process/main/runtime/actors/queue.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_store/app.hpp"

namespace tavmir::process::main::runtime::actors::account {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::account";
inline constexpr std::size_t kQueueCapacity = 32;

// A feedback report as the draft was when the user sent it: only files that the user
// picked in this run and that still existed then are attached.
struct SendFeedback {
  tavmir_store::FeedbackReportKind kind{};
  std::string description;
  std::optional<std::string> email;
  std::vector<std::filesystem::path> attachments;
};

struct AccountRequest {
  // Sign in with the token of a sign-in link.
  struct Authorize {
    std::string token;
  };
  struct Logout {};
  struct RefreshData {};
  std::variant<Authorize, Logout, RefreshData, SendFeedback> value;
};

// Cloneable; every clone reaches the same actor.
class AccountActorHandle {
 public:
  explicit AccountActorHandle(tavmir_async::mpsc::Sender<AccountRequest> sender) : sender_(std::move(sender)) {}

  // Waits for room; throws tavmir_async::ChannelClosed ("channel closed") once the actor
  // has gone.
  tavmir_async::Task<void> send(AccountRequest request) const;
  // Never waits; a request that was not queued is dropped.
  Offer try_send(AccountRequest request) const { return offer(sender_, std::move(request)); }

  const tavmir_async::mpsc::Sender<AccountRequest>& sender() const { return sender_; }

 private:
  tavmir_async::mpsc::Sender<AccountRequest> sender_;
};

}  // namespace tavmir::process::main::runtime::actors::account

// The debug form names the request and hides the sign-in token.
template <>
struct tavmir_serde::Debug<tavmir::process::main::runtime::actors::account::AccountRequest> {
  static void fmt(std::string& out, const tavmir::process::main::runtime::actors::account::AccountRequest& request);
};
