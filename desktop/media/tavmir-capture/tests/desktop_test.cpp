// The sources of a desktop of the test's own: displays and windows of Xvfb under openbox
// (windows of another process, made by the window helper), the microphones of a private
// PulseAudio, the access checks, and the source manager over them.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_capture/microphone.hpp"
#include "tavmir_capture/permission.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_capture/source_manager.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/xvfb.hpp"

namespace desktop_test {

using namespace tavmir_capture;
using tavmir_test_support::TestWindows;
using namespace std::chrono_literals;

// A window's source carries its X id in decimal, so window 4194307 is looked up as "4194307". The
// sentinel is not an empty string, because an untitled window is listed with the name "" and must
// stay distinct from one that is missing.
std::string title_of(const std::vector<SharedSource>& sources, uint32_t window) {
  for (const auto& s : sources) {
    if (s->id() == std::to_string(window)) return s->name();
  }
  return "<absent>";
}

// Rests on title_of's sentinel, so no test window may itself be titled "<absent>".
bool listed(const std::vector<SharedSource>& sources, uint32_t window) {
  return title_of(sources, window) != "<absent>";
}

// Enumerates until `done` holds (the window manager takes windows in its own time).
std::vector<SharedSource> screens_once(const std::function<bool(const std::vector<SharedSource>&)>& done) {
  std::vector<SharedSource> sources;
  // Running out of time is no failure here: the last list is returned as it stands, and the
  // caller's own expectations then show which window was missing.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    sources = screen::enumerate_screens();
    if (done(sources)) break;
    std::this_thread::sleep_for(10ms);
  }
  return sources;
}

// One display, window manager and sound server serve the whole suite, so a test must undo what it
// adds: windows go with each test's own helper, and sound modules are unloaded.
class Desktop : public ::testing::Test {
 protected:
  // The order matters: without a display the function returns early and leaves wm_ and pulse_
  // null, which SetUp relies on when it looks at the display first.
  static void SetUpTestSuite() {
    xvfb_ = new tavmir_test_support::Xvfb("1280x720x24");
    if (!xvfb_->display()) return;
    // Comes before the window manager is made and before any test connects, since the tests name
    // no display of their own.
    xvfb_->use();
    wm_ = new tavmir_test_support::WindowManager();
    pulse_ = new tavmir_test_support::PrivatePulse();
  }
  // Reverse order of creation, so the window manager goes before its display. Deleting the
  // pointers left null by an early return does nothing.
  static void TearDownTestSuite() {
    delete pulse_;
    delete wm_;
    delete xvfb_;
  }
  // The display is checked first because the other two pointers are null without it. GTEST_SKIP
  // returns from SetUp, so the later lines are not reached then.
  void SetUp() override {
    if (!xvfb_->display()) GTEST_SKIP() << xvfb_->reason();
    if (!wm_->running()) GTEST_SKIP() << wm_->reason();
    if (!pulse_->running()) GTEST_SKIP() << pulse_->reason();
  }
  static inline tavmir_test_support::Xvfb* xvfb_ = nullptr;
  static inline tavmir_test_support::WindowManager* wm_ = nullptr;
  static inline tavmir_test_support::PrivatePulse* pulse_ = nullptr;
};

