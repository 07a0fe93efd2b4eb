// The application settings, one field per command. The whole record is replaced by the
// root's "settings.update".

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::settings {

// The arms share one builder, made up front, and the single push after the chain. An arm added
// here has to set its field and fall through to that push, while a command without an arm has to
// leave before it.
void reduce(ReduceContext<Settings>& ctx) {
  auto patch = ctx.builder();
  if (ctx.command_as<CommandKind::SettingsShowTimelineDiagnosticsToggle>() != nullptr) {
    // The patch carries the resulting value, not a flip: if the current state holds true, it sets
    // false, and applying the same patch again still gives false.
    patch.set_show_timeline_diagnostics(!ctx.state().show_timeline_diagnostics);
  } else if (const auto* u = ctx.command_as<CommandKind::SettingsUseSourceTimestampsSynchronizationUpdate>()) {
    patch.set_use_source_timestamps_synchronization(u->use_source_timestamps_synchronization);
  } else if (const auto* u = ctx.command_as<CommandKind::SettingsPlaybackQualityUpdate>()) {
    patch.set_playback_quality(u->playback_quality);
  } else if (const auto* u = ctx.command_as<CommandKind::SettingsShowFloatingRecorderLabelsUpdate>()) {
    patch.set_show_floating_recorder_labels(u->show_floating_recorder_labels);
  } else if (const auto* u = ctx.command_as<CommandKind::SettingsShowRecorderPreviewGridUpdate>()) {
    patch.set_show_recorder_preview_grid(u->show_recorder_preview_grid);
  } else if (const auto* u = ctx.command_as<CommandKind::SettingsTeleprompterTransparencyUpdate>()) {
    patch.set_teleprompter_transparency(u->teleprompter_transparency);
  } else if (const auto* u = ctx.command_as<CommandKind::SettingsPreferredVideoEncoderUpdate>()) {
    patch.set_preferred_video_encoder(u->preferred_video_encoder);
  } else if (const auto* u = ctx.command_as<CommandKind::SettingsPreserveOriginalCursorUpdate>()) {
    patch.set_preserve_original_cursor(u->preserve_original_cursor);
  } else if (const auto* u = ctx.command_as<CommandKind::SettingsShowScreenCaptureOverlayUpdate>()) {
    patch.set_show_screen_capture_overlay(u->show_screen_capture_overlay);
  } else {
    // Without this return a command of another slice would push a patch with no field set. The
    // root's whole-record update also ends here, as no arm above takes it.
    return;  // not a settings command: the builder is dropped unpushed
  }
  ctx.push(patch);
}

}  // namespace tavmir_store::store::settings
