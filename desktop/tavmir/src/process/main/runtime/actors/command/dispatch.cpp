/*
 * Routes a command to the handler that starts its effect, in two passes around the store step.
 * dispatch_effect and dispatch_post_store_effect both look up the command's kind in the effect
 * table, run check on what the command carries, and then let a tavmir_store visitor call the
 * member of Effects for the command's target. The passes differ in how a refusal ends: the first
 * lets the tavmir::Error reach its caller, the second logs it and starts nothing. The check has to
 * come first, because the undo and redo handlers dereference the project id without testing it.
 */
#include "process/main/runtime/actors/command/dispatch.hpp"

#include <utility>
#include <vector>

#include "process/main/runtime/actors/command/account_effects.hpp"
#include "process/main/runtime/actors/command/deletion_effects.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/command/export_effects.hpp"
#include "process/main/runtime/actors/command/feedback_effects.hpp"
#include "process/main/runtime/actors/command/permission_effects.hpp"
#include "process/main/runtime/actors/command/playback_effects.hpp"
#include "process/main/runtime/actors/command/project_effects.hpp"
#include "process/main/runtime/actors/command/recording_effects.hpp"
#include "process/main/runtime/actors/command/scene_effects.hpp"
#include "process/main/runtime/actors/command/screen_picker.hpp"
#include "process/main/runtime/actors/command/shell_effects.hpp"
#include "process/main/runtime/actors/command/source_effects.hpp"
#include "process/main/runtime/actors/command/transcription_effects.hpp"
#include "process/main/runtime/actors/command/window_effects.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_effects.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command {

namespace {

using tavmir_store::CommandKind;
using tavmir_store::CommandKindEffect;
using tavmir_store::EffectCheck;
using tavmir_store::GenericCommand;
using tavmir_store::Scope;

// Null both for a command without a scope and for a scope that names no scene; check treats the
// two alike.
const std::string* scene_id_of(const GenericCommand& command) {
  return command.scope ? command.scope->scene_id() : nullptr;
}

// What the command must carry before its effect starts (`@check` in command.tvs); the first
// failing check names the command in its message.
void check(const CommandKindEffect& effect, const GenericCommand& command) {
  const std::string what(effect.what);
  switch (effect.check) {
    case EffectCheck::None:
      return;
    case EffectCheck::ProjectId:  // a scope with a project id
      if (!command_project_id(command)) throw tavmir::Error("No project scope in " + what);
      return;
    case EffectCheck::ProjectScope:  // a Project scope exactly
      // Tested apart so that the variant test below has a scope to read, and so that a missing
      // scope and a wrong one give different messages.
      if (!command.scope) throw tavmir::Error("No scope for " + what);
      if (!std::holds_alternative<Scope::Project>(command.scope->value)) {
        throw tavmir::Error("Invalid scope for " + what + ", expected Project scope");
      }
      return;
    case EffectCheck::ProjectAndSceneId:
      if (!command_project_id(command)) throw tavmir::Error("No project scope in " + what);
      if (scene_id_of(command) == nullptr) throw tavmir::Error("No scene scope in " + what);
      return;
    case EffectCheck::ProjectSourceScope:
      // The || stops at a missing scope, so the variant is read only when there is one.
      if (!command.scope || !std::holds_alternative<Scope::ProjectSource>(command.scope->value)) {
        throw tavmir::Error("No project source scope in " + what);
      }
      return;
    case EffectCheck::SourceWindow:
      if (!command.source_window) throw tavmir::Error("No window scope in " + what);
      return;
  }
}

// The effect handlers by the targets of command.tvs (`@effect(step, target)`): each member
// takes the variants of its target's commands, and hands them to that target's handlers,
// which start a task or (step `now`) carry the request out at once.
class Effects {
 public:
  Effects(const CommandActorContext& context, const GenericCommand& command) : context_(context), command_(command) {}

