#include "process/main/runtime/actors/wizard/actor.hpp"

#include <optional>
#include <utility>

#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::wizard {

namespace {

struct WizardInputs {
  tavmir_store::Activity activity;
  tavmir_store::Permissions permissions;
};

tavmir_async::Task<void> decide(tavmir_store::manager::StoreManager store, const command::CommandActorHandle& commands,
                                std::chrono::milliseconds timeout, const tavmir::util::wait::WaitClock& clock) {
  tavmir::util::wait::Condition<WizardInputs> both_loaded =
      [](const tavmir_store::store::Store& s) -> std::optional<WizardInputs> {
    const auto& app = s.root.app;
    if (!app.permissions.loaded || !app.activity.loaded) return std::nullopt;
    return WizardInputs{app.activity, app.permissions};
  };
  WizardInputs inputs = co_await tavmir::util::wait::wait_for_condition<WizardInputs>(
      std::move(store), timeout, std::move(both_loaded), clock);
  if (all_steps_done(inputs.activity, inputs.permissions)) co_return;
  tavmir_log::info(kLogTarget, "Detected missing wizard step, opening wizard dialog");
  auto open = tavmir_store::GenericCommandBuilder()
                  .kind(tavmir_store::CommandKind::AppWizardDialogOpen{tavmir_store::WizardDialog{}})
                  .build();
  co_await commands.send(std::move(open));
}

}  // namespace

bool all_steps_done(const tavmir_store::Activity& activity, const tavmir_store::Permissions& permissions) {
  return activity.has_clicked_get_started &&
         (permissions.has_screen_capture_permission || activity.has_skipped_screen_recording_permissions) &&
         (permissions.has_camera_permission || activity.has_skipped_camera_permissions) &&
         (permissions.has_microphone_permission || activity.has_skipped_microphone_permissions) &&
         (permissions.has_accessibility_permission || activity.has_skipped_accessibility_permissions);
}

tavmir_async::Task<void> run(tavmir_store::manager::StoreManager store, command::CommandActorHandle commands,
                             std::chrono::milliseconds timeout, const tavmir::util::wait::WaitClock& clock) {
  try {
    co_await decide(std::move(store), commands, timeout, clock);
  } catch (const std::exception& e) {
    if (tavmir_async::is_abort(e)) throw;
    tavmir_log::error(kLogTarget, "Failed to initialize wizard actor: {}", tavmir::Error::from_current().alternate_form());
  }
}

void spawn(const tavmir_store::manager::StoreManager& store, command::CommandActorHandle commands,
           std::chrono::milliseconds timeout, const tavmir::util::wait::WaitClock& clock) {
  tavmir_async::spawn(run(store, std::move(commands), timeout, clock)).detach();
}

}  // namespace tavmir::process::main::runtime::actors::wizard
