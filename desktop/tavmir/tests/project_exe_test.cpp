// Projects on disk through the real executable: a page of the "dev" front end, served here
// on the loopback interface, creates a project, renames it and watches it being saved;
// started again with the bundle's path (or its database's), the application opens the
// same project.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "exe_display.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/store.hpp"

namespace project_exe_test {

using namespace exe_display;
using json = nlohmann::json;

// The page: every message from the back end is posted back here with its number (fetches
// may overtake each other), and commands queued by the test are fetched and sent.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tavmir</title>
<script>
  let n = 0;
  tavmir.ipc.addMessageListener((m) => {
    fetch('/got', {method: 'POST', body: JSON.stringify({n: n++, m: m})});
  });
  (async () => {
    for (;;) {
      try {
        const text = await (await fetch('/next')).text();
        if (text) tavmir.ipc.send(JSON.parse(text));
      } catch (e) {}
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
</script></head><body>fixture</body></html>)";

// A small HTTP server on 127.0.0.1:34256, one connection at a time, every answer closing
// its connection. Requests are bounded: 64 KiB of head, 16 MiB of body.
class DevServer {
 public:
  DevServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(34256);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
      error_ = std::string("cannot listen on 127.0.0.1:34256: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~DevServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  const std::string& error() const { return error_; }

  void queue(json command) {
    std::lock_guard lock(mutex_);
    next_.push_back(command.dump());
  }
  // The page's messages so far, in the order it received them, up to the first one still
  // on its way (posts may overtake each other); a new page starts again.
  std::vector<json> messages() {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (int n = 0; got_.contains(n); ++n) out.push_back(got_.at(n));
    return out;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    got_.clear();
    next_.clear();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval timeout{2, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string request;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = request.find("\r\n\r\n")) == std::string::npos && request.size() < 65536) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (head_end == std::string::npos) return;
    std::size_t length = 0;
    std::smatch m;
    std::string head = request.substr(0, head_end);
    if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]{1,8})"))) length = std::stoul(m[1]);
    std::string body = request.substr(head_end + 4);
    while (body.size() < length && length <= (16u << 20)) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      body.append(buffer, static_cast<std::size_t>(n));
    }
    std::string reply_type = "text/plain";
    std::string reply;
    if (head.starts_with("GET / ")) {
      reply_type = "text/html; charset=utf-8";
      reply = kPage;
    } else if (head.starts_with("GET /next ")) {
      std::lock_guard lock(mutex_);
      if (!next_.empty()) {
        reply = next_.front();
        next_.pop_front();
      }
    } else if (head.starts_with("POST /got ")) {
      json posted = json::parse(body, nullptr, false);
      if (posted.is_object() && posted.contains("n")) {
        std::lock_guard lock(mutex_);
        got_[posted["n"].get<int>()] = posted["m"];
      }
    }
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: " + reply_type +
                           "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(reply.size()) + "\r\n\r\n" + reply;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::string> next_;
  std::map<int, json> got_;
};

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

  void note_statuses() {
    for (const auto& [id, project] : store->root.projects) {
      auto& seen = statuses[id];
      std::string status = kind_of(project.storage_status);
      if (seen.empty() || seen.back() != status) seen.push_back(status);
    }
  }
};

PageStore page_store(const std::vector<json>& messages) {
  PageStore page;
  for (const auto& m : messages) {
    if (m["kind"] == "StoreSnapshot") {
      page.store = tavmir_serde::from_value<tavmir_store::store::Store>(json(m["snapshot"]));
      page.statuses.clear();
      page.note_statuses();
    } else if (m["kind"] == "StorePatch" && page.store) {
      for (const auto& record : m["records"]) {
        std::vector<tavmir_store::store::GenericPatchRecord> one{
            tavmir_serde::from_value<tavmir_store::store::GenericPatchRecord>(json(record))};
        page.store->apply_patch_records(one);
        page.note_statuses();
      }
    }
  }
  return page;
}

// The folders in "~/Tavmir Projects".
std::vector<fs::path> bundles(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home / "Tavmir Projects", ec)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The names in the `projects` table of a project database.
std::vector<std::string> stored_names(const fs::path& database) {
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
    auto windows = main_windows(display);
    ASSERT_EQ(windows.size(), 1u) << child.out() << child.err();
    request_close(display, windows.front());
    for (auto until = std::chrono::steady_clock::now() + 30s; !ended(child.pid()) && std::chrono::steady_clock::now() < until;) {
      child.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
    }
    ASSERT_TRUE(ended(child.pid())) << "still running after the close\n" << child.out() << child.err();
    auto result = child.wait();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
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

TEST_F(ProjectExeTest, ACreatedProjectIsSavedAndOpensAgainFromItsBundleOrItsDatabase) {
  const fs::path home = tmp_ / "home";
  std::string id;
  fs::path bundle;
  {
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"}, display_env());
    ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << "no snapshot reached the page\n"
                                                                    << app.out() << app.err();
    server_.queue({{"kind", {{"kind", "request.project.create"}}}});
    const tavmir_store::Project* project = nullptr;
    ASSERT_TRUE(watch(app, [&](const PageStore& page) {
      project = shown_project(page);
      if (project != nullptr) id = project->id;
      return project != nullptr;
    })) << app.out() << app.err();

    // A bundle named after the local time, with its media folder and its database.
    auto made = bundles(home);
    ASSERT_EQ(made.size(), 1u);
    bundle = made.front();
    EXPECT_TRUE(std::regex_match(bundle.filename().string(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.tvprojbundle)")))
        << bundle;
    EXPECT_TRUE(fs::is_directory(bundle / "medias"));
    EXPECT_EQ(stored_names(bundle / "project.tvproj"), std::vector<std::string>{"Untitled"});

    // A rename is marked dirty and saved within the auto-save period.
    server_.queue({{"kind", {{"kind", "project.name.update"}, {"name", "Interview"}}},
                   {"scope", {{"kind", "Project"}, {"project_id", id}}}});
    std::vector<std::string> statuses;
    EXPECT_TRUE(watch(app, [&](const PageStore& page) {
      statuses = page.statuses.at(id);
      const auto& status = statuses;
      auto dirty = std::find(status.begin(), status.end(), "Dirty");
      auto saving = std::find(dirty, status.end(), "Saving");
      return page.store->root.projects.at(id).name == "Interview" && std::find(saving, status.end(), "Saved") != status.end();
    }, 30s)) << ::testing::PrintToString(statuses) << app.out() << app.err();
    EXPECT_EQ(stored_names(bundle / "project.tvproj"), std::vector<std::string>{"Interview"});
    close_main_window(app);
  }

  // Started with the bundle, then with its database: the same project, no new bundle.
  for (const fs::path& target : {bundle, bundle / "project.tvproj"}) {
    SCOPED_TRACE(target.string());
    server_.forget();
    tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev", target.string()}, display_env());
    EXPECT_TRUE(watch(app, [&](const PageStore& page) {
      const auto* project = shown_project(page);
      return project != nullptr && project->id == id && project->name == "Interview";
    })) << app.out() << app.err();
    EXPECT_EQ(bundles(home), std::vector<fs::path>{bundle});
    close_main_window(app);
  }
}

}  // namespace project_exe_test
