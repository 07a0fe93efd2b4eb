// The main role with its runtime, as the real executable under an Xvfb of this binary: the
// main window appears, closing it ends the process, a second start's request is acted on
// by the running instance, the start sweeps the shared memory of dead service processes, and a
// bring-up failure ends the process with a failure status.

#include <sys/stat.h>

#include "exe_display.hpp"
#include "tavmir_test_support/http_server.hpp"
#include "tavmir_test_support/shm.hpp"

#include <nlohmann/json.hpp>

#include "tavmir_test_paths/paths.hpp"

namespace main_runtime_exe_test {

using namespace exe_display;

TEST_F(MainRuntimeTest, TheMainWindowAppearsASecondStartIsActedOnAndClosingTheWindowEndsTheProcess) {
  const std::string display = *XvfbEnvironment::display();
  // What a service process killed with its pool leaves: its buffers and its pool's lock file.
  const std::string dead = "capture-prod-" + std::to_string(::getpid()) + "dead";
  const fs::path locks = tmp_ / "run" / "tavmir" / "locks";
  fs::create_directories(locks);
  fs::permissions(tmp_ / "run" / "tavmir", fs::perms(0700));
  fs::permissions(locks, fs::perms(0700));
  tavmir_test_support::write_file(locks / ("tavmir-pool-" + dead + ".lock"), "");
  struct Planted {
    std::string name;
    ~Planted() { ::shm_unlink(("/" + name).c_str()); }  // whatever the test's outcome
  } planted{"tavmir-shared-pool-" + dead + "_64_0"};
  tavmir_test_support::make_object(planted.name, 68);
  // What a session whose runtime folder went (a logout) left: no lock file anywhere. Of two
  // such objects of long ago, the one that a live process (this one) has open stays.
  const std::string orphaned = "playback-prod-" + std::to_string(::getpid()) + "gone";
  Planted orphan{"tavmir-shared-pool-" + orphaned + "_64_0"}, held{"tavmir-shared-pool-" + orphaned + "_64_1"};
  for (const auto* object : {&orphan, &held}) {
    tavmir_test_support::make_object(object->name, 68);
    struct timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ("/dev/shm/" + object->name).c_str(), long_ago, 0), 0);
  }
  const int held_fd = ::open(("/dev/shm/" + held.name).c_str(), O_RDONLY | O_CLOEXEC);
  // Usage events go to a collector of the test's own.
  tavmir_test_support::HttpServer collector;
  collector.on("POST", "/batch/", tavmir_test_support::HttpAnswer{200, {}, "{\"status\":1}"});
  auto environment = display_env();
  environment["TAVMIR_ANALYTICS_BATCH_URL"] = collector.url() + "/batch/";
  environment["TAVMIR_ANALYTICS_API_KEY"] = "phc_test";
  environment["TZ"] = "Europe/Lisbon";
  tavmir_test_support::Child primary({TAVMIR_EXE}, environment);
  std::vector<std::string> windows;
  for (auto until = std::chrono::steady_clock::now() + 60s; windows.empty() && std::chrono::steady_clock::now() < until;) {
    primary.wait_until([](const std::string&, const std::string&) { return false; }, 200ms);
    ASSERT_FALSE(ended(primary.pid())) << primary.out() << primary.err();
    windows = main_windows(display);
  }
  ASSERT_EQ(windows.size(), 1u) << primary.out() << primary.err();
  EXPECT_EQ(tavmir_test_support::objects_of(dead), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(locks / ("tavmir-pool-" + dead + ".lock")));
  EXPECT_EQ(tavmir_test_support::objects_of(orphaned), std::vector<std::string>{held.name});
  ::close(held_fd);

  // The running instance acts on each hand-over: a project path, made absolute against the
  // second start's own folder, is opened there (this one does not exist); an account link
  // without a sign-in started in the application is ignored.
  fs::create_directories(tmp_ / "elsewhere");
  struct Case {
    std::string target;
    std::string logged;
  } cases[] = {
      {"Démo.tvprojbundle", "Project does not exist in path: \"" + (tmp_ / "elsewhere" / "Démo.tvprojbundle").string()},
      // A sign-in link: its token is shown in no log line.
      {"tavmir://account/authorize/s3cr3t-t0k3n", "Ignoring account deep link: no sign-in is pending"},
  };
  for (const auto& c : cases) {
    auto second = tavmir_test_support::run({TAVMIR_EXE, c.target}, display_env(), tmp_ / "elsewhere");
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_TRUE(primary.wait_until([&](const std::string& out, const std::string& err) {
      return (out + err).find(c.logged) != std::string::npos;
    }, 20s)) << c.logged << "\n" << primary.out() << primary.err();
  }
  EXPECT_EQ((primary.out() + primary.err()).find("unable to activate main window"), std::string::npos);

  request_close(display, windows.front());
  for (auto until = std::chrono::steady_clock::now() + 30s; !ended(primary.pid()) && std::chrono::steady_clock::now() < until;) {
    primary.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
  }
  ASSERT_TRUE(ended(primary.pid())) << "still running after the close\n" << primary.out() << primary.err();
  auto result = primary.wait();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Exiting the main process"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.find("panicked"), std::string::npos) << result.err;
  EXPECT_EQ((result.out + result.err).find("s3cr3t-t0k3n"), std::string::npos);
  std::size_t log_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tmp_ / "home" / ".local" / "share" / "tavmir" / "logs")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    ++log_files;
    EXPECT_EQ(tavmir_test_support::read_file(entry.path()).find("s3cr3t-t0k3n"), std::string::npos) << entry.path();
  }
  EXPECT_GT(log_files, 0u);

  // "desktop.app.started" went out with the six common properties.
  std::optional<nlohmann::json> started;
  for (const auto& request : collector.requests()) {
    const auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body.at("api_key"), "phc_test");
    for (const auto& entry : body.at("batch")) {
      if (entry.at("event") == "desktop.app.started") started = entry;
    }
  }
  ASSERT_TRUE(started) << result.out;
  const auto& properties = started->at("properties");
  std::vector<std::string> keys;
  for (const auto& [key, value] : properties.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"$os", "$os_arch", "$os_version", "$timezone", "distinct_id",
                                            "tavmir_version"}));
  EXPECT_EQ(properties.at("$os"), "Linux");
  EXPECT_EQ(properties.at("$timezone"), "Europe/Lisbon");
  EXPECT_EQ(properties.at("tavmir_version"), "0.9.2");
}

