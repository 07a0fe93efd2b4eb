// The commands of the root and the application slices, through a real StoreManager: the
// patches each command yields, in walk order, and the state they leave.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_slices_support.hpp"
#include "store/reduce.hpp"
#include "tavmir_store/command_variants.hpp"

namespace store_test {
namespace app_slices_test {

using K = CommandKind;

// Wraps an id without checking that such a project is open, so cases can also aim commands at ids
// the state lacks. The fixture's root holds the projects "P" and "Q"; "X" stands for one that is
// not open.
Scope project(const std::string& id) { return Scope::Project{ProjectScope{id}}; }
// The fixture's root holds one loading session, "L". Cases use other ids, such as "L9", for a
// session that is not held.
Scope session(const std::string& id) { return Scope::ProjectLoadingSession{ProjectLoadingSessionScope{id}}; }
Scope notification(const std::string& id) { return Scope::Notification{NotificationScope{id}}; }
// Names project "P" but is not a project scope. Commands that need a project must refuse it and
// not take the id out of it, and an advice sent with it must not land in the application's own
// list.
const Scope kSceneScope = Scope::Scene{SceneScope{"P", "S"}};

// Changes the starting state before the Harness is built, so the screen set here never shows up
// among the patches a case expects.
void show(Root& root, ActiveScreen screen) { root.app.active_screen = std::move(screen); }

// The cases compare wire text, so key order and spacing count. This one expands to
// {"kind":{"__patch_kind":"App","active_screen":{"kind":"NewProject"}},"scope":{"kind":"App"}}.
const std::string kShowNewProject = patch("App", R"("active_screen":{"kind":"NewProject"})");
// The id is pasted between quotes without JSON escaping, so it must not contain a quote or a
// backslash. The screen's "kind" has to come before its "id", as the comparison is on text.
std::string show_project(const std::string& id) {
  return patch("App", R"("active_screen":{"kind":"Project","id":")" + id + "\"}");
}

// Where a command touches both slices, the root's patch is expected before the app's. A close for
// an unknown project yields no patch, one for an unknown session yields an empty Root patch, and a
// missing or unfitting scope is an error. Those three outcomes are distinct and callers can tell
// them apart.
TEST(RootSlice, CommandsOnTheRoot) {
  // Shares its id with the open project "P" and leaves the remaining fields at their defaults, so
  // an insert that merged into the old project instead of replacing it would fail the equality
  // check below.
  Project renamed;
  renamed.id = "P";
  renamed.name = "new";
  ProjectLoadingSession loading;
  loading.id = "L2";
  loading.status = ProjectLoadingSessionStatus::Loading{0.5};
  Account account;
  account.status = AccountStatus::LoggedIn;
  account.email = "a@b.c";
  Settings settings;
  // The fixture starts with this flag off, so the settings comparison cannot pass on a state that
  // was left unchanged.
  settings.show_timeline_diagnostics = true;

  // The check functions capture locals of this test by reference; that holds because run_cases
  // finishes before they go out of scope. An empty patch list means that nothing outside a project
  // was patched: Harness::apply leaves out patches whose scope carries a project id.
  run_cases({
      {"logs dialog without a session", nullptr, cmd(K::LogsDialogOpen{}),
       {patch("Root", R"("logs_dialog":{"session_id":null})")},
       [](const Root& r) { EXPECT_EQ(r.logs_dialog, LogsDialog{}); }},
      {"logs dialog closed while none is open", nullptr, cmd(K::LogsDialogClose{}),
       {patch("Root", R"("logs_dialog":null)")},
       [](const Root& r) { EXPECT_FALSE(r.logs_dialog); }},
      {"a project created with the id of an open one replaces it", nullptr, cmd(K::ProjectCreate{renamed}),
       {patch("Root", R"("projects_minsert":{"P":)" + tavmir_serde::to_text(renamed) + "}"), show_project("P")},
       [&](const Root& r) {
         // Two projects before and two after: the entry under "P" was overwritten, not added
         // beside the old one.
         EXPECT_EQ(r.projects.at("P"), renamed);
         EXPECT_EQ(r.projects.size(), 2u);
       }},
      {"closing a project that is not open changes nothing", nullptr, cmd(K::ProjectClose{}, project("X")), {},
       [](const Root& r) { EXPECT_EQ(r.projects.size(), 2u); }},
      {"close without a scope", nullptr, cmd(K::ProjectClose{}), {"error: Expected a project scope"}, nullptr},
      {"close with a scene scope", nullptr, cmd(K::ProjectClose{}, kSceneScope),
       {"error: Expected a project scope"}, nullptr},
      {"a loading session", nullptr, cmd(K::ProjectLoadingSessionCreate{loading}),
       {patch("Root", R"("project_loading_sessions_minsert":{"L2":)" + tavmir_serde::to_text(loading) + "}"),
        patch("App", R"("active_screen":{"kind":"ProjectLoading","session_id":"L2"})")},
       [&](const Root& r) { EXPECT_EQ(r.project_loading_sessions.at("L2"), loading); }},
      {"closing the shown session", [](Root& r) { show(r, ActiveScreen::ProjectLoading{"L"}); },
       cmd(K::ProjectLoadingSessionClose{}, session("L")),
       {patch("Root", R"("project_loading_sessions_mremove":["L"])"), kShowNewProject},
       [](const Root& r) { EXPECT_TRUE(r.project_loading_sessions.empty()); }},
      {"closing a session that is not shown", [](Root& r) { show(r, ActiveScreen::ProjectLoading{"L9"}); },
       cmd(K::ProjectLoadingSessionClose{}, session("L")),
       {patch("Root", R"("project_loading_sessions_mremove":["L"])")},
       [](const Root& r) { EXPECT_EQ(r.app.active_screen, ActiveScreen(ActiveScreen::ProjectLoading{"L9"})); }},
      {"closing a session that is not held", nullptr, cmd(K::ProjectLoadingSessionClose{}, session("L9")),
       {patch("Root", "")}, nullptr},
      {"session close without its scope", nullptr, cmd(K::ProjectLoadingSessionClose{}, project("P")),
       {"error: Expected a project loading session scope"}, nullptr},
      {"the account", nullptr, cmd(K::AccountUpdate{account}),
       {patch("Root", R"("account":)" + tavmir_serde::to_text(account))},
       [&](const Root& r) { EXPECT_EQ(r.account, account); }},
      {"the whole settings record; the settings slice adds nothing", nullptr, cmd(K::SettingsUpdate{settings}),
       {patch("Root", R"("settings":)" + tavmir_serde::to_text(settings))},
       [&](const Root& r) { EXPECT_EQ(r.settings, settings); }},
  });
}

// Closing a project moves the screen only if that project was the one shown. The next screen is
// the first remaining project in map order, or the new project screen if none remains. In the last
// three cases something else is on screen, so the root's removal is the sole patch.
TEST(AppSlice, ProjectCloseShowsAnotherProjectOrTheNewProjectScreen) {
  run_cases({
      {"the shown one of two", [](Root& r) { show(r, ActiveScreen::Project{"P"}); }, cmd(K::ProjectClose{}, project("P")),
       {patch("Root", R"("projects_mremove":["P"])"), show_project("Q")},
       [](const Root& r) {
         EXPECT_EQ(r.projects.count("P"), 0u);
         EXPECT_EQ(r.app.active_screen, ActiveScreen(ActiveScreen::Project{"Q"}));
       }},
      {"the first of the others in map order",
       [](Root& r) {
         // Indexing creates the project, and setting its id keeps the key and the id equal. The
         // map then runs A, P, Q, so closing Q must show A; a rule that took the nearest neighbour
         // would pick P.
         r.projects["A"].id = "A";
         show(r, ActiveScreen::Project{"Q"});
       },
       cmd(K::ProjectClose{}, project("Q")), {patch("Root", R"("projects_mremove":["Q"])"), show_project("A")},
       nullptr},
      {"the only one",
       [](Root& r) {
         // Leaves "P" as the last open project, so closing it finds no candidate to show.
         r.projects.erase("Q");
         show(r, ActiveScreen::Project{"P"});
       },
       cmd(K::ProjectClose{}, project("P")), {patch("Root", R"("projects_mremove":["P"])"), kShowNewProject},
       [](const Root& r) {
         EXPECT_TRUE(r.projects.empty());
         // Checks the state as well as the patch text, so a patch that is sent but not applied to
         // the store would be noticed.
         EXPECT_EQ(r.app.active_screen, ActiveScreen(ActiveScreen::NewProject{}));
       }},
      {"while another project is shown", [](Root& r) { show(r, ActiveScreen::Project{"Q"}); },
       cmd(K::ProjectClose{}, project("P")), {patch("Root", R"("projects_mremove":["P"])")}, nullptr},
      {"while the settings are shown", [](Root& r) { show(r, ActiveScreen::Settings{}); },
       cmd(K::ProjectClose{}, project("P")), {patch("Root", R"("projects_mremove":["P"])")}, nullptr},
      {"while a loading screen is shown", [](Root& r) { show(r, ActiveScreen::ProjectLoading{"L"}); },
       cmd(K::ProjectClose{}, project("P")), {patch("Root", R"("projects_mremove":["P"])")}, nullptr},
  });
}

// Focusing has three outcomes: a patch for another open project, nothing when the project is
// already shown, and an error when it is not open. An open wizard dialog is written as an empty
// object and a closed one as null, so the two stay distinct on the wire.
TEST(AppSlice, ScreensPermissionsDialogsAndAdvices) {
  Permissions permissions;
  permissions.loaded = true;
  permissions.has_camera_permission = true;
  Advice advice;
  // The id becomes the key in the advices map. The expected text is built from this same object,
  // so its other fields may stay at their defaults.
  advice.id = "adv";
  // In the framebuffer case "f" is listed as 1 by 2 and again as 5 by 6; the patch holds a single
  // "f" of 5 by 6. For advices, no scope and the app scope both mean the application, while a
  // scene scope leaves the application's advices alone without failing.
  run_cases({
      {"any screen", nullptr, cmd(K::AppActiveScreenUpdate{ActiveScreen::Settings{}}),
       {patch("App", R"("active_screen":{"kind":"Settings"})")}, nullptr},
      {"focus", nullptr, cmd(K::ProjectFocus{}, project("Q")), {show_project("Q")}, nullptr},
      {"focus of the shown project changes nothing", [](Root& r) { show(r, ActiveScreen::Project{"Q"}); },
       cmd(K::ProjectFocus{}, project("Q")), {}, nullptr},
      {"focus of a project that is not open", nullptr, cmd(K::ProjectFocus{}, project("X")),
       {"error: Project not found"}, nullptr},
      {"focus without a project scope", nullptr, cmd(K::ProjectFocus{}, kSceneScope),
       {"error: Expected a project scope"}, nullptr},
      {"permissions", nullptr, cmd(K::AppPermissionsUpdate{permissions}),
       {patch("App", R"("permissions":)" + tavmir_serde::to_text(permissions))},
       [&](const Root& r) { EXPECT_EQ(r.app.permissions, permissions); }},
      {"wizard open", nullptr, cmd(K::AppWizardDialogOpen{}), {patch("App", R"("wizard_dialog":{})")},
       [](const Root& r) { EXPECT_TRUE(r.app.wizard_dialog); }},
      {"wizard close", [](Root& r) { r.app.wizard_dialog.emplace(); }, cmd(K::AppWizardDialogClose{}),
       {patch("App", R"("wizard_dialog":null)")}, [](const Root& r) { EXPECT_FALSE(r.app.wizard_dialog); }},
      {"framebuffers by id, the later of one id wins", nullptr,
       cmd(K::AppFramebufferMetadataUpdate{{{"f", 1, 2}, {"g", 3, 4}, {"f", 5, 6}}}),
       {patch("App", R"("framebuffers_minsert":{"f":{"id":"f","width":5.0,"height":6.0},"g":{"id":"g","width":3.0,"height":4.0}})")},
       [](const Root& r) { EXPECT_EQ(r.app.framebuffers.at("f").width, 5); }},
      {"an application advice", nullptr, cmd(K::AdviceCreate{advice}),
       {patch("App", R"("advices_minsert":{"adv":)" + tavmir_serde::to_text(advice) + "}")},
       [](const Root& r) { EXPECT_EQ(r.app.advices.count("adv"), 1u); }},
      {"an advice with an app scope", nullptr, cmd(K::AdviceCreate{advice}, Scope::App{}),
       {patch("App", R"("advices_minsert":{"adv":)" + tavmir_serde::to_text(advice) + "}")}, nullptr},
      {"an advice inside a project is not the application's", nullptr, cmd(K::AdviceCreate{advice}, kSceneScope), {},
       [](const Root& r) { EXPECT_TRUE(r.app.advices.empty()); }},
      {"closing an advice", [&](Root& r) { r.app.advices["adv"] = advice; }, cmd(K::AdviceClose{"adv"}),
       {patch("App", R"("advices_mremove":["adv"])")}, [](const Root& r) { EXPECT_TRUE(r.app.advices.empty()); }},
      {"closing an advice that is not held", nullptr, cmd(K::AdviceClose{"adv"}), {patch("App", "")}, nullptr},
  });
}

// A hard refresh treats the listed sources as the full set and removes held ones that are not
// listed. Without it, only the ids named for removal go. Inserting takes precedence over removing
// within one command.
TEST(AppSlice, SourcesUpdate) {
  // The initializer gives the name before the kind, while the wire text has the kind first. The
  // true becomes "authorized" and the empty braces become an empty "supported_configurations".
  SourceUpdate cam{"cam", "Camera", SourceKind::Camera{}, SourceStatus::Connected, true, {}};
  // The source made from it, under its id.
  const std::string cam_json =
      R"({"cam":{"id":"cam","kind":{"kind":"Camera"},"name":"Camera","status":{"kind":"Connected"},)"
      R"("authorized":true,"supported_configurations":[]}})";
  // Adds "a" and "b" beside the fixture's own source "SRC", so a case can tell a removal of the
  // named ids from a removal of everything held.
  auto given = [](Root& r) {
    for (const char* id : {"a", "b"}) r.app.sources[id].id = id;
  };
  // Lists the keys in map order, which puts upper case before lower case: "SRC" comes before "a",
  // and "cam" after it.
  auto ids = [](const Root& r) {
    std::vector<std::string> out;
    for (const auto& [id, s] : r.app.sources) out.push_back(id);
    return out;
  };
  // With SRC, a and b held, a hard refresh listing cam inserts cam and removes the other three. A
  // missing hard refresh flag acts like false: listing cam and removing b leaves SRC, a and cam.
  // In the last case cam is both inserted and removed, and zz is not held, so the patch has no
  // removal key at all.
  run_cases({
      {"a hard refresh without sources removes every source", given, cmd(K::SourcesUpdate{{}, {}, true}),
       {patch("App", R"("sources_mremove":["SRC","a","b"])")},
       [](const Root& r) { EXPECT_TRUE(r.app.sources.empty()); }},
      {"a hard refresh keeps the listed ones", given, cmd(K::SourcesUpdate{{cam}, {}, true}),
       {patch("App", R"("sources_minsert":)" + cam_json + R"(,"sources_mremove":["SRC","a","b"])")},
       [&](const Root& r) { EXPECT_EQ(ids(r), std::vector<std::string>{"cam"}); }},
      {"without a hard refresh the others stay", given, cmd(K::SourcesUpdate{{cam}, {"b"}, std::nullopt}),
       {patch("App", R"("sources_minsert":)" + cam_json + R"(,"sources_mremove":["b"])")},
       [&](const Root& r) { EXPECT_EQ(ids(r), (std::vector<std::string>{"SRC", "a", "cam"})); }},
      {"a removal of an id inserted by the same command is not recorded", given,
       cmd(K::SourcesUpdate{{cam}, {"cam", "zz"}, false}),
       {patch("App", R"("sources_minsert":)" + cam_json)},
       [&](const Root& r) { EXPECT_EQ(r.app.sources.count("cam"), 1u); }},
  });
}

// What happens to an id that is not held depends on the command: a delete still yields an App
// patch without keys, while an update yields no patch. A delete whose scope is missing or of
// another kind is an error.
TEST(AppSlice, Notifications) {
  Notification made;
  made.id = "N2";
  made.title = "hello";
  // Gives "N" both optional fields, so that clearing them or leaving them alone can be seen in the
  // state afterwards.
  auto with_description = [](Root& r) {
    Notification& n = r.app.notifications["N"];
    n.description = "old";
    n.progress = 0.5;
  };
  // Sets a value and its clear flag together. The value wins: the patch carries "new", not null.
  NotificationUpdate both;
  both.description = "new";
  both.clear_description = true;
  // Has the flags without values, the one combination here in which the fields are written as
  // null.
  NotificationUpdate clears;
  clears.clear_description = true;
  clears.clear_progress = true;
  // Fills every field but the description. Its progress of 0.75 comes with a clear flag that must
  // lose, and since neither a description nor its flag is given, the patch must not mention the
  // description.
  NotificationUpdate whole;
  whole.title = "t";
  whole.kind = NotificationKind::Failure;
  whole.progress = 0.75;
  whole.clear_progress = true;
  whole.foreground = true;
  whole.closeable = false;
  whole.closed = true;
  whole.actions = std::vector<NotificationAction>{fixture::action("x")};
  // The last brace closes the whole patch, not the scope, so this text has to come at the end. The
  // helper patch() does not fit here because it writes a scope without ids.
  const std::string kNotificationScope = R"("scope":{"kind":"Notification","notification_id":"N"}})";
  // Adds the separating comma only when there are keys. An empty string gives a patch whose "kind"
  // object holds just the "__patch_kind" member, which is what an update with no fields must
  // produce.
  auto notification_patch = [&](const std::string& keys) {
    return R"({"kind":{"__patch_kind":"Notification")" + (keys.empty() ? "" : "," + keys) + "}," + kNotificationScope;
  };
  run_cases({
      {"create", nullptr, cmd(K::NotificationCreate{made}),
       {patch("App", R"("notifications_minsert":{"N2":)" + tavmir_serde::to_text(made) + "}")},
       [&](const Root& r) { EXPECT_EQ(r.app.notifications.at("N2"), made); }},
      {"delete, which the notification's own reducer also sees", nullptr,
       cmd(K::NotificationDelete{}, notification("N")), {patch("App", R"("notifications_mremove":["N"])")},
       [](const Root& r) { EXPECT_EQ(r.app.notifications.count("N"), 0u); }},
      {"delete without a scope", nullptr, cmd(K::NotificationDelete{}),
       {"error: NotificationDelete command must have a scope"}, nullptr},
      {"delete with another scope", nullptr, cmd(K::NotificationDelete{}, Scope::App{}),
       {"error: NotificationDelete command must have a scope"}, nullptr},
      {"delete of a notification that is not held", nullptr, cmd(K::NotificationDelete{}, notification("X")),
       {patch("App", "")}, nullptr},
      {"a given description wins over its clear flag", with_description,
       cmd(K::NotificationUpdate{both}, notification("N")), {notification_patch(R"("description":"new")")},
       [](const Root& r) { EXPECT_EQ(r.app.notifications.at("N").description, "new"); }},
      {"clear flags alone clear", with_description, cmd(K::NotificationUpdate{clears}, notification("N")),
       {notification_patch(R"("description":null,"progress":null)")},
       [](const Root& r) {
         // Both fields were set before the command, to "old" and 0.5, so their absence now comes
         // from the clear flags.
         EXPECT_FALSE(r.app.notifications.at("N").description);
         EXPECT_FALSE(r.app.notifications.at("N").progress);
       }},
      {"every field; the actions replaced whole", with_description,
       cmd(K::NotificationUpdate{whole}, notification("N")),
       {notification_patch(
           R"("title":"t","kind":{"kind":"Failure"},"progress":0.75,"foreground":true,"closeable":false,"closed":true,"actions":[)" +
           tavmir_serde::to_text(fixture::action("x")) + "]")},
       [](const Root& r) {
         const Notification& n = r.app.notifications.at("N");
         // The update carried no description, so the old one must survive even though the other
         // fields were replaced.
         EXPECT_EQ(n.description, "old");
         EXPECT_EQ(n.progress, 0.75);
         EXPECT_EQ(n.actions.size(), 1u);
       }},
      {"an empty update is still a patch", nullptr, cmd(K::NotificationUpdate{}, notification("N")),
       {notification_patch("")}, nullptr},
      {"an update of a notification that is not held", nullptr, cmd(K::NotificationUpdate{whole}, notification("X")),
       {}, nullptr},
      {"close", nullptr, cmd(K::NotificationClose{}, notification("N")), {notification_patch(R"("closed":true)")},
       [](const Root& r) { EXPECT_TRUE(r.app.notifications.at("N").closed); }},
  });
}

// Ten recent projects "r0" to "r9" opened at 10, 11, ... 19, with the changes given.
void ten_recent(Root& r, std::vector<std::pair<std::string, double>> changes = {}) {
  // Age and map order agree here: r0 is both the oldest, at 10.0, and the first key. A case that
  // has to tell the two rules apart passes its own times through the changes.
  for (int i = 0; i < 10; ++i) {
    // One digit per id keeps the map in numeric order; an "r10" would sort between "r1" and "r2".
    const std::string id = "r" + std::to_string(i);
    r.app.activity.recent_projects[id] = RecentProject{id, std::nullopt, "/p/" + id, 10.0 + i};
  }
  // Runs after the loop, which would otherwise overwrite the changed times. A change replaces the
  // whole entry, and an id outside r0 to r9 would add an eleventh one.
  for (const auto& [id, at] : changes) r.app.activity.recent_projects[id] = RecentProject{id, std::nullopt, "/p/" + id, at};
}

// The limit looks at how many entries are held before the insert. With ten held, the oldest goes
// even if the opened project is already listed, unless that project is itself the oldest. Age is
// compared in whole seconds, and ties fall to map order.
TEST(ActivitySlice, RecentProjectsKeepTen) {
  // Opened at 100.0, later than any time ten_recent gives by default, and under an id that is not
  // in the list.
  const RecentProject opened{"new", "New", "/p/new", 100.0};
  // Written out by hand, so it pins the wire form itself, including the ".0" on the time. Cases
  // append the removal key after it, since the insert comes first in the patch.
  const std::string insert_new =
      R"("recent_projects_minsert":{"new":{"id":"new","name":"New","path":"/p/new","last_opened_at":100.0}})";
  // Keeps the name and path that ten_recent gives the entry, so the time is the one thing that
  // changes.
  auto reopened = [](const std::string& id) { return RecentProject{id, std::nullopt, "/p/" + id, 100.0}; };
  auto insert = [](const std::string& id) {
    return R"("recent_projects_minsert":{")" + id + R"(":{"id":")" + id + R"(","name":null,"path":"/p/)" + id +
           R"(","last_opened_at":100.0}})";
  };
  // Nine held plus one new makes ten, so nothing leaves. Ten held and "new" opened drops r0 and
  // stays at ten. Ten held and r5 reopened also drops r0, leaving nine. Reopening r0 removes
  // nothing: r0 was the oldest by its stored time of 10.0, and r1 is not dropped in its place.
  run_cases({
      {"nine entries grow to ten",
       [](Root& r) {
         ten_recent(r);
         // Must follow ten_recent, which would put r0 back. Nine entries remain, one below the
         // point where an insert pushes another out.
         r.app.activity.recent_projects.erase("r0");
       },
       cmd(K::AppActivityRecentProjectsInsert{opened}), {patch("Activity", insert_new)},
       [](const Root& r) { EXPECT_EQ(r.app.activity.recent_projects.size(), 10u); }},
      {"a new project pushes out the oldest", [](Root& r) { ten_recent(r); },
       cmd(K::AppActivityRecentProjectsInsert{opened}),
       {patch("Activity", insert_new + R"(,"recent_projects_mremove":["r0"])")},
       [](const Root& r) {
         EXPECT_EQ(r.app.activity.recent_projects.size(), 10u);
         EXPECT_EQ(r.app.activity.recent_projects.count("r0"), 0u);
       }},
      {"a listed project that is not the oldest: the oldest goes, nine stay", [](Root& r) { ten_recent(r); },
       cmd(K::AppActivityRecentProjectsInsert{reopened("r5")}),
       {patch("Activity", insert("r5") + R"(,"recent_projects_mremove":["r0"])")},
       [](const Root& r) {
         // The insert overwrote r5 and r0 left, so ten became nine.
         EXPECT_EQ(r.app.activity.recent_projects.size(), 9u);
         EXPECT_EQ(r.app.activity.recent_projects.at("r5").last_opened_at, 100.0);
       }},
      {"the oldest reopened stays with its new entry and nothing else leaves", [](Root& r) { ten_recent(r); },
       cmd(K::AppActivityRecentProjectsInsert{reopened("r0")}), {patch("Activity", insert("r0"))},
       [](const Root& r) {
         // The count stays at ten because r0 was replaced in place.
         EXPECT_EQ(r.app.activity.recent_projects.size(), 10u);
         EXPECT_EQ(r.app.activity.recent_projects.at("r0").last_opened_at, 100.0);
       }},
      {"1.9 and 1.2 both count as 1: the first in map order goes",
       [](Root& r) { ten_recent(r, {{"r3", 1.9}, {"r7", 1.2}}); }, cmd(K::AppActivityRecentProjectsInsert{opened}),
       {patch("Activity", insert_new + R"(,"recent_projects_mremove":["r3"])")},
       [](const Root& r) { EXPECT_EQ(r.app.activity.recent_projects.count("r7"), 1u); }},
      {"a whole second below wins over map order",
       [](Root& r) { ten_recent(r, {{"r3", 1.9}, {"r7", 0.2}}); }, cmd(K::AppActivityRecentProjectsInsert{opened}),
       {patch("Activity", insert_new + R"(,"recent_projects_mremove":["r7"])")}, nullptr},
  });
}

