// The main role with its runtime, as the real executable under an Xvfb of this binary: the
// main window appears, closing it ends the process, a second start's request is acted on
// by the running instance, the start sweeps the shared memory of dead service processes, and a
// bring-up failure ends the process with a failure status.

#include "exe_display.hpp"
#include "tavmir_test_support/shm.hpp"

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
  tavmir_test_support::Child primary({TAVMIR_EXE}, display_env());
  std::vector<std::string> windows;
  for (auto until = std::chrono::steady_clock::now() + 60s; windows.empty() && std::chrono::steady_clock::now() < until;) {
    primary.wait_until([](const std::string&, const std::string&) { return false; }, 200ms);
    ASSERT_FALSE(ended(primary.pid())) << primary.out() << primary.err();
    windows = main_windows(display);
  }
  ASSERT_EQ(windows.size(), 1u) << primary.out() << primary.err();
  EXPECT_EQ(tavmir_test_support::objects_of(dead), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(locks / ("tavmir-pool-" + dead + ".lock")));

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
}

TEST_F(MainRuntimeTest, ABringUpFailureEndsTheProcessWithAFailureStatus) {
  // A folder where the main socket goes: the listener cannot be created.
  fs::create_directories(tmp_ / "run" / "tavmir" / "ipc" / "prod-tavmir_main.sock");
  fs::permissions(tmp_ / "run" / "tavmir", fs::perms(0700));
  fs::permissions(tmp_ / "run" / "tavmir" / "ipc", fs::perms(0700));
  tavmir_test_support::Child primary({TAVMIR_EXE}, display_env());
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
}

}  // namespace main_runtime_exe_test