TEST_F(MainRuntimeTest, NoUsageEventLeavesInTheDevScope) {
  tavmir_test_support::HttpServer collector;
  collector.on("POST", "/batch/", tavmir_test_support::HttpAnswer{200, {}, ""});
  auto environment = display_env();
  environment["TAVMIR_EXECUTION_SCOPE"] = "dev";
  environment["TAVMIR_ANALYTICS_BATCH_URL"] = collector.url() + "/batch/";
  environment["TAVMIR_ANALYTICS_API_KEY"] = "phc_test";
  tavmir_test_support::Child primary({TAVMIR_EXE}, environment);
  std::vector<std::string> windows;
  for (auto until = std::chrono::steady_clock::now() + 60s; windows.empty() && std::chrono::steady_clock::now() < until;) {
    primary.wait_until([](const std::string&, const std::string&) { return false; }, 200ms);
    ASSERT_FALSE(ended(primary.pid())) << primary.out() << primary.err();
    windows = main_windows(*XvfbEnvironment::display());
  }
  ASSERT_EQ(windows.size(), 1u) << primary.out() << primary.err();
  // The event thread receives "app.started" and logs it at debug level (the dev scope's).
  EXPECT_TRUE(primary.wait_until([](const std::string& out, const std::string&) {
    return out.find("Received event: 'desktop.app.started'") != std::string::npos;
  }, 20s)) << primary.out();
  request_close(*XvfbEnvironment::display(), windows.front());
  for (auto until = std::chrono::steady_clock::now() + 30s; !ended(primary.pid()) && std::chrono::steady_clock::now() < until;) {
    primary.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
  }
  ASSERT_TRUE(ended(primary.pid())) << primary.out() << primary.err();
  EXPECT_EQ(primary.wait().exit_code, 0);
  EXPECT_EQ(collector.connections(), 0u);
}

TEST_F(MainRuntimeTest, ABringUpFailureEndsTheProcessWithAFailureStatus) {
  // A folder where the main socket goes: the listener cannot be created.
  fs::create_directories(tmp_ / "run" / "tavmir" / "ipc" / "prod-tavmir_main.sock");
  fs::permissions(tmp_ / "run" / "tavmir", fs::perms(0700));
  fs::permissions(tmp_ / "run" / "tavmir" / "ipc", fs::perms(0700));
  tavmir_test_support::HttpServer collector;
  collector.on("POST", "/7", tavmir_test_support::HttpAnswer{200, {}, ""});
  auto environment = display_env();
  environment["TAVMIR_ERROR_REPORTING_DSN"] =
      "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(collector.port()) + "/7";
  tavmir_test_support::Child primary({TAVMIR_EXE}, environment);
  for (auto until = std::chrono::steady_clock::now() + 60s; !ended(primary.pid()) && std::chrono::steady_clock::now() < until;) {
    primary.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
  }
  ASSERT_TRUE(ended(primary.pid())) << primary.out() << primary.err();
  auto result = primary.wait();
  EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
  EXPECT_NE(result.err.find("panicked at 'unable to initialize runtime: unable to create IPC manager: "
                            "Failed to create the IPC listener.: "),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.out.find("Service IPC listener started"), std::string::npos) << result.out;
  // The fatal stop of the runtime thread went out as a crash report before the process ended.
  auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u) << result.err;
  auto report = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(report.at("level"), "fatal");
  EXPECT_EQ(report.at("tags").at("service"), "main");
  EXPECT_TRUE(report.at("exceptions")[0].at("value").get<std::string>().starts_with("unable to initialize runtime: "))
      << report.at("exceptions");
}

}  // namespace main_runtime_exe_test