TEST_F(Desktop, TheDisplayAndTheWindowsOfOtherProcessesThatATaskbarWouldShow) {
  TestWindows windows(TEST_WINDOWS);
  uint32_t plain = windows.open(TestWindows::Kind::Normal, "Editor");
  // C3 A9 is a valid UTF-8 "é", while FF can occur nowhere in UTF-8. Only that one byte may be
  // replaced, and the text around it must survive.
  uint32_t broken = windows.open(TestWindows::Kind::Normal, "Caf\xC3\xA9 \xFF!");
  // E9 is "é" in Latin-1 but no complete character in UTF-8, so this title has to be converted,
  // not repaired: the expected name is C3 A9.
  uint32_t latin1 = windows.open(TestWindows::Kind::PlainWmName, "Caf\xE9");
  uint32_t untitled = windows.open(TestWindows::Kind::Normal, "");
  uint32_t utility = windows.open(TestWindows::Kind::Utility, "Palette");
  uint32_t popup = windows.open(TestWindows::Kind::OverrideRedirect, "Menu");
  uint32_t hidden = windows.open(TestWindows::Kind::SkipTaskbar, "Tray");
  // A window of this process is never offered.
  int screen_number = 0;
  // A null name makes xcb take the display from the DISPLAY variable.
  xcb_connection_t* own = xcb_connect(nullptr, &screen_number);
  xcb_window_t mine = xcb_generate_id(own);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(own)).data;
  xcb_create_window(own, XCB_COPY_FROM_PARENT, mine, screen->root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_map_window(own, mine);
  // xcb only queues requests. Without the flush the window might not exist on the server while the
  // list is taken, and its absence would prove nothing.
  xcb_flush(own);

  // Waits for the four windows that must appear. Those that must not are then looked for in the
  // same list.
  auto sources = screens_once([&](const auto& s) {
    return listed(s, plain) && listed(s, broken) && listed(s, latin1) && listed(s, untitled);
  });
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(sources[0]->id(), "screen");
  EXPECT_EQ(sources[0]->name(), "Display");
  EXPECT_EQ(sources[0]->kind(), SourceKind::display());
  auto first = screen::NativeScreenSource::from_source(sources[0]);
  // std::get throws if the source holds something other than a display, so a window in first place
  // fails the test here.
  const auto& display = std::get<screen::NativeScreenSource::Display>(first.value());
  EXPECT_EQ(display.width, 1280u);
  EXPECT_EQ(display.height, 720u);
  EXPECT_EQ(display.scale_factor, 1.0f);

  EXPECT_EQ(title_of(sources, plain), "Editor");
  // The stray FF has become EF BF BD, which is U+FFFD, the replacement character.
  EXPECT_EQ(title_of(sources, broken), "Caf\xC3\xA9 \xEF\xBF\xBD!");
  EXPECT_EQ(title_of(sources, latin1), "Caf\xC3\xA9");
  EXPECT_EQ(title_of(sources, untitled), "");
  for (uint32_t absent : {utility, popup, hidden, static_cast<uint32_t>(mine)}) {
    EXPECT_FALSE(listed(sources, absent)) << absent << " " << title_of(sources, absent);
  }
  for (const auto& s : sources) {
    // Compares the shared pointers, so only the very first entry is exempt: a second display in
    // the list would fail.
    if (s != sources[0]) {
      EXPECT_EQ(s->kind(), SourceKind::window()) << s->id();
    }
  }
  // Closing the connection destroys the window, so it stays open until the list has been checked.
  xcb_disconnect(own);
}

TEST_F(Desktop, ALongTitleIsCutAt4KiBOnACharacter) {
  TestWindows windows(TEST_WINDOWS);
  std::string long_title;
  for (int i = 0; i < 3000; ++i) long_title += "\xC3\xA9";  // 6000 bytes
  uint32_t w = windows.open(TestWindows::Kind::Normal, long_title);
  auto sources = screens_once([&](const auto& s) { return listed(s, w); });
  std::string title = title_of(sources, w);
  // Each character takes 2 bytes, so 4096 bytes hold exactly 2048 of the 3000 characters and the
  // limit is reached in full.
  EXPECT_EQ(title.size(), 4096u);
  EXPECT_TRUE(tavmir::utf8::is_valid(title));
}