// Single flags and the recent list are patched on Activity, whereas replacing the whole record is
// a patch on App. Renaming and deleting touch this slice only when the project is listed as
// recent. Deleting yields no Root patch, so it does not by itself take the project out of the open
// ones.
TEST(ActivitySlice, OnboardingRenamesDeletionsAndSourceConfigs) {
  // Turns the flags on first, so that the reset case can show which four go back to false and
  // which stay true. It also lists "P" as recent, with a path and a time that a rename must carry
  // over.
  auto all_set = [](Root& r) {
    Activity& a = r.app.activity;
    a.loaded = a.has_clicked_get_started = a.has_skipped_screen_recording_permissions = true;
    a.has_skipped_camera_permissions = a.has_skipped_microphone_permissions = true;
    a.has_skipped_accessibility_permissions = true;
    a.recent_projects["P"] = RecentProject{"P", std::nullopt, "/p/P", 5.0};
  };
  // Sequence and id order disagree on purpose: the screen has id "B" and sequence "a", the
  // microphone id "A" and sequence "b". Map order would put the microphone first, so the expected
  // list, with the screen first, can only come from sorting by sequence.
  auto ordered_sources = [](Root& r) {
    Project& p = r.projects.at("P");
    ProjectSource screen;
    screen.id = "B";
    screen.seq.value = "a";
    screen.kind = SourceKind::Screen{true};
    screen.preferred_source_affinities = {"display"};
    ProjectSource mic;
    mic.id = "A";
    mic.seq.value = "b";
    mic.kind = SourceKind::Microphone{};
    // Replaces the sources of "P" as a whole, so whatever the fixture put there cannot add entries
    // to the expected list.
    p.sources = {{"A", mic}, {"B", screen}};
  };
  Activity loaded;
  loaded.loaded = true;
  run_cases({
      {"get started", nullptr, cmd(K::AppWizardDialogGetStartedClicked{}),
       {patch("Activity", R"("has_clicked_get_started":true)")}, nullptr},
      {"screen skip", nullptr, cmd(K::AppWizardDialogScreenSkip{}),
       {patch("Activity", R"("has_skipped_screen_recording_permissions":true)")}, nullptr},
      {"camera skip", nullptr, cmd(K::AppWizardDialogCameraSkip{}),
       {patch("Activity", R"("has_skipped_camera_permissions":true)")}, nullptr},
      {"microphone skip", nullptr, cmd(K::AppWizardDialogMicrophoneSkip{}),
       {patch("Activity", R"("has_skipped_microphone_permissions":true)")}, nullptr},
      {"accessibility skip", nullptr, cmd(K::AppWizardDialogAccessibilitySkip{}),
       {patch("Activity", R"("has_skipped_accessibility_permissions":true)")}, nullptr},
      {"skips reset leaves the other flags", all_set, cmd(K::AppWizardDialogSkipsReset{}),
       {patch("Activity",
              R"("has_skipped_screen_recording_permissions":false,"has_skipped_camera_permissions":false,"has_skipped_microphone_permissions":false,"has_skipped_accessibility_permissions":false)")},
       [](const Root& r) {
         // The reset must not touch these two flags, which all_set turned on together with the
         // four skips.
         EXPECT_TRUE(r.app.activity.loaded);
         EXPECT_TRUE(r.app.activity.has_clicked_get_started);
       }},
      {"the whole activity record", nullptr, cmd(K::AppActivityUpdate{loaded}),
       {patch("App", R"("activity":)" + tavmir_serde::to_text(loaded))},
       [](const Root& r) { EXPECT_TRUE(r.app.activity.loaded); }},
      {"a recent project renamed keeps its path and time", all_set, cmd(K::ProjectNameUpdate{"Renamed"}, project("P")),
       {patch("Activity",
              R"("recent_projects_minsert":{"P":{"id":"P","name":"Renamed","path":"/p/P","last_opened_at":5.0}})")},
       [](const Root& r) { EXPECT_EQ(r.app.activity.recent_projects.at("P").name, "Renamed"); }},
      {"renaming a project that is not recent", nullptr, cmd(K::ProjectNameUpdate{"Renamed"}, project("P")), {},
       nullptr},
      {"rename without a project scope fails the command", all_set, cmd(K::ProjectNameUpdate{"Renamed"}, kSceneScope),
       {"error: Expected a project scope"}, nullptr},
      {"a deleted project leaves the recent ones", all_set, cmd(K::ProjectDelete{}, project("P")),
       {patch("Activity", R"("recent_projects_mremove":["P"])")},
       [](const Root& r) { EXPECT_TRUE(r.app.activity.recent_projects.empty()); }},
      {"deleting a project that is not recent", nullptr, cmd(K::ProjectDelete{}, project("P")), {}, nullptr},
      {"delete without a scope", nullptr, cmd(K::ProjectDelete{}), {"error: Expected a project scope"}, nullptr},
      {"source configs in sequence order", ordered_sources, cmd(K::AppActivityLatestProjectSourcesConfigsUpdate{"P"}),
       {patch("Activity",
              R"("latest_project_sources_configs":[{"project_source_kind":{"kind":"Screen","is_window":true},"preferred_source_affinities":["display"]},{"project_source_kind":{"kind":"Microphone"},"preferred_source_affinities":[]}])")},
       [](const Root& r) { EXPECT_EQ(r.app.activity.latest_project_sources_configs.size(), 2u); }},
      {"a project without sources empties the list",
       [](Root& r) { r.app.activity.latest_project_sources_configs.resize(2); },
       cmd(K::AppActivityLatestProjectSourcesConfigsUpdate{"Q"}),
       {patch("Activity", R"("latest_project_sources_configs":[])")},
       [](const Root& r) { EXPECT_TRUE(r.app.activity.latest_project_sources_configs.empty()); }},
  });
}

