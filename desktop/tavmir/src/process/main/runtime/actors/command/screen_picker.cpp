/*
 * Lets the user draw a region and binds a project source to the screen it lies on. The effect
 * takes the window lock, waits for pick_region, looks up the matching screen source in the store,
 * and sends one binding command. A cancelled, failed or unmatched pick ends early with a log line
 * and leaves the binding as it was.
 */
#include "process/main/runtime/actors/command/screen_picker.hpp"

#include <optional>
#include <utility>

#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/command/screen_picker_process.hpp"
#include "process/main/runtime/actors/command/source_effects.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

namespace {

namespace picker = process::main::runtime::actors::command::screen_picker;
using tavmir_store_persistence::ScreenPickerSelection;

// The region to bind, or none when the picker's answer has been logged as the end.
tavmir_async::Task<std::optional<ScreenPickerSelection::Region>> pick_region(std::filesystem::path exe) {
  std::optional<ScreenPickerSelection> selection;
  std::optional<tavmir::Error> failed;
  try {
    selection = co_await picker::run_screen_picker(picker::Mode::Region, std::move(exe));
  } catch (...) {
    // The exception becomes a value, so a picker that fails to start or answers badly ends as no
    // region instead of failing the effect.
    failed = tavmir::Error::from_current();
  }
  // Tested before the empty selection: a failure leaves that empty too and would otherwise be
  // logged as a cancel.
  if (failed) {
    tavmir_log::error(kLogTarget, "Failed to select region with screen picker: {:?}", *failed);
    co_return std::nullopt;
  }
  if (!selection) {
    tavmir_log::info(kLogTarget, "Screen picker cancelled");
    co_return std::nullopt;
  }
  // The answer's kind is decided by the picker process, so a screen or window selection is refused
  // even though region mode was asked for.
  auto* region = std::get_if<ScreenPickerSelection::Region>(&selection->value);
  if (region == nullptr) {
    tavmir_log::error(kLogTarget, "Invalid screen picker selection for region selection");
    co_return std::nullopt;
  }
  co_return std::move(*region);
}

}  // namespace

tavmir_async::Task<void> request_project_source_select_region_with_screen_picker(
    std::string project_id, std::string project_source_id, window::WindowActorHandle window,
    tavmir_store::manager::StoreManager store, CommandActorHandle commands, std::filesystem::path exe) {
  // Held to the end: dropping it shows the main window again, whatever happened.
  auto hidden = co_await window.acquire_main_window_invisibility_lock();
  // The lock is taken before the picker starts, so the main window is not in the way while the
  // user draws.
  auto region = co_await pick_region(std::move(exe));
  if (!region) co_return;

  // Sources are looked up by the display id as key. A window source under that key is refused,
  // because the region is measured on a whole screen.
  auto matching = [id = region->display_id](const tavmir_store::store::Store& state) -> std::optional<std::string> {
    auto it = state.root.app.sources.find(id);
    if (it == state.root.app.sources.end()) return std::nullopt;
    const auto* screen = std::get_if<tavmir_store::SourceKind::Screen>(&it->second.kind.value);
    if (screen == nullptr || screen->is_window) return std::nullopt;
    return it->second.id;
  };
  const auto view = store.view();
  // The store is read after the picker has ended, so a source that was removed while the user was
  // drawing is not bound.
  auto source = co_await view.read_with(matching);
  if (!source) {
    tavmir_log::error(kLogTarget, "No matching source found for screen picker selection with display ID: {}",
                      region->display_id);
    co_return;
  }
  tavmir_store::GenericCommand bind;
  // The region is given as a corner and a size in physical pixels, not as two corners: one at 100,
  // 50 that is 640 wide and 480 high becomes 100, 50, 640, 480.
  bind.kind = tavmir_store::CommandKind::ProjectSourceBindingUpdate{
      std::move(source),
      tavmir_store::SourceConfiguration::Screen{tavmir_store::ScreenRegion{
          region->physical_x, region->physical_y, static_cast<std::int32_t>(region->physical_width),
          static_cast<std::int32_t>(region->physical_height)}}};
  bind.scope = tavmir_store::Scope::ProjectSource{tavmir_store::ProjectSourceScope{project_id, project_source_id}};
  co_await commands.send(std::move(bind));
}

void start_screen_picker_effect(const CommandActorContext& context, const GenericCommand& command,
                                const CommandKind::RequestProjectSourceSelectRegionWithScreenPicker&) {
  if (!context.window) {
    spawn_effect(fail_with(not_available_text("window")));
    return;
  }
  // The scope is dereferenced unchecked and std::get throws for another kind, so the dispatch must
  // have checked it. The ids are copied into the coroutine's parameters.
  const auto& scope = std::get<tavmir_store::Scope::ProjectSource>(command.scope->value).value;
  spawn_effect(request_project_source_select_region_with_screen_picker(scope.project_id, scope.project_source_id,
                                                                       *context.window, context.store, context.self));
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