TEST_F(Desktop, AWindowsBoundsAreItsClientAreaWhereItIsNow) {
  TestWindows windows(TEST_WINDOWS);
  uint32_t w = windows.open(TestWindows::Kind::Normal, "Bounds");
  auto sources = screens_once([&](const auto& s) { return listed(s, w); });
  SharedSource window;
  for (const auto& s : sources) {
    if (s->id() == std::to_string(w)) window = s;
  }
  // Ends the test if the window never showed up, before the empty pointer is used.
  ASSERT_TRUE(window);
  auto source = screen::NativeScreenSource::from_source(window);
  auto bounds = source.bounds();
  // The size is the client area alone; the frame that the window manager draws around it is not
  // counted.
  EXPECT_EQ(bounds.width, 200.0f);
  EXPECT_EQ(bounds.height, 150.0f);
  EXPECT_GE(bounds.y, 0) << "below the frame's title bar, inside the screen";
  // The source object outlives its window. Its bounds are asked of the server at each call, so the
  // next call must throw and not repeat the old rectangle.
  windows.close(w);
  try {
    source.bounds();
    ADD_FAILURE() << "the bounds of a closed window";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "GetWindowRect failed");
  }
  try {
    // The type of the object decides, not its id or name. from_source throws on a mismatch,
    // whereas downcast gives an empty pointer.
    screen::NativeScreenSource::from_source(std::make_shared<microphone::NativeMicrophoneSource>("m", "Mic", std::vector<microphone::SupportedConfig>{}));
    ADD_FAILURE() << "a microphone as a screen";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Failed to downcast source to NativeScreenSource");
  }
}

TEST_F(Desktop, MicrophonesAreTheServersSourcesWithoutTheMonitors) {
  auto microphones = microphone::enumerate_microphones();
  ASSERT_EQ(microphones.size(), 1u) << "the null source, not the null sink's monitor";
  EXPECT_EQ(microphones[0]->id(), tavmir_test_support::PrivatePulse::kSource);
  EXPECT_EQ(microphones[0]->name(), tavmir_test_support::PrivatePulse::kSourceDescription);
  auto mic = downcast<microphone::NativeMicrophoneSource>(microphones[0]);
  ASSERT_TRUE(mic);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(mic->formats(), (std::vector<microphone::SupportedConfig>{{2, 44100}}));
  EXPECT_FALSE(downcast<screen::NativeScreenSource>(microphones[0]));
  EXPECT_TRUE(permission::check_microphone_permission());
  EXPECT_TRUE(permission::check_screen_capture_permission());
}

TEST(MicrophoneFormats, TheSourcesOwnChannelsAndRateWhenTheRateIsOffered) {
  struct Case {
    uint8_t channels;
    uint32_t rate;
    std::vector<microphone::SupportedConfig> formats;
  };
  // A source offers one format, its own, or none: 2 channels at 96000 Hz give {2, 96000}, while a
  // rate of 8000 or 6 channels gives an empty list. The source itself is still made in that case.
  for (const auto& c : std::vector<Case>{{1, 48000, {{1, 48000}}},
                                         {2, 96000, {{2, 96000}}},
                                         {2, 8000, {}},
                                         {6, 48000, {}},
                                         {2, 44100, {{2, 44100}}}}) {
    auto mic = microphone::microphone_from({"alsa_input.x", "USB \xFF Mic", false, c.channels, c.rate});
    EXPECT_EQ(mic->formats(), c.formats) << int(c.channels) << " " << c.rate;
    EXPECT_EQ(mic->name(), "USB \xEF\xBF\xBD Mic");
  }
  // The third field marks a monitor. Such a source gives a null pointer, even though 2 channels at
  // 48000 Hz would be an accepted format.
  EXPECT_EQ(microphone::microphone_from({"x.monitor", "Monitor of X", true, 2, 48000}), nullptr);
}