  void account(const auto& request) const { effects::start_account_effect(context_, command_, request); }
  void deletion(const auto& request) const { effects::start_deletion_effect(context_, command_, request); }
  // The export handlers tell their commands apart themselves.
  void exports(const auto&) const { effects::start_export_effect(context_, wire_name(command_.kind), command_); }
  void feedback(const auto& request) const { effects::start_feedback_effect(context_, command_, request); }
  // These two overloads take undo and redo by type. The project id is dereferenced untested, so
  // the table entries of both commands must ask for a check that guarantees one.
  void history(const CommandKind::RequestUndo&) const {
    effects::spawn_effect(
        effects::request_undo(context_.dialogs, context_.self, *command_project_id(command_), context_.store));
  }
  void history(const CommandKind::RequestRedo&) const {
    effects::spawn_effect(
        effects::request_redo(context_.dialogs, context_.self, *command_project_id(command_), context_.store));
  }
  void permission(const auto& request) const { effects::start_permission_effect(context_, command_, request); }
  void playback(const auto& request) const { effects::start_playback_effect(context_, command_, request); }
  void project(const auto& request) const { effects::start_project_effect(context_, command_, request); }
  void recording(const auto& request) const { effects::start_recording_effect(context_, command_, request); }
  void scene(const auto& request) const { effects::start_scene_effect(context_, command_, request); }
  void screen_picker(const auto& request) const { effects::start_screen_picker_effect(context_, command_, request); }
  void shell(const auto& request) const { effects::start_shell_effect(context_, command_, request); }
  void source(const auto& request) const { effects::start_source_effect(context_, command_, request); }
  void transcription(const auto& request) const { effects::start_transcription_effect(context_, command_, request); }
  void update(const auto& request) const { effects::start_update_effect(context_, command_, request); }
  // Usage analytics, when the runtime plugged them in.
  void usage(const CommandKind::RequestEventTrack& track) const {
    if (!context_.capture_usage) return;
    UsageEvent event{track.name, {}};
    // A track request without params yields an event with its name and empty properties.
    if (track.params) event.properties = *track.params;
    context_.capture_usage(event);
  }
  void window(const auto& request) const { effects::start_window_effect(context_, command_, request); }

 private:
  // References, not copies: both objects must outlive the visit, which holds here because each
  // dispatch function passes a temporary Effects into the visitor call. A handler that starts a
  // task has to give it its own copies, since the task can run on after the dispatch has returned.
  const CommandActorContext& context_;
  const GenericCommand& command_;
};

}  // namespace

// Returns a copy, so a task can keep the id after the command is gone.
std::optional<std::string> command_project_id(const GenericCommand& command) {
  if (!command.scope) return std::nullopt;
  const std::string* id = command.scope->project_id();
  if (id == nullptr) return std::nullopt;
  return *id;
}

bool dispatch_effect(const CommandActorContext& context, const GenericCommand& command) {
  const CommandKindEffect& effect = tavmir_store::effect_of(command.kind);
  // False here means that nothing was checked yet; an after-store effect has its check in
  // dispatch_post_store_effect.
  if (!effect.before_store()) return false;
  check(effect, command);
  tavmir_store::visit_effect_before_store(command.kind, Effects(context, command));
  // The handler has been called by now; consumed() decides only whether the command goes on to the
  // store as well.
  return effect.consumed();
}

void dispatch_post_store_effect(const CommandActorContext& context, const GenericCommand& command) {
  const CommandKindEffect& effect = tavmir_store::effect_of(command.kind);
  if (effect.step != tavmir_store::EffectStep::AfterStore) return;
  // A failed check is logged and the effect dropped.
  std::optional<tavmir::Error> refused;
  // The store step is already over, so a refusal can no longer hold the command back; it can only
  // keep the effect from starting.
  try {
    check(effect, command);
  } catch (const tavmir::Error& e) {
    refused = e;
  }
  if (refused) {
    tavmir_log::error(effects::kLogTarget, "{}", refused->text());
    return;
  }
  tavmir_store::visit_effect_after_store(command.kind, Effects(context, command));
}

// The tags are views of the table's wire names, in table order, not copies.
std::vector<std::string_view> pre_store_tags() {
  std::vector<std::string_view> tags;
  for (const auto& effect : tavmir_store::command_kind_effects()) {
    if (effect.before_store()) tags.push_back(effect.wire);
  }
  return tags;
}

}  // namespace tavmir::process::main::runtime::actors::command
