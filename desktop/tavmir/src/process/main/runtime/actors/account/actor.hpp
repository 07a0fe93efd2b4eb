#pragma once

// The account actor: the user's sign-in to the maker's service. It keeps the session that
// the service issued, stores it with the user's identity in "account.db" (the session
// itself in the desktop's secret store), checks it against the service and publishes the
// account record to the store with "account.update". Requests are handled one after
// another; a feedback report is handed to tasks of its own, one report at a time.

#include <functional>

#include "process/main/runtime/actors/account/handle.hpp"
#include "process/main/runtime/actors/command_handle.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_http/client.hpp"

namespace tavmir::process::main::runtime::actors::account {

struct AccountActorOptions {
  // The bounds of every call to the service and of the feedback upload.
  tavmir_http::Options http;
  // The waits between the refreshes that follow a sign-in (10 s, then 20 s, then 60 s);
  // empty: tavmir_async::sleep.
  std::function<tavmir_async::Task<void>(tavmir_async::Duration)> sleep;
};

// Starts the actor on the current runtime. Its start-up (the database, the stored
// session, the first refresh) runs before it takes the first request.
AccountActorHandle spawn(command::CommandActorHandle commands, AccountActorOptions options = {});

}  // namespace tavmir::process::main::runtime::actors::account