// A sound server that takes the connection and never answers.
TEST(Microphones, NoServerListsNoneAndAServerThatHangsFailsThePass) {
  tavmir_test_log::Capture log;
  tavmir_test_support::TempDir dir;
  // Nothing exists at this path until the bind below, so the first half of the test meets a
  // missing server and the second half a silent one.
  std::string socket = (dir / "pa.sock").string();
  ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  EXPECT_TRUE(microphone::enumerate_microphones().empty());
  // Each call is made twice so that the counts below can tell a message logged once from one
  // logged at every call.
  EXPECT_TRUE(microphone::enumerate_microphones().empty());
  EXPECT_FALSE(permission::check_microphone_permission());
  EXPECT_FALSE(permission::check_microphone_permission());
  // rfind with position 0 tests for a prefix. A missing reason becomes "", which gives npos and
  // fails.
  EXPECT_EQ(microphone::sound_server_unavailable().value_or("").rfind("no sound server: ", 0), 0u);
  int warnings = 0;
  int not_granted = 0;
  for (const auto& line : log.records()) {
    // starts_with gives a bool, which adds 1 for a matching line and 0 otherwise.
    warnings += line.message.starts_with("No sound server: microphones are not listed");
    not_granted += line.message.starts_with("Microphone permission not granted with status: no sound server: ");
  }
  EXPECT_EQ(warnings, 1) << "told once, not every pass";
  // Once for the process while the reason holds: none when a test before in it told it.
  EXPECT_LE(not_granted, 1) << "told once, not every check";

  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so that copying at most one byte less than sun_path holds leaves the path terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without an accept, so the client connects
  // and then waits for a reply that does not come.
  ASSERT_EQ(::listen(listener, 4), 0);
  auto start = std::chrono::steady_clock::now();
  try {
    microphone::enumerate_microphones();
    ADD_FAILURE() << "a hung server passed";
  } catch (const std::exception& e) {
    // The text names the stage that ran out of time. Unlike a missing server, which gives an empty
    // list, a silent one makes the enumeration throw.
    EXPECT_STREQ(e.what(), "The sound server did not answer in time (connecting)");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(listener);
  ::unsetenv("PULSE_SERVER");
}

TEST_F(Desktop, TheManagerTellsOfASourceLoadedAndUnloadedOnceEach) {
  source::SourceManagerOptions options;
  options.interval = 50ms;
  source::SourceManager manager(options);
  // Subscribed before the module is loaded, since a receiver gets only what is sent after it
  // joined.
  auto updates = manager.subscribe();
  int module = pulse_->load_module("module-null-source source_name=second_mic");
  auto added = updates.blocking_recv();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].source->id(), "second_mic");
  EXPECT_EQ(added[0].status, SourceStatus::Connected);
  EXPECT_TRUE(added[0].authorized);
  // Unloaded only after the first update has arrived. A source that came and went between two
  // passes would leave no change to report.
  pulse_->unload_module(module);
  auto removed = updates.blocking_recv();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].source->id(), "second_mic");
  EXPECT_EQ(removed[0].status, SourceStatus::Disconnected);
  // Nothing changes now: no update for several passes.
  std::this_thread::sleep_for(300ms);
  // 300 ms is about six intervals of 50 ms, and an unchanged list must stay silent through them.
  EXPECT_FALSE(updates.try_recv());
}

// Without a window manager the top-level windows are listed; without a sound server, no
// microphone; the pass itself does not fail.
TEST(BareDesktop, TheRestIsListed) {
  // A display of this test's own with no window manager started on it, which is why the Desktop
  // fixture is not used.
  tavmir_test_support::Xvfb xvfb("800x600x24");
  if (!xvfb.display()) GTEST_SKIP() << xvfb.reason();
  xvfb.use();
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pa.sock", 1);
  TestWindows windows(TEST_WINDOWS);
  uint32_t w = windows.open(TestWindows::Kind::Normal, "Alone");
  uint32_t popup = windows.open(TestWindows::Kind::OverrideRedirect, "Menu");
  source::SourceManager manager;
  std::vector<std::string> ids;
  // The manager has its first list once it is constructed, so no waiting is needed.
  for (const auto& e : manager.sources()) ids.push_back(e.source->id());
  // Comparing the whole list also fixes the order, display before windows, and rules out any extra
  // entry.
  EXPECT_EQ(ids, (std::vector<std::string>{"screen", std::to_string(w)})) << "no microphone, no override-redirect window";
  (void)popup;
  ::unsetenv("PULSE_SERVER");
}

}  // namespace desktop_test
