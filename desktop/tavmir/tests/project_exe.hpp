#pragma once

// The real executable with its "dev" front end served by the test (dev_ui.hpp) under the
// binary's Xvfb: the page's copy of the store, the projects on disk, and a fixture that
// starts the application, watches the page and closes the main window.

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dev_ui.hpp"
#include "env_guard.hpp"
#include "exe_display.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"

namespace project_exe {


using namespace exe_display;
using json = nlohmann::json;
using dev_ui::DevServer;

std::string kind_of(const auto& value) {
  json written;
  tavmir_serde::to_value(value, written);
  return written["kind"].get<std::string>();
}

// The page's copy of the store, rebuilt from what it received, with every storage status
// that the project went through.
struct PageStore {
  std::optional<tavmir_store::store::Store> store;
  std::map<std::string, std::vector<std::string>> statuses;

  void note_statuses(const tavmir_store::store::Store& now) {
    for (const auto& [id, project] : now.root.projects) {
      auto& seen = statuses[id];
      std::string status = kind_of(project.storage_status);
      if (seen.empty() || seen.back() != status) seen.push_back(status);
    }
  }
};

inline PageStore page_store(const std::vector<json>& messages) {
  PageStore page;
  page.store = dev_ui::replay(messages, [&](const tavmir_store::store::Store& store, bool snapshot) {
    if (snapshot) page.statuses.clear();
    page.note_statuses(store);
  });
  return page;
}

// The folders in "~/Tavmir Projects".
inline std::vector<fs::path> bundles(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home / "Tavmir Projects", ec)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The names in the `projects` table of a project database.
inline std::vector<std::string> stored_names(const fs::path& database) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM projects", -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return names;
}

// The medias of a project database, "<id>:<status kind>:<duration or ->", in the order of
// their ids.
inline std::vector<std::string> stored_medias(const fs::path& database) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, status, duration FROM medias ORDER BY id", -1, &statement, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        json status = json::parse(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)), nullptr, false);
        rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + ":" +
                       (status.is_object() ? status.value("kind", "?") : "?") + ":" +
                       (sqlite3_column_type(statement, 2) == SQLITE_NULL
                            ? std::string("-")
                            : std::to_string(sqlite3_column_double(statement, 2))));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

