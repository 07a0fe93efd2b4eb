#pragma once

// A fixture for tests that run the real executable: a temporary home and a private runtime
// folder of its own, and the child's environment pointing at them with the default scope and
// no crash-report or analytics collector.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "tavmir_test_support/process.hpp"

class ExeHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "run");
    std::filesystem::permissions(tmp_ / "run", std::filesystem::perms(0700));
  }
  // The child's environment: its own home and runtime folder, the default scope, no display.
  tavmir_test_support::EnvChanges env(tavmir_test_support::EnvChanges extra = {}) const {
    tavmir_test_support::EnvChanges e = {{"HOME", (tmp_ / "home").string()},
                                         {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
                                         {"XDG_DATA_HOME", std::nullopt},
                                         {"XDG_CONFIG_HOME", std::nullopt},
                                         {"XDG_CACHE_HOME", std::nullopt},
                                         {"TAVMIR_EXECUTION_SCOPE", std::nullopt},
                                         {"TAVMIR_LOG_SESSION_ID", std::nullopt},
                                         {"NO_COLOR", "1"},
                                         // Never a collector of the build's: none, or the test's own.
                                         {"TAVMIR_ERROR_REPORTING_DSN", ""},
                                         {"TAVMIR_ANALYTICS_BATCH_URL", ""},
                                         {"TAVMIR_ANALYTICS_API_KEY", ""},
                                         // No display: the main role stops at the window manager.
                                         {"DISPLAY", std::nullopt},
                                         {"WAYLAND_DISPLAY", std::nullopt}};
    for (auto& [k, v] : extra) e[k] = std::move(v);
    return e;
  }

  tavmir_test_support::TempDir tmp_;
};
