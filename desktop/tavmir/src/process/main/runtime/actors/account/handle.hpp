#pragma once

// The account actor's requests and the handle that queues them (generated from account.tvs).
// A request carries no reply: its outcome shows in the store's account record, in
// "account.db" and in the log.

#include <cstddef>

#include "process/main/runtime/actors/account/send_feedback.hpp"
#include "tavmir_account_actor_model/account_interface.hpp"

namespace tavmir::process::main::runtime::actors::account {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::account";
inline constexpr std::size_t kQueueCapacity = 32;

}  // namespace tavmir::process::main::runtime::actors::account
