#include "process/main/runtime/actors/command/dispatch.hpp"

#include <unordered_map>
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
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command {

namespace {

using tavmir_store::CommandKind;
using tavmir_store::GenericCommand;
using tavmir_store::Scope;

// What a request must carry before its effect starts; the first failing check names the
// command in its message.
enum class Check {
  None,
  ProjectId,             // a scope with a project id: "No project scope in <what>"
  ProjectScope,          // a Project scope exactly: "No scope for <what>" / "Invalid scope for <what>, ..."
  ProjectAndSceneId,     // both ids: "No project scope in <what>", "No scene scope in <what>"
  ProjectSourceScope,    // "No project source scope in <what>"
  SourceWindow,          // "No window scope in <what>"
};

enum class How { Task, OnTheSpot, TaskNotConsumed };

struct Row {
  How how;
  Check check;
  const char* what;  // the command in words, for the check messages
};

const std::unordered_map<std::string_view, Row>& pre_store_table() {
  static const std::unordered_map<std::string_view, Row> table = {
      {"request.project.active_tool.update", {How::Task, Check::None, ""}},
      {"request.app.permissions.refresh", {How::Task, Check::None, ""}},
      {"request.app.permissions.screen.request", {How::Task, Check::None, ""}},
      {"request.app.permissions.camera.request", {How::Task, Check::None, ""}},
      {"request.app.permissions.microphone.request", {How::Task, Check::None, ""}},
      {"request.app.permissions.accessibility.request", {How::Task, Check::None, ""}},
      {"request.menu.show", {How::Task, Check::SourceWindow, "menu show command"}},
      {"request.context_menu.show", {How::Task, Check::SourceWindow, "context menu show command"}},
      {"request.player.register", {How::OnTheSpot, Check::ProjectScope, "player register command"}},
      {"request.player.unregister", {How::OnTheSpot, Check::None, ""}},
      {"request.player.play", {How::Task, Check::None, ""}},
      {"request.player.pause", {How::Task, Check::None, ""}},
      {"request.player.seek", {How::Task, Check::None, ""}},
      {"request.recorder.open", {How::Task, Check::None, ""}},
      {"request.recorder.countdown.start", {How::Task, Check::None, ""}},
      {"request.recorder.countdown.skip", {How::Task, Check::None, ""}},
      {"request.recorder.countdown.cancel", {How::Task, Check::None, ""}},
      {"request.recorder.start_recording", {How::Task, Check::None, ""}},
      {"request.recorder.stop_recording", {How::Task, Check::None, ""}},
      {"request.recorder.pause_recording", {How::Task, Check::None, ""}},
      {"request.recorder.resume_recording", {How::Task, Check::None, ""}},
      {"request.recorder.close", {How::Task, Check::None, ""}},
      {"request.teleprompter_window.open", {How::Task, Check::None, ""}},
      {"request.teleprompter_window.close", {How::Task, Check::None, ""}},
      {"request.capture.restart", {How::Task, Check::None, ""}},
      {"sources.update", {How::TaskNotConsumed, Check::None, ""}},
      {"request.sources.prepare", {How::Task, Check::None, ""}},
      {"request.sources.preview.register", {How::OnTheSpot, Check::SourceWindow, "sources preview register command"}},
      {"request.sources.preview.unregister",
       {How::OnTheSpot, Check::SourceWindow, "sources preview unregister command"}},
      {"request.sources.refresh_auto_bindings", {How::Task, Check::None, ""}},
      {"request.playback.play", {How::Task, Check::None, ""}},
      {"request.playback.pause", {How::Task, Check::None, ""}},
      {"request.playback.seek", {How::Task, Check::None, ""}},
      {"request.playback.set_parameter", {How::Task, Check::None, ""}},
      {"request.playback.register", {How::OnTheSpot, Check::ProjectScope, "playback register command"}},
      {"request.playback.unregister", {How::OnTheSpot, Check::ProjectScope, "playback unregister command"}},
      {"request.playback.restart", {How::Task, Check::None, ""}},
      {"request.project.create", {How::Task, Check::None, ""}},
      {"request.project.open", {How::Task, Check::None, ""}},
      {"request.project.duplicate", {How::Task, Check::None, ""}},
      {"request.project.close", {How::Task, Check::ProjectId, "close project command"}},
      {"request.project.delete", {How::Task, Check::None, ""}},
      {"request.project.source.select_region_with_screen_picker",
       {How::Task, Check::ProjectSourceScope, "select region with screen picker command"}},
      {"request.project.contents.delete", {How::Task, Check::ProjectId, "project contents delete command"}},
      {"request.project.transcribe_pending_medias",
       {How::Task, Check::ProjectId, "project transcribe pending medias command"}},
      {"request.project.transcribe_medias", {How::Task, Check::ProjectId, "project transcribe medias command"}},
      {"request.cancel_all_transcriptions", {How::Task, Check::None, ""}},
      {"request.cancel_transcriptions", {How::Task, Check::ProjectId, "project cancel transcriptions command"}},
      {"request.project.export_video", {How::Task, Check::ProjectScope, "project export video command"}},
      {"request.project.export_video.cancel", {How::Task, Check::None, ""}},
      {"request.project.export_timeline", {How::Task, Check::ProjectScope, "project export timeline command"}},
      {"request.project.export_timeline.cancel", {How::Task, Check::None, ""}},
      {"request.project.export_timeline_dialog.open",
       {How::Task, Check::ProjectId, "project export timeline dialog open command"}},
      {"request.project.export_recordings_dialog.open",
       {How::Task, Check::ProjectId, "project export recordings dialog open command"}},
      {"request.project.export_recordings", {How::Task, Check::ProjectScope, "project export recordings command"}},
      {"request.project.export_recordings.cancel", {How::Task, Check::None, ""}},
      {"request.open_file_in_folder", {How::Task, Check::None, ""}},
      {"request.open_folder", {How::Task, Check::None, ""}},
      {"request.open_url", {How::Task, Check::None, ""}},
      {"request.event.track", {How::OnTheSpot, Check::None, ""}},
      {"request.deep_link.open", {How::Task, Check::None, ""}},
      {"request.project.scene.delete", {How::Task, Check::ProjectAndSceneId, "scene delete command"}},
      {"request.project.scene.split", {How::Task, Check::None, ""}},
      {"request.project.scene.merge_with_previous", {How::Task, Check::None, ""}},
      {"request.take.delete", {How::Task, Check::None, ""}},
      {"request.undo", {How::Task, Check::ProjectId, "undo command"}},
      {"request.redo", {How::Task, Check::ProjectId, "redo command"}},
      {"request.account.authorize", {How::Task, Check::None, ""}},
      {"request.account.refresh_data", {How::Task, Check::None, ""}},
      {"request.account.logout", {How::Task, Check::None, ""}},
      {"request.account.open_login_url", {How::Task, Check::None, ""}},
      {"request.exit", {How::Task, Check::None, ""}},
      {"request.feedback_reporting.send", {How::Task, Check::None, ""}},
      {"request.feedback_reporting.attachment.add", {How::Task, Check::None, ""}},
      {"request.open_devtools", {How::Task, Check::None, ""}},
      {"request.dev_export_render_timeline", {How::Task, Check::ProjectId, "dev export render timeline command"}},
  };
  return table;
}

const std::string* scene_id_of(const GenericCommand& command) {
  return command.scope ? command.scope->scene_id() : nullptr;
}

void check(const Row& row, const GenericCommand& command) {
  const std::string what = row.what;
  switch (row.check) {
    case Check::None:
      return;
    case Check::ProjectId:
      if (!command_project_id(command)) throw tavmir::Error("No project scope in " + what);
      return;
    case Check::ProjectScope:
      if (!command.scope) throw tavmir::Error("No scope for " + what);
      if (!std::holds_alternative<Scope::Project>(command.scope->value)) {
        throw tavmir::Error("Invalid scope for " + what + ", expected Project scope");
      }
      return;
    case Check::ProjectAndSceneId:
      if (!command_project_id(command)) throw tavmir::Error("No project scope in " + what);
      if (scene_id_of(command) == nullptr) throw tavmir::Error("No scene scope in " + what);
      return;
    case Check::ProjectSourceScope:
      if (!command.scope || !std::holds_alternative<Scope::ProjectSource>(command.scope->value)) {
        throw tavmir::Error("No project source scope in " + what);
      }
      return;
    case Check::SourceWindow:
      if (!command.source_window) throw tavmir::Error("No window scope in " + what);
      return;
  }
}

const playback::PlaybackActorHandle& playback_of(const CommandActorContext& context) {
  if (!context.playback) throw tavmir::Error("The playback actor is not available yet");
  return *context.playback;
}

// The requests carried out before returning; their refusals are the dispatch's error.
void on_the_spot(const CommandActorContext& context, std::string_view tag, const GenericCommand& command) {
  if (tag == "request.playback.register") {
    playback_of(context).register_project(*command_project_id(command));
  } else if (tag == "request.playback.unregister") {
    playback_of(context).unregister_project(*command_project_id(command));
  } else if (const auto* reg = command.kind.get_if<CommandKind::RequestPlayerRegister>()) {
    if (!context.player) throw tavmir::Error("The player actor is not available yet");
    context.player->register_session(*command_project_id(command), reg->session_id, reg->medias,
                                     reg->autoplay.value_or(false));
  } else if (const auto* unreg = command.kind.get_if<CommandKind::RequestPlayerUnregister>()) {
    if (!context.player) throw tavmir::Error("The player actor is not available yet");
    context.player->unregister_session(unreg->session_id);
  } else if (const auto* preview = command.kind.get_if<CommandKind::RequestSourcesPreviewRegister>()) {
    if (!context.source_preview) throw tavmir::Error("The source preview actor is not available yet");
    context.source_preview->register_sources(preview->sources, {*command.source_window, preview->tag});
  } else if (const auto* unpreview = command.kind.get_if<CommandKind::RequestSourcesPreviewUnregister>()) {
    if (!context.source_preview) throw tavmir::Error("The source preview actor is not available yet");
    context.source_preview->unregister_sources(unpreview->sources, {*command.source_window, unpreview->tag});
  } else if (const auto* track = command.kind.get_if<CommandKind::RequestEventTrack>()) {
    if (context.capture_usage) {
      UsageEvent event{track->name, {}};
      if (track->params) event.properties = *track->params;
      context.capture_usage(event);
    }
  } else {
    throw tavmir::Error("The effect of '" + std::string(tag) + "' is not available yet");
  }
}

void start_task(const CommandActorContext& context, std::string_view tag, const GenericCommand& command) {
  if (tag == "request.undo") {
    effects::spawn_effect(effects::request_undo(*command_project_id(command), context.store));
  } else if (tag == "request.redo") {
    effects::spawn_effect(effects::request_redo(*command_project_id(command), context.store));
  } else if (tag == "request.exit" && context.window) {
    effects::spawn_effect(effects::request_exit_after_closing(context.project, *context.window));
  } else if (tag == "sources.update") {
    effects::spawn_effect(effects::sources_update(context.self));
  } else if (effects::start_permission_effect(context, tag, command)) {
  } else if (effects::start_playback_effect(context, tag, command)) {
  } else if (effects::start_transcription_effect(context, tag, command)) {
  } else if (effects::start_export_effect(context, tag, command)) {
  } else if (effects::start_source_effect(context, tag, command)) {
  } else if (effects::start_recording_effect(context, tag, command)) {
  } else if (effects::start_screen_picker_effect(context, tag, command)) {
  } else if (effects::start_feedback_effect(context, tag)) {
  } else if (!effects::start_project_effect(context, tag, command) &&
             !effects::start_shell_effect(context, tag, command) &&
             !effects::start_scene_effect(context, tag, command) &&
             !effects::start_deletion_effect(context, tag, command) &&
             !effects::start_window_effect(context, tag, command) &&
             !effects::start_account_effect(context, tag, command)) {
    effects::spawn_effect(effects::not_available(std::string(tag)));
  }
}

}  // namespace

std::optional<std::string> command_project_id(const GenericCommand& command) {
  if (!command.scope) return std::nullopt;
  const std::string* id = command.scope->project_id();
  if (id == nullptr) return std::nullopt;
  return *id;
}

bool dispatch_effect(const CommandActorContext& context, const GenericCommand& command) {
  const std::string_view tag = wire_name(command.kind);
  const auto& table = pre_store_table();
  auto found = table.find(tag);
  if (found == table.end()) return false;
  const Row& row = found->second;
  check(row, command);
  if (row.how == How::OnTheSpot) {
    on_the_spot(context, tag, command);
  } else {
    start_task(context, tag, command);
  }
  return row.how != How::TaskNotConsumed;
}

void dispatch_post_store_effect(const CommandActorContext& context, const GenericCommand& command) {
  const std::string_view tag = wire_name(command.kind);
  if (tag == "settings.playback_quality.update") {
    effects::start_settings_playback_quality_update(context);
    return;
  }
  if (tag == "project.source.binding.update") {
    if (!command_project_id(command)) {
      tavmir_log::error(effects::kLogTarget, "No project scope in project source binding update command");
      return;
    }
    effects::spawn_effect(effects::project_source_binding_update(context.self, *command_project_id(command)));
    return;
  } else if (tag == "request.settings.teleprompter_transparency.update") {
    effects::start_teleprompter_transparency_effect(context, command);
    return;
  } else {
    effects::start_update_effect(context, tag);
  }
}

std::vector<std::string_view> pre_store_tags() {
  std::vector<std::string_view> tags;
  for (const auto& [tag, row] : pre_store_table()) tags.push_back(tag);
  return tags;
}

}  // namespace tavmir::process::main::runtime::actors::command
