// The records of the application state on the wire: the key table of each record, one read
// of each declared type through every path, and the cases particular to each record
// (optional against required keys, array lengths, tag positions, number ranges).

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/model_store.hpp"
#include "tavmir_test_support/read_paths.hpp"

namespace app_state_test {

using namespace tavmir_store;
using namespace read_paths;
using tavmir_serde::RecordInfo;

template <class T>
const RecordInfo& record_of() {
  return *tavmir_serde::Serde<T>::record();
}

template <class E>
const RecordInfo& variant_record(std::size_t i) {
  return *tavmir_serde::Serde<E>::enumeration()->variants[i].fields;
}

std::string keys(const RecordInfo& r) {
  std::string out;
  for (const auto& f : r.fields) out += (out.empty() ? "" : " ") + f.wire;
  return out;
}

TEST(KeyTables, EveryRecordOfTheApplicationState) {
  struct Table {
    const RecordInfo& record;
    std::string keys;
  };
  const std::vector<Table> tables = {
      {record_of<Root>(),
       "app recorder capture teleprompter player settings projects project_loading_sessions logs_dialog windows "
       "account feedback_reporting"},
      {record_of<App>(), "active_screen sources notifications permissions activity wizard_dialog advices framebuffers"},
      {record_of<Settings>(),
       "loaded show_timeline_diagnostics use_source_timestamps_synchronization playback_quality "
       "show_floating_recorder_labels show_recorder_preview_grid teleprompter_transparency preferred_video_encoder "
       "preserve_original_cursor show_screen_capture_overlay"},
      {record_of<Windows>(), "teleprompter_window"},
      {record_of<Activity>(),
       "loaded has_clicked_get_started has_skipped_screen_recording_permissions has_skipped_camera_permissions "
       "has_skipped_microphone_permissions has_skipped_accessibility_permissions recent_projects "
       "latest_project_sources_configs"},
      {record_of<RecentProject>(), "id name path last_opened_at"},
      {record_of<LatestProjectSourceConfig>(), "project_source_kind preferred_source_affinities"},
      {record_of<Permissions>(),
       "loaded has_camera_permission has_microphone_permission has_accessibility_permission "
       "has_screen_capture_permission"},
      {record_of<Notification>(), "id created_at title description kind progress foreground closeable closed actions"},
      {record_of<NotificationUpdate>(),
       "title description clear_description kind progress clear_progress foreground closeable closed actions"},
      {record_of<NotificationAction>(), "label command close delete"},
      {record_of<Advice>(), "id message element_tour_id"},
      {record_of<FramebufferMetadata>(), "id width height"},
      {record_of<Recorder>(), "status active_target active_take main_preview_source countdown"},
      {record_of<RecorderTarget>(), "project_id scene_id sources"},
      {record_of<Capture>(), "diagnostics"},
      {record_of<Player>(), "session_id time duration status"},
      {record_of<PlayerMedia>(), "id kind start_offset"},
      {record_of<FeedbackReporting>(), "is_dialog_open draft status"},
      {record_of<FeedbackReportDraft>(), "kind description email attachment_paths"},
      {record_of<Account>(), "status account_id email picture_url"},
      {record_of<Source>(), "id kind name status authorized supported_configurations"},
      {record_of<SourceUpdate>(), "id name kind status authorized supported_configurations"},
      {record_of<SourceSpec>(), "source configuration"},
      {record_of<SourceBindingUpdate>(), "project_source source"},
      {variant_record<SourceConfiguration>(0), "width height framerate"},
      {variant_record<SupportedSourceConfiguration>(0), "width height framerate"},
      {record_of<ScreenRegion>(), "x y width height"},
      // A record without collections and its patch record share one table.
      {record_of<SettingsPatch>(), keys(record_of<Settings>())},
      {record_of<WindowsPatch>(), keys(record_of<Windows>())},
      {record_of<PermissionsPatch>(), keys(record_of<Permissions>())},
      {record_of<RecorderPatch>(), keys(record_of<Recorder>())},
      {record_of<PlayerPatch>(), keys(record_of<Player>())},
      {record_of<FeedbackReportingPatch>(), keys(record_of<FeedbackReporting>())},
      {record_of<AccountPatch>(), keys(record_of<Account>())},
  };
  for (const auto& t : tables) EXPECT_EQ(keys(t.record), t.keys) << t.record.name;

  // Each table keeps its own order; a key of another table is ignored.
  EXPECT_EQ(record_of<SourceUpdate>().match("name"), 1);
  EXPECT_EQ(record_of<Source>().match("name"), 2);
  EXPECT_EQ(record_of<Root>().match("projects_mremove"), -1);
  EXPECT_EQ(record_of<RootPatch>().match("projects_mremove"), 8);
  EXPECT_EQ(record_of<RootPatch>().match("logs_dialog"), 12);
  EXPECT_EQ(record_of<NotificationPatch>().match("actions"), 12);
  EXPECT_EQ(record_of<Notification>().match("actions"), 9);
  EXPECT_EQ(record_of<NotificationUpdate>().match("id"), -1);
  EXPECT_EQ(record_of<NotificationUpdate>().match("created_at"), -1);
  EXPECT_EQ(variant_record<SourceConfiguration>(0).match("width"), 0);
  EXPECT_EQ(record_of<ScreenRegion>().match("width"), 2);
  EXPECT_EQ(record_of<FramebufferMetadata>().match("width"), 1);
}

// ---------------------------------------------------------------------------------------
// One read of every declared type of the application state, through every path.

template <class T>
void smoke(std::string_view input, const std::string& expected) {
  check_cases<T>({{kAll, input, expected}});
}

TEST(AppStateReading, OneReadOfEveryType) {
  smoke<App>(R"({"active_screen":{"kind":"NewProject"},"sources":{},"notifications":{},)"
             R"("permissions":[false,true,true,false,false],"activity":[true,false,false,false,false,false,{},[]],)"
             R"("advices":{"a":{"id":"a"}},"framebuffers":{"f":["f",1,2]}})",
             R"({"active_screen":{"kind":"NewProject"},"sources":{},"notifications":{},)"
             R"("permissions":{"loaded":false,"has_camera_permission":true,"has_microphone_permission":true,)"
             R"("has_accessibility_permission":false,"has_screen_capture_permission":false},)"
             R"("activity":{"loaded":true,"has_clicked_get_started":false,)"
             R"("has_skipped_screen_recording_permissions":false,"has_skipped_camera_permissions":false,)"
             R"("has_skipped_microphone_permissions":false,"has_skipped_accessibility_permissions":false,)"
             R"("recent_projects":{},"latest_project_sources_configs":[]},"wizard_dialog":null,)"
             R"("advices":{"a":{"id":"a","message":null,"element_tour_id":null}},)"
             R"("framebuffers":{"f":{"id":"f","width":1.0,"height":2.0}}})");
  smoke<ActiveScreen>(R"(["ProjectLoading","s"])", R"({"kind":"ProjectLoading","session_id":"s"})");
  smoke<WizardDialog>(R"({"any":1})", "{}");
  smoke<Source>(R"(["c",["Screen",true],"Display",["Connected"],true,[["Camera",640,480,30]]])",
                R"({"id":"c","kind":{"kind":"Screen","is_window":true},"name":"Display",)"
                R"("status":{"kind":"Connected"},"authorized":true,)"
                R"("supported_configurations":[{"kind":"Camera","width":640,"height":480,"framerate":30.0}]})");
  smoke<SourceUpdate>(R"(["c","Mic",["Microphone"],["Disconnected"],false,[]])",
                      R"({"id":"c","name":"Mic","kind":{"kind":"Microphone"},"status":{"kind":"Disconnected"},)"
                      R"("authorized":false,"supported_configurations":[]})");
  smoke<Notification>(R"({"id":"n","created_at":1,"title":"T","kind":{"kind":"Warning"},"closed":true,)"
                      R"("actions":[{"label":"Open","command":{"kind":{"kind":"request.open_devtools"}},"delete":true}]})",
                      R"({"id":"n","created_at":1.0,"title":"T","description":null,"kind":{"kind":"Warning"},)"
                      R"("progress":null,"foreground":null,"closeable":null,"closed":true,"actions":[{"label":"Open",)"
                      R"("command":{"kind":{"kind":"request.open_devtools"},"scope":null,"transaction":null,)"
                      R"("interaction":null,"source_window":null},"close":null,"delete":true}]})");
  smoke<NotificationUpdate>(R"({})",
                            R"({"title":null,"description":null,"clear_description":null,"kind":null,)"
                            R"("progress":null,"clear_progress":null,"foreground":null,"closeable":null,)"
                            R"("closed":null,"actions":null})");
  smoke<RecentProject>(R"({"id":"p","path":"/p","last_opened_at":1700000000})",
                       R"({"id":"p","name":null,"path":"/p","last_opened_at":1700000000.0})");
  smoke<LatestProjectSourceConfig>(R"([{"kind":"Camera"},["a","b"]])",
                                   R"({"project_source_kind":{"kind":"Camera"},"preferred_source_affinities":["a","b"]})");
  smoke<Recorder>(R"({"status":{"kind":"Paused","time":3},"active_target":{"project_id":"p","scene_id":"s",)"
                  R"("sources":[]},"countdown":-2147483648})",
                  R"({"status":{"kind":"Paused","time":3.0},"active_target":{"project_id":"p","scene_id":"s",)"
                  R"("sources":[]},"active_take":null,"main_preview_source":null,"countdown":-2147483648})");
  smoke<Capture>(R"({"diagnostics":{"src":{}}})", R"({"diagnostics":{"src":{"ready":null,"error":null}}})");
  smoke<Teleprompter>("[12]", R"({"font_size":12.0})");
  smoke<Windows>("{}", R"({"teleprompter_window":null})");
  smoke<Player>(R"(["s",1,2,{"kind":"End"}])", R"({"session_id":"s","time":1.0,"duration":2.0,"status":{"kind":"End"}})");
  smoke<PlayerMedia>(R"({"id":"m","kind":{"kind":"Audio"}})", R"({"id":"m","kind":{"kind":"Audio"},"start_offset":null})");
  smoke<Settings>(R"([true,false,true,{"kind":"Fastest"},true,false,null,{"kind":"Hardware"},false,true])",
                  R"({"loaded":true,"show_timeline_diagnostics":false,"use_source_timestamps_synchronization":true,)"
                  R"("playback_quality":{"kind":"Fastest"},"show_floating_recorder_labels":true,)"
                  R"("show_recorder_preview_grid":false,"teleprompter_transparency":null,)"
                  R"("preferred_video_encoder":{"kind":"Hardware"},"preserve_original_cursor":false,)"
                  R"("show_screen_capture_overlay":true})");
  smoke<Account>(R"({"status":{"kind":"Offline"},"email":"e"})",
                 R"({"status":{"kind":"Offline"},"account_id":null,"email":"e","picture_url":null})");
  smoke<FeedbackReporting>(R"({"is_dialog_open":true,"draft":{"kind":{"kind":"UrgentBug"},"attachment_paths":["/a"]},)"
                           R"("status":{"kind":"Failure","error":"x"}})",
                           R"({"is_dialog_open":true,"draft":{"kind":{"kind":"UrgentBug"},"description":null,)"
                           R"("email":null,"attachment_paths":["/a"]},"status":{"kind":"Failure","error":"x"}})");
  smoke<FeedbackReportingStatus>(R"(["Pending",null])", R"({"kind":"Pending","progress":null})");
  smoke<ProjectLoadingSession>(R"(["s",{"kind":"Error","error":"e"}])", R"({"id":"s","status":{"kind":"Error","error":"e"}})");
  smoke<LogsDialog>("[null]", R"({"session_id":null})");
  smoke<RecorderKind>(R"({"kind":"Full"})", R"({"kind":"Full"})");
  smoke<NewProjectIntent>(R"(["QuickRecording"])", R"({"kind":"QuickRecording"})");
  smoke<MenuItem>(R"({"kind":"Separator","primary":true,"secondary":false})",
                  R"({"kind":"Separator","primary":true,"secondary":false})");
  smoke<MenuItemAccellerator>(R"({"key":"K","shift":true})",
                              R"({"shift":true,"meta":null,"alt":null,"control":null,"cmd_or_control":null,"key":"K"})");
  smoke<BuiltinMenuItem>(R"({"kind":"HideOthers"})", R"({"kind":"HideOthers"})");
  const std::string root = tavmir_serde::to_text(Root{});
  smoke<Root>(root, root);
}

// ---------------------------------------------------------------------------------------
// What is particular to each record.

TEST(AppStateReading, ArrayLengthsAndOptionalKeys) {
  check_cases<App>({
      {kAll, R"([{"kind":"Settings"},{},{},[false,false,false,false,false],[false,false,false,false,false,false,{},[]],)"
             R"(null,{}])",
       "error: invalid length 7, expected struct App with 8 elements"},
      {kContent, R"([{"kind":"Settings"},{},{},[false,false,false,false,false],[false,false,false,false,false,false,{},[]],)"
                 R"(null,{},{},0])",
       "error: invalid length 9, expected 8 elements in sequence"},
      {kAll, R"({"advices":{},"framebuffers":{}})", "error: missing field `active_screen`"},
      {kContent | kText, R"({"sources":{},"sources":5})", "error: duplicate field `sources`"},
      {kAll, "null", "error: invalid type: null, expected struct App"},
  });
  check_cases<NotificationUpdate>({
      {kAll, "[null,null,null,null,null,null,null,null,null]",
       "error: invalid length 9, expected struct NotificationUpdate with 10 elements"},
      {kContent | kText, R"({"title":null,"title":"x"})", "error: duplicate field `title`"},
  });
  check_cases<Notification>({
      {kAll, R"({"id":"n","created_at":1,"title":"T","kind":{"kind":"Info"},"actions":[]})",
       "error: missing field `closed`"},
      {kAll, R"({"id":"n","created_at":1,"title":"T","kind":{"kind":"Info"},"closed":false})",
       "error: missing field `actions`"},
  });
  check_cases<NotificationKind>({
      {kAll, R"({"Kind":"Info"})", "error: missing field `kind`"},
      {kContent, R"({"kind":3})", R"({"kind":"Warning"})"},
      {kContent, R"({"kind":4})", "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
  });
  check_cases<NotificationAction>({
      {kAll, R"({"label":"a","command":{}})", "error: missing field `kind`"},
      {kAll, R"(["a",null,null])", "error: invalid length 3, expected struct NotificationAction with 4 elements"},
  });
  check_cases<Settings>({
      {kAll, R"([true,false,true,{"kind":"Best"},true,false,null,{"kind":"Hardware"},false])",
       "error: invalid length 9, expected struct Settings with 10 elements"},
      {kAll, R"({"loaded":true,"show_timeline_diagnostics":false,"use_source_timestamps_synchronization":true,)"
             R"("playback_quality":{"kind":"Best"},"show_floating_recorder_labels":true,)"
             R"("show_recorder_preview_grid":false,"preferred_video_encoder":{"kind":"HardwareLegacy"},)"
             R"("preserve_original_cursor":false})",
       "error: missing field `show_screen_capture_overlay`"},
  });
  check_cases<LogsDialog>({
      {kAll, "[]", "error: invalid length 0, expected struct LogsDialog with 1 element"},
      {kAll, "{}", R"({"session_id":null})"},
  });
  check_cases<Recorder>({
      {kAll, R"([{"kind":"Ready"},null,null,null])", "error: invalid length 4, expected struct Recorder with 5 elements"},
      {kAll, R"({"status":{"kind":"Ready"},"countdown":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {kAll, R"({"status":{"kind":"Recording"}})", "error: missing field `time`"},
  });
}

TEST(AppStateReading, SourcesAndTheirConfigurations) {
  check_cases<Source>({
      {kAll, R"({"id":"c","status":{"kind":"Connected"},"authorized":true,"supported_configurations":[]})",
       "error: missing field `kind`"},
      {kAll, R"(["c",{"kind":"Camera"},"n",{"kind":"Connected"},true])",
       "error: invalid length 5, expected struct Source with 6 elements"},
  });
  check_cases<SourceUpdate>({
      {kAll, R"({"id":"c","status":{"kind":"Connected"},"authorized":true,"supported_configurations":[]})",
       "error: missing field `name`"},
      // The array form of a Source is not one of a SourceUpdate.
      {kAll, R"(["c",{"kind":"Camera"},"n",{"kind":"Connected"},true,[]])",
       "error: invalid type: map, expected a string"},
  });
  check_cases<SupportedSourceConfiguration>({
      {kContent, R"({"kind":1})", "error: invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {kAll, R"({"kind":"Screen"})", "error: unknown variant `Screen`, expected `Camera`"},
      {kAll, R"({"kind":"Camera","width":1.5,"height":1,"framerate":1})",
       "error: invalid type: floating point `1.5`, expected i32"},
  });
  check_cases<SourceKind>({
      {kAll, R"({"kind":"Screen"})", "error: missing field `is_window`"},
      {kAll, R"({"kind":"Camera","is_window":true})", R"({"kind":"Camera"})"},
      {kAll, R"({"kind":"Screen","is_window":"true"})", "error: invalid type: string \"true\", expected a boolean"},
  });
  check_cases<FramebufferMetadata>({
      {kAll, R"({"id":"f","width":640,"height":480})", R"({"id":"f","width":640.0,"height":480.0})"},
      {kAll, R"({"id":"f","width":"640","height":480})", "error: invalid type: string \"640\", expected f64"},
  });
}

TEST(AppStateReading, TagsOfThePlayerAndLoadingSessions) {
  check_cases<PlayerStatus>({
      {kContent, R"({"kind":4})", R"({"kind":"End"})"},
      {kContent, R"({"kind":5})", "error: invalid value: integer `5`, expected variant index 0 <= i < 5"},
  });
  check_cases<ProjectLoadingSessionStatus>({
      {kAll, R"(["Loading"])",
       "error: invalid length 0, expected struct variant ProjectLoadingSessionStatus::Loading with 1 element"},
      {kAll, R"(["Loading",0.5,1])", "error: invalid length 2, expected 1 element in sequence"},
      {kAll, R"({"kind":"Loading","error":"e"})", R"({"kind":"Loading","progress":null})"},
      {kAll, R"({"kind":"Error"})", "error: missing field `error`"},
      {kAll, R"("Loading")", "error: invalid type: string \"Loading\", expected internally tagged enum ProjectLoadingSessionStatus"},
  });
  check_cases<WindowState>({
      {kAll, R"({"id":-1,"visible":1})", "error: invalid type: integer `1`, expected a boolean"},
      {kAll, R"({"visible":true})", "error: missing field `id`"},
  });
}

}  // namespace app_state_test
