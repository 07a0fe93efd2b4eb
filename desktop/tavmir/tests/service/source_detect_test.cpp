// The source detection of the real executable on a desktop of the test's own: Xvfb with
// openbox, a private PulseAudio, windows of another process.

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "service/kinds.hpp"
#include "service/service_support.hpp"
#include "service/services/source_detect/source_detect.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/xvfb.hpp"

namespace source_detect_test {

using namespace service_test;
using namespace std::chrono_literals;
using tavmir::ipc::manager::IpcManagerHandle;
using tavmir_async::Task;
using tavmir_test_support::TestWindows;
namespace records = tavmir_store::service;

// One source as "<kind> <name> <status>[ authorized]".
std::map<std::string, std::string> by_id(const tavmir::service::SourceDetectServiceMessage& m) {
  std::map<std::string, std::string> out;
  for (const auto& s : std::get<0>(m.value).value) {
    std::string kind = std::holds_alternative<records::SourceKind::Camera>(s.kind.value)       ? "camera"
                       : std::holds_alternative<records::SourceKind::Microphone>(s.kind.value) ? "microphone"
                       : std::get<records::SourceKind::Screen>(s.kind.value).is_window       ? "window"
                                                                                               : "display";
    out[s.id] = kind + " " + s.name + (s.status == records::SourceStatus::Connected ? " connected" : " disconnected") +
                (s.authorized ? " authorized" : "");
  }
  return out;
}

class SourceDetectTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (!xvfb_.display()) GTEST_SKIP() << xvfb_.reason();
    env_.set("DISPLAY", *xvfb_.display());
    wm_.emplace();
    if (!wm_->running()) GTEST_SKIP() << wm_->reason();
    pulse_.emplace();
    if (!pulse_->running()) GTEST_SKIP() << pulse_->reason();
  }
  void TearDown() override {
    pulse_.reset();
    wm_.reset();
    ServiceTest::TearDown();
  }
  tavmir_test_support::Xvfb xvfb_{"1024x768x24"};
  std::optional<tavmir_test_support::WindowManager> wm_;
  std::optional<tavmir_test_support::PrivatePulse> pulse_;
};

TEST_F(SourceDetectTest, TheWholeListThenEachChange) {
  TestWindows windows(TEST_WINDOWS);
  uint32_t editor = windows.open(TestWindows::Kind::Normal, "Editor \xFF");
  uint32_t palette = windows.open(TestWindows::Kind::Utility, "Palette");
  uint32_t menu = windows.open(TestWindows::Kind::OverrideRedirect, "Menu");
  std::map<std::string, std::string> first, change;
  // Bounded: a list that never holds the window fails here instead of holding up the run.
  block_on(tavmir_async::timeout(60s, [](tavmir::ipc::IpcName address, TestWindows& windows, uint32_t editor, std::map<std::string, std::string>& first,
              std::map<std::string, std::string>& change) -> Task<void> {
    auto manager = co_await IpcManagerHandle::create(std::move(address));
    tavmir::service::SourceDetectArgs args;
    tavmir::service::handle::SpawnOptions options{TAVMIR_EXE};
    auto handle = co_await tavmir::service::SourceDetectHandle::spawn(manager, std::move(args), false, options);
    auto receiver = co_await handle.take_receiver();
    // The window manager takes the window in its own time: until the list holds it.
    while (first.count(std::to_string(editor)) == 0) {
      auto m = co_await receiver.recv();
      if (!m) co_return;
      for (auto& [id, text] : by_id(m->message)) first[id] = text;
    }
    windows.close(editor);
    auto m = co_await receiver.recv();
    if (m) change = by_id(m->message);
    co_await handle.terminate(3s);
  }(main_socket(), windows, editor, first, change)));

  EXPECT_EQ(first["screen"], "display Display connected authorized");
  EXPECT_EQ(first[std::to_string(editor)], "window Editor \xEF\xBF\xBD connected authorized");
  EXPECT_EQ(first.count(std::to_string(palette)), 0u);
  EXPECT_EQ(first.count(std::to_string(menu)), 0u);
  EXPECT_EQ(first[std::string(tavmir_test_support::PrivatePulse::kSource)],
            "microphone Test Microphone connected authorized");
  for (const auto& [id, text] : first) EXPECT_EQ(id.find(".monitor"), std::string::npos) << "a sink's monitor: " << id;
  EXPECT_EQ(change, (std::map<std::string, std::string>{
                        {std::to_string(editor), "window Editor \xEF\xBF\xBD disconnected authorized"}}));
}

// The first enumeration fails: so does the service (after Ready, before any list).
TEST(SourceDetectService, FailsWithTheFirstEnumeration) {
  tavmir_capture::source::SourceManagerOptions options;
  options.enumerators.camera_access = options.enumerators.microphone_access = options.enumerators.screen_access = [] {
    return true;
  };
  options.enumerators.microphones = []() -> std::vector<tavmir_capture::SharedSource> {
    throw tavmir::Error("the sound server broke off");
  };
  auto [tx, rx] = tavmir_async::mpsc::channel<tavmir::service::SourceDetectMainMessage>(1);
  auto hand_over = tavmir::service::services::source_detect::HandOver{{}, nullptr, std::move(rx), {}};
  auto failure = block_on(error_of(tavmir::service::services::source_detect::run(std::move(hand_over), std::move(options))));
  EXPECT_EQ(failure, "the sound server broke off");
}

}  // namespace source_detect_test