TEST(ActivitySlice, SourceConfigsOfAProjectThatIsNotOpenAreLoggedNotFailed) {
  // Drops lines logged before this point, so that the count below covers this test alone.
  logs().take();
  // Built directly instead of through run_cases, because the log has to be read after the command
  // and a case has no place for that.
  Harness h(fixture::root());
  // An empty list, not an "error: " entry: the command succeeds without a patch, and the log is
  // the one trace of the unknown project.
  EXPECT_EQ(h.apply(cmd(K::AppActivityLatestProjectSourcesConfigsUpdate{"X"})), std::vector<std::string>{});
  const auto lines = logs().take("tavmir_store::store::app::activity");
  // Stops the test here if nothing was logged, as the next checks index the first line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, tavmir_log::Level::Error);
  EXPECT_EQ(lines[0].message, "Project not found in root for latest project sources configs update");
}

// The insert carries the complete entry, so the reducer has to merge the held one into it: "ready"
// keeps true when it gets an error, and "failed" keeps "busy" when it becomes ready. Clearing
// lists only the ids that are held, so "unknown" never appears in a patch.
TEST(CaptureSlice, DiagnosticsKeepTheirOtherField) {
  auto given = [](Root& r) {
    // Each entry has one field set and the other empty, so a field that got lost in the merge
    // would show up as null in the patch.
    r.capture.diagnostics["ready"] = CaptureDiagnostics{true, std::nullopt};
    r.capture.diagnostics["failed"] = CaptureDiagnostics{std::nullopt, "busy"};
  };
  run_cases({
      {"an error of a ready source", given, cmd(K::CaptureDiagnosticsError{"ready", "gone"}),
       {patch("Capture", R"("diagnostics_minsert":{"ready":{"ready":true,"error":"gone"}})")}, nullptr},
      {"ready after an error", given, cmd(K::CaptureDiagnosticsReady{"failed"}),
       {patch("Capture", R"("diagnostics_minsert":{"failed":{"ready":true,"error":"busy"}})")}, nullptr},
      {"a new source", given, cmd(K::CaptureDiagnosticsError{"new", "x"}),
       {patch("Capture", R"("diagnostics_minsert":{"new":{"ready":null,"error":"x"}})")}, nullptr},
      {"clear", given, cmd(K::CaptureDiagnosticsClear{{"failed", "unknown"}}),
       {patch("Capture", R"("diagnostics_mremove":["failed"])")},
       [](const Root& r) { EXPECT_EQ(r.capture.diagnostics.size(), 1u); }},
      {"clear of sources without diagnostics is still a patch", given, cmd(K::CaptureDiagnosticsClear{{"unknown"}}),
       {patch("Capture", "")}, nullptr},
  });
}

