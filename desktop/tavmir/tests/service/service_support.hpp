#pragma once

// What the service tests share: a home and private runtime folder of their own for the test
// process and the services it starts (which inherit its environment), the standard error of
// those services, and a main socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "env_guard.hpp"
#include "ipc/manager.hpp"
#include "ipc_support.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_support/process.hpp"

namespace service_test {

inline tavmir_serde::JsonValue json(std::string_view text) { return tavmir_serde::JsonValue(nlohmann::json::parse(text)); }

// The text of what `task` throws, or "" when it returns.
template <class T>
tavmir_async::Task<std::string> error_of(tavmir_async::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
    co_return tavmir::Error::from_current().alternate_form();
  }
  co_return "";
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
inline bool ended(pid_t pid) {
  std::string stat;
  try {
    stat = tavmir_test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return true;
  }
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "run");
    std::filesystem::permissions(tmp_ / "run", std::filesystem::perms(0700));
    env_.set("HOME", (tmp_ / "home").string());
    env_.set("XDG_RUNTIME_DIR", (tmp_ / "run").string());
    env_.set("XDG_DATA_HOME", std::nullopt);
    env_.set("TAVMIR_LOG_SESSION_ID", std::nullopt);
    // Debug lines, and no colour in them.
    env_.set("TAVMIR_EXECUTION_SCOPE", "dev");
    env_.set("NO_COLOR", "1");
    // The services write their log lines to this process's standard output and error: one
    // file while the test runs (this test's own failures go there too, and are shown).
    std::fflush(stdout);
    saved_stdout_ = ::dup(1);
    saved_stderr_ = ::dup(2);
    int fd = ::open((tmp_ / "output").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  void TearDown() override {
    std::fflush(stdout);
    ::dup2(saved_stdout_, 1);
    ::dup2(saved_stderr_, 2);
    ::close(saved_stdout_);
    ::close(saved_stderr_);
    if (HasFailure()) print_output();
  }

  // Everything the file holds, NUL bytes included (a "%s" stops at the first one, which once
  // showed a failed case with no text at all), and a file that cannot be read says so.
  void print_output() const {
    std::string text;
    try {
      text = service_output();
    } catch (const std::exception& e) {
      text = std::string("(unreadable: ") + e.what() + ")";
    }
    for (char& c : text) {
      if (c == '\0') c = '@';
    }
    std::printf("---- output of the test and its services (%zu bytes) ----\n", text.size());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::printf("\n");
    std::fflush(stdout);
  }

  std::string service_output() const { return tavmir_test_support::read_file(tmp_ / "output"); }
  // Waits until the services have written `text` (at most 10 s).
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (service_output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  tavmir::ipc::IpcName main_socket() const {
    return tavmir::ipc::IpcName(tavmir::ipc::IpcName::FilePath{tmp_ / "main.sock"});
  }

  tavmir_test_support::TempDir tmp_;
  EnvGuard env_;
  int saved_stdout_ = -1;
  int saved_stderr_ = -1;
};

}  // namespace service_test