// Runs SQL on a project database; false when it fails.
inline bool execute_sql(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The command that starts the application with "~/Tavmir Projects" (`projects`) on a tmpfs of
// `size` of its own, mounted in a namespace of the application's (a user namespace too, so
// that no privilege is needed where those are allowed): a drive that can fill or go. None,
// and why, where no such file system can be mounted here.
inline std::optional<std::vector<std::string>> on_own_drive(const fs::path& projects, const std::string& size,
                                                            std::string& why) {
  const std::string mount = "mount -t tmpfs -o size=" + size + " tmpfs \"$0\"";
  const auto probe = tavmir_test_support::run({"unshare", "-rm", "sh", "-c", mount, projects.string()});
  if (probe.exit_code != 0) {
    why = "no file system of the test's own can be mounted here: " + probe.err;
    return std::nullopt;
  }
  return std::vector<std::string>{"unshare", "-rm", "sh", "-c", mount + " && exec \"$1\" main --ui dev",
                                  projects.string(), TAVMIR_EXE};
}

// The window of the box whose title matches `title`, once it is shown (at most 30 s; none
// after that), looked for `every` so often.
inline std::string shown_box(tavmir_test_support::Child& app, const std::string& title,
                             std::chrono::milliseconds every = 100ms) {
  const std::string display = *XvfbEnvironment::display();
  std::string box;
  for (auto end = std::chrono::steady_clock::now() + 30s; box.empty() && std::chrono::steady_clock::now() < end;) {
    app.wait_until([](const std::string&, const std::string&) { return false; }, every);
    box = tavmir_test_support::run({"xdotool", "search", "--onlyvisible", "--name", title}, {{"DISPLAY", display}}).out;
    box = box.substr(0, box.find('\n'));
  }
  return box;
}

// Waits up to 30 s for a box whose title matches `title` and answers it with Return (its
// first button); false when none came.
inline bool answer_box(tavmir_test_support::Child& app, const std::string& title) {
  const std::string box = shown_box(app, title);
  if (box.empty()) return false;
  tavmir_test_support::run({"xdotool", "windowactivate", "--sync", box, "key", "Return"},
                           {{"DISPLAY", *XvfbEnvironment::display()}});
  return true;
}

class ProjectExeTest : public MainRuntimeTest {
 protected:
  void SetUp() override {
    MainRuntimeTest::SetUp();
    if (IsSkipped()) return;
    if (!server_.error().empty()) GTEST_SKIP() << server_.error();
  }

  // Runs `until` over the page's store while the child runs, for at most `limit`.
  bool watch(tavmir_test_support::Child& child, const std::function<bool(const PageStore&)>& until,
             std::chrono::seconds limit = 60s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      child.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
      if (ended(child.pid())) return false;
      PageStore page = page_store(server_.messages());
      if (page.store && until(page)) return true;
    }
    return false;
  }

  // Closes the main window and waits for the process to end.
  void close_main_window(tavmir_test_support::Child& child) {
    const std::string display = *XvfbEnvironment::display();
    // Shown again after a recorder, the main window may be hidden and shown once more as the
    // recorder's last events arrive.
    auto windows = main_windows(display);
    for (auto until = std::chrono::steady_clock::now() + 10s; windows.size() != 1 && std::chrono::steady_clock::now() < until;) {
      child.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
      windows = main_windows(display);
    }
    ASSERT_EQ(windows.size(), 1u) << child.out() << child.err();
    request_close(display, windows.front());
    for (auto until = std::chrono::steady_clock::now() + 30s; !ended(child.pid()) && std::chrono::steady_clock::now() < until;) {
      child.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
    }
    ASSERT_TRUE(ended(child.pid())) << "still running after the close\n" << child.out() << child.err();
    auto result = child.wait();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  }

  // Has the page fetch `url` and waits for the outcome it posts back (null when none came).
  json page_fetch(tavmir_test_support::Child& child, const std::string& url, std::chrono::seconds limit = 60s) {
    const std::size_t before = server_.fetched().size();
    server_.fetch(url);
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      child.wait_until([](const std::string&, const std::string&) { return false; }, 50ms);
      if (auto outcomes = server_.fetched(); outcomes.size() > before) return outcomes[before];
      if (ended(child.pid())) break;
    }
    return nullptr;
  }

  // Has the page of `app` create a project, and answers its id once it is shown ("" if it
  // never is).
  std::string created_project(tavmir_test_support::Child& app) {
    server_.queue({{"kind", {{"kind", "request.project.create"}}}});
    std::string id;
    EXPECT_TRUE(watch(app, [&](const PageStore& page) {
      const auto* project = shown_project(page);
      if (project != nullptr) id = project->id;
      return project != nullptr;
    })) << app.out() << app.err();
    return id;
  }

  // Has the page of `app` (started by on_own_drive's command for `projects`) create a project
  // and save it, then takes the drive away from the program and changes the project: its id,
  // with a change that cannot be saved ("" where a step failed, which the test records).
  std::string unsaved_on_a_gone_drive(tavmir_test_support::Child& app, const fs::path& projects);

  // Starts the application, has the page create a project (its id in `id`) and closes it.
  void create_project(std::string& id) {
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
    ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
    id = created_project(app);
    ASSERT_FALSE(id.empty());
    close_main_window(app);
  }

  // The one open project of the page's store, shown on the active screen.
  static const tavmir_store::Project* shown_project(const PageStore& page) {
    if (page.store->root.projects.size() != 1) return nullptr;
    const auto& project = page.store->root.projects.begin()->second;
    const auto* screen = std::get_if<tavmir_store::ActiveScreen::Project>(&page.store->root.app.active_screen.value);
    return screen != nullptr && screen->id == project.id ? &project : nullptr;
  }

  DevServer server_;
};

// The same on a display with a window manager and a private sound server of its own.
class DesktopProjectExeTest : public ProjectExeTest {
 protected:
  void SetUp() override {
    ProjectExeTest::SetUp();
    if (IsSkipped()) return;
    env_.set("DISPLAY", *XvfbEnvironment::display());
    wm_.emplace();
    if (!wm_->running()) GTEST_SKIP() << wm_->reason();
    pulse_.emplace();
    if (!pulse_->running()) GTEST_SKIP() << pulse_->reason();
  }
  void TearDown() override {
    pulse_.reset();
    wm_.reset();
    ProjectExeTest::TearDown();
  }

  EnvGuard env_;
  std::optional<tavmir_test_support::WindowManager> wm_;
  std::optional<tavmir_test_support::PrivatePulse> pulse_;
};

}  // namespace project_exe
