#pragma once

// One X server for a whole display-test binary, as a test environment.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "tavmir_test_support/main_loop.hpp"
#include "tavmir_test_support/xvfb.hpp"

namespace tavmir_test_support {

// Xvfb on a display of its own choosing, or the current display when
// TAVMIR_TEST_USE_DISPLAY is set. `release` runs before the server ends: what still holds
// the display lets go of it there; then the web processes of the views end, before the
// display and before the sanitizers' check at exit looks at a process that still has them.
class XvfbEnvironment : public ::testing::Environment {
 public:
  explicit XvfbEnvironment(std::function<void()> release) : release_(std::move(release)) {}
  void SetUp() override {
    if (std::getenv("TAVMIR_TEST_USE_DISPLAY") != nullptr && std::getenv("DISPLAY") != nullptr) return;
    xvfb_ = std::make_unique<Xvfb>();
    if (!xvfb_->display()) reason_ = xvfb_->reason();
    xvfb_->use();
  }
  void TearDown() override {
    if (release_) release_();
    const auto left = end_web_processes();
    EXPECT_TRUE(left.empty()) << left.size() << " web processes outlived their views and were killed";
    xvfb_.reset();
  }
  // Why there is no display; empty when there is one.
  static inline std::string reason_;

 private:
  std::function<void()> release_;
  std::unique_ptr<Xvfb> xvfb_;
};

}  // namespace tavmir_test_support