// Fills all the fields, so a command meant to change one of them is also checked for leaving the
// others as they were.
FeedbackReportDraft draft_with(std::vector<std::string> paths) {
  FeedbackReportDraft d;
  d.kind = FeedbackReportKind::Bug;
  d.description = "text";
  d.email = "a@b.c";
  d.attachment_paths = std::move(paths);
  return d;
}

// The upper bound is excluded: 0 to 8 gives old0 to old7, eight paths. Equal bounds give an empty
// list.
std::vector<std::string> numbered(const char* prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// A change to any draft field sends the whole draft. A status update also writes the draft next to
// the status: null after a success, and otherwise the draft as it stands, which is null if there
// is none.
TEST(FeedbackReportingSlice, DialogDraftStatusAndAttachments) {
  // Holds "a" twice, so that the removal case can show both occurrences going and the other cases
  // can show that stored duplicates are not tidied up.
  auto drafted = [](Root& r) { r.feedback_reporting.draft = draft_with({"a", "b", "a"}); };
  auto draft_of = [](const Root& r) { return r.feedback_reporting.draft; };
  // Takes an optional, so a plain draft converts to one and goes through the same text form as the
  // slice's own optional field.
  auto draft_key = [](const std::optional<FeedbackReportDraft>& d) {
    return R"("draft":)" + tavmir_serde::to_text(d);
  };
  // Opening the dialog without a kind clears the kind already held; it does not mean "keep the old
  // one". The rest of the draft stays.
  FeedbackReportDraft kindless = draft_with({"a", "b", "a"});
  kindless.kind = std::nullopt;
  FeedbackReportDraft urgent = draft_with({"a", "b", "a"});
  urgent.kind = FeedbackReportKind::UrgentBug;
  FeedbackReportDraft emailed = draft_with({"a", "b", "a"});
  emailed.email = "x@y.z";
  // Opening with no draft creates one in which nothing but the kind is set.
  FeedbackReportDraft only_idea;
  only_idea.kind = FeedbackReportKind::Idea;
  // Eight held paths plus the first two new ones. The case also offers old3, which is already
  // held, and new1 a second time; both are skipped, which leaves four new paths for two free
  // places, so new2 and new3 are dropped.
  std::vector<std::string> ten = numbered("old", 0, 8);
  for (const auto& p : {"new0", "new1"}) ten.push_back(p);
  // The limit of 10 applies to the combined list, not just to the additions: a draft that already
  // holds 12 is cut to old0 to old9 when new0 is added, and new0 is dropped as well. Removing an
  // attachment without a draft still creates an empty draft.
  run_cases({
      {"open without a draft", nullptr, cmd(K::FeedbackReportingDialogOpen{FeedbackReportKind::Idea}),
       {patch("FeedbackReporting", R"("is_dialog_open":true,)" + draft_key(only_idea))},
       [&](const Root& r) { EXPECT_EQ(draft_of(r), only_idea); }},
      {"open replaces only the kind, also by none", drafted, cmd(K::FeedbackReportingDialogOpen{std::nullopt}),
       {patch("FeedbackReporting", R"("is_dialog_open":true,)" + draft_key(kindless))}, nullptr},
      {"close leaves the draft", drafted, cmd(K::FeedbackReportingDialogClose{}),
       {patch("FeedbackReporting", R"("is_dialog_open":false)")},
       [](const Root& r) { EXPECT_TRUE(r.feedback_reporting.draft); }},
      {"the whole draft, none too", drafted, cmd(K::FeedbackReportingDraftUpdate{std::nullopt}),
       {patch("FeedbackReporting", R"("draft":null)")}, nullptr},
      {"description on an empty draft", nullptr, cmd(K::FeedbackReportingDraftDescriptionUpdate{"d"}),
       {patch("FeedbackReporting", R"("draft":{"kind":null,"description":"d","email":null,"attachment_paths":[]})")},
       nullptr},
      {"kind", drafted, cmd(K::FeedbackReportingDraftKindUpdate{FeedbackReportKind::UrgentBug}),
       {patch("FeedbackReporting", draft_key(urgent))}, [&](const Root& r) { EXPECT_EQ(draft_of(r), urgent); }},
      {"email", drafted, cmd(K::FeedbackReportingDraftEmailUpdate{"x@y.z"}),
       {patch("FeedbackReporting", draft_key(emailed))}, nullptr},
      {"success removes the draft", drafted,
       cmd(K::FeedbackReportingStatusUpdate{FeedbackReportingStatus::Success{}}),
       {patch("FeedbackReporting", R"("draft":null,"status":{"kind":"Success"})")},
       [](const Root& r) { EXPECT_FALSE(r.feedback_reporting.draft); }},
      {"a failure writes the current draft", drafted,
       cmd(K::FeedbackReportingStatusUpdate{FeedbackReportingStatus::Failure{"offline"}}),
       {patch("FeedbackReporting",
              draft_key(draft_with({"a", "b", "a"})) + R"(,"status":{"kind":"Failure","error":"offline"})")},
       nullptr},
      {"pending without a draft", nullptr,
       cmd(K::FeedbackReportingStatusUpdate{FeedbackReportingStatus::Pending{0.5}}),
       {patch("FeedbackReporting", R"("draft":null,"status":{"kind":"Pending","progress":0.5})")}, nullptr},
      {"8 held and 4 new give 10, the last new ones dropped",
       [](Root& r) { r.feedback_reporting.draft = draft_with(numbered("old", 0, 8)); },
       cmd(K::FeedbackReportingAttachmentAdd{{"new0", "old3", "new1", "new1", "new2", "new3"}}),
       {patch("FeedbackReporting", draft_key(draft_with(ten)))}, nullptr},
      {"a draft already over the limit keeps its first 10",
       [](Root& r) { r.feedback_reporting.draft = draft_with(numbered("old", 0, 12)); },
       cmd(K::FeedbackReportingAttachmentAdd{{"new0"}}),
       {patch("FeedbackReporting", draft_key(draft_with(numbered("old", 0, 10))))}, nullptr},
      {"a path given twice is added once", nullptr, cmd(K::FeedbackReportingAttachmentAdd{{"p", "p"}}),
       {patch("FeedbackReporting", R"("draft":{"kind":null,"description":null,"email":null,"attachment_paths":["p"]})")},
       nullptr},
      {"remove takes every occurrence", drafted, cmd(K::FeedbackReportingAttachmentRemove{{"a", "zz"}}),
       {patch("FeedbackReporting", draft_key(draft_with({"b"})))}, nullptr},
      {"remove without a draft writes an empty one", nullptr, cmd(K::FeedbackReportingAttachmentRemove{{"a"}}),
       {patch("FeedbackReporting", draft_key(FeedbackReportDraft{}))}, nullptr},
  });
}

// Each patch should carry the changed field and no others. An empty optional is written as null,
// which clears the field instead of leaving it out. A status update for a loading session that is
// not held is ignored without an error, and the transparency request leaves the state alone.
TEST(RecorderSettingsAndSessionSlices, OneFieldEach) {
  RecorderTarget target{"P", "S", {"cam"}};
  // The loading status patch is spelled out in full because its scope carries the session's id,
  // which patch() cannot write.
  run_cases({
      {"countdown", nullptr, cmd(K::RecorderCountdownUpdate{3}), {patch("Recorder", R"("countdown":3)")}, nullptr},
      {"no preview source clears it", [](Root& r) { r.recorder.main_preview_source = "cam"; },
       cmd(K::RecorderMainPreviewSourceUpdate{std::nullopt}), {patch("Recorder", R"("main_preview_source":null)")},
       [](const Root& r) { EXPECT_FALSE(r.recorder.main_preview_source); }},
      {"target", nullptr, cmd(K::RecorderActiveTargetUpdate{target}),
       {patch("Recorder", R"("active_target":{"project_id":"P","scene_id":"S","sources":["cam"]})")}, nullptr},
      {"take", nullptr, cmd(K::RecorderActiveTakeUpdate{"T"}), {patch("Recorder", R"("active_take":"T")")}, nullptr},
      {"status keeps its time", nullptr, cmd(K::RecorderStatusUpdate{RecorderStatus::Paused{2.5}}),
       {patch("Recorder", R"("status":{"kind":"Paused","time":2.5})")}, nullptr},
      {"diagnostics toggle", nullptr, cmd(K::SettingsShowTimelineDiagnosticsToggle{}),
       {patch("Settings", R"("show_timeline_diagnostics":true)")}, nullptr},
      {"source timestamps", nullptr, cmd(K::SettingsUseSourceTimestampsSynchronizationUpdate{false}),
       {patch("Settings", R"("use_source_timestamps_synchronization":false)")}, nullptr},
      {"playback quality", nullptr, cmd(K::SettingsPlaybackQualityUpdate{PlaybackQuality::Fastest}),
       {patch("Settings", R"("playback_quality":{"kind":"Fastest"})")}, nullptr},
      {"recorder labels", nullptr, cmd(K::SettingsShowFloatingRecorderLabelsUpdate{false}),
       {patch("Settings", R"("show_floating_recorder_labels":false)")}, nullptr},
      {"preview grid", nullptr, cmd(K::SettingsShowRecorderPreviewGridUpdate{true}),
       {patch("Settings", R"("show_recorder_preview_grid":true)")}, nullptr},
      {"transparency cleared", nullptr, cmd(K::SettingsTeleprompterTransparencyUpdate{std::nullopt}),
       {patch("Settings", R"("teleprompter_transparency":null)")}, nullptr},
      {"encoder", nullptr, cmd(K::SettingsPreferredVideoEncoderUpdate{VideoEncoderKind::Hardware}),
       {patch("Settings", R"("preferred_video_encoder":{"kind":"Hardware"})")}, nullptr},
      {"cursor", nullptr, cmd(K::SettingsPreserveOriginalCursorUpdate{true}),
       {patch("Settings", R"("preserve_original_cursor":true)")}, nullptr},
      {"overlay", nullptr, cmd(K::SettingsShowScreenCaptureOverlayUpdate{false}),
       {patch("Settings", R"("show_screen_capture_overlay":false)")}, nullptr},
      {"transparency request is an effect, not a change", nullptr,
       cmd(K::RequestSettingsTeleprompterTransparencyUpdate{0.5}), {}, nullptr},
      {"loading status", nullptr,
       cmd(K::ProjectLoadingSessionStatusUpdate{ProjectLoadingSessionStatus::Error{"bad"}}, session("L")),
       {R"({"kind":{"__patch_kind":"ProjectLoadingSession","status":{"kind":"Error","error":"bad"}},"scope":{"kind":"ProjectLoadingSession","project_loading_session_id":"L"}})"},
       nullptr},
      {"loading status of a session that is not held", nullptr,
       cmd(K::ProjectLoadingSessionStatusUpdate{ProjectLoadingSessionStatus::Loading{0.1}}, session("X")), {},
       nullptr},
  });
}

TEST(SettingsSlice, ToggleTwiceIsNoChange) {
  Harness h(fixture::root());
  // Keeps the root and not the whole Store, because the patch sequence moves on even when the two
  // toggles cancel out.
  const Root before = h.snapshot().root;
  h.apply(cmd(K::SettingsShowTimelineDiagnosticsToggle{}));
  EXPECT_TRUE(h.snapshot().root.settings.show_timeline_diagnostics);
  h.apply(cmd(K::SettingsShowTimelineDiagnosticsToggle{}));
  EXPECT_EQ(h.snapshot().root, before);
  // The Harness took number 1 when it loaded the starting state, and the toggles took 2 and 3.
  EXPECT_EQ(h.snapshot().patch_sequence, 3u);
}

// A failure after real arms pushed their patches: the root's insert and the app's screen
// are dropped with the rest, nothing is sent and the next command takes the next number.
TEST(Failure, AfterRealArmsPushedLeavesStoreAndSequence) {
  // Starts from the store's own reducers and swaps one of them, so the root and app arms run as
  // they do in the store.
  store::SliceReducers reducers = store::SliceReducers::store();
  reducers.windows = [](store::ReduceContext<Windows>& ctx) {
    // Limited to ProjectCreate so that the toggle at the end still succeeds on the same manager.
    // Harness::apply catches only store::StoreError, so this error has to arrive there as that
    // type with its message unchanged.
    if (ctx.command_as<K::ProjectCreate>() != nullptr) throw tavmir::Error("windows refused");
  };
  // Captures the reducers by value, so the function held by the manager does not depend on the
  // local variable.
  Harness h(fixture::root(), [reducers](const Store& s, const GenericCommand& c, const store::Environment& env) {
    // Commands that test_carrier recognizes take the same route as in a default Harness; the rest
    // go through the swapped reducers.
    if (test_carrier(c) != nullptr) return test_reduce(s, c, env);
    return store::reduce_command(s.root, c, env, reducers);
  });
  // Seen from the real reducers alone, the same command pushes two patches.
  Project created;
  created.id = "R";
  // Shows that there is something to drop: the project insert and the screen change. It reduces on
  // a snapshot, so the manager's own store does not move. Without this check, the failure below
  // could pass even if no patch had been pushed before the throw.
  EXPECT_EQ(h.snapshot().reduce(cmd(K::ProjectCreate{created})).size(), 2u);

  // Taken after the trial reduction and right before the failing command, as the base for both the
  // state and the sequence checks.
  const Store before = h.snapshot();
  EXPECT_EQ(h.apply(cmd(K::ProjectCreate{created})), std::vector<std::string>{"error: windows refused"});
  EXPECT_EQ(h.snapshot(), before);
  // The manager must remain usable after the failure, and the patches of the failed command must
  // not come out with this one: exactly one patch is expected.
  EXPECT_EQ(h.apply(cmd(K::SettingsShowTimelineDiagnosticsToggle{})).size(), 1u);
  // The failed command used up no number, so the toggle gets the one right after the snapshot's; a
  // gap here would mean the failure had advanced the sequence.
  EXPECT_EQ(h.snapshot().patch_sequence, before.patch_sequence + 1);
}

}  // namespace app_slices_test
}  // namespace store_test
