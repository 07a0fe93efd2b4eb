/*
 * Carries a confirmed request through to its end and speaks to the user when it stalls or is
 * refused. A follow-up that would remove a live take first passes through after_live_takes, with
 * scene_holds_live_take as a possible test, and is then sent by send_on_say_so, which hands a
 * refusal to tell_refused. The functions share no state of their own: the checks read the store
 * afresh each time they run.
 */
#include "process/main/runtime/actors/command/say_so.hpp"

#include <utility>

#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/notification.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_store/entity_lookup.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

tavmir_async::Task<void> tell_refused(CommandActorHandle commands, std::string refused, tavmir::Error refusal) {
  std::string text = std::string(refusal.text()) + ".";
  // Built before the next statement moves the title away.
  std::string unsent = "Failed to tell the user: " + refused;
  co_await notification::tell_user(commands, std::move(refused), std::move(text),
                                   tavmir_store::NotificationKind::Failure, kLogTarget, std::move(unsent));
}

tavmir_async::Task<bool> send_on_say_so(CommandActorHandle commands, tavmir_store::manager::StoreManager store,
                                        tavmir_store::GenericCommand follow_up, std::string refused,
                                        StoreCheck done) {
  std::optional<tavmir::Error> refusal = co_await commands.send_answered(std::move(follow_up));
  // An accepted follow-up counts as done without asking the check.
  if (!refusal) co_return true;
  bool held = false;
  // An empty check leaves the answer false, so without one each refusal is told.
  if (done) {
    const auto view = store.view();
    held = co_await view.read_with(done);
  }
  if (!held) co_await tell_refused(std::move(commands), std::move(refused), std::move(*refusal));
  co_return held;
}

tavmir_async::Task<void> after_live_takes(tavmir_store::manager::StoreManager store, CommandActorHandle commands,
                                          StoreCheck live, std::string title, std::string text) {
  // Subscribed before the first look, so that a change between that look and the wait below still
  // arrives as an update.
  auto updates = store.subscribe();
  bool waiting = false;
  for (;;) {
    const auto view = store.view();
    if (!(co_await view.read_with(live))) co_return;
    if (!waiting) {
      waiting = true;
      // The title and text are moved out below, which the flag allows once; the log line copies
      // the text first.
      std::string unsent = "Failed to tell the user: " + text;
      co_await notification::tell_user(commands, std::move(title), std::move(text),
                                       tavmir_store::NotificationKind::Info, kLogTarget, std::move(unsent));
      // The notification's own update may be the one looked for: the store is looked at again.
      continue;
    }
    // The store sends its updates before it lets readers in: the take's end comes after this look.
    try {
      (void)co_await updates.recv();
    } catch (const tavmir_async::Lagged&) {
      // Missed updates change nothing: the store is looked at again.
    }
  }
}

bool scene_holds_live_take(const tavmir_store::store::Store& state, const std::string& project_id,
                           const std::string& scene_id) {
  const tavmir_store::Project* project = tavmir_store::get_project(state.root, project_id);
  // An unknown project or scene counts as holding no live take, so a wait on this check ends when
  // the scene is deleted.
  if (project == nullptr) return false;
  const auto scene = project->scenes.find(scene_id);
  if (scene == project->scenes.end()) return false;
  for (const auto& [id, take] : scene->second.takes) {
    if (tavmir_store::is_live_take(state.root, *project, take)) return true;
  }
  return false;
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
