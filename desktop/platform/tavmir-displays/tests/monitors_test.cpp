#include "tavmir_displays/monitors.hpp"

#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavmir_test_support/screen.hpp"
#include "tavmir_test_support/xvfb.hpp"

namespace monitors_test {

using tavmir_displays::Monitor;
using tavmir_displays::RandrMode;
using tavmir_displays::RandrMonitor;
using tavmir_displays::RandrOutput;

// An EDID base block with the given descriptors (tag, 13 bytes of text each), of maker "TVM",
// its serial number `serial`.
std::vector<uint8_t> edid(const std::vector<std::pair<uint8_t, std::string>>& descriptors, uint32_t serial = 0) {
  std::vector<uint8_t> block(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), block.begin());
  block[8] = 0x52;  // T V M: 20, 22, 13 in five bits each
  block[9] = 0xCD;
  for (int i = 0; i < 4; ++i) block[12 + i] = static_cast<uint8_t>(serial >> (8 * i));
  std::size_t at = 54;
  for (const auto& [tag, text] : descriptors) {
    block[at + 3] = tag;
    for (std::size_t i = 0; i < 13; ++i) block[at + 5 + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0x20;
    at += 18;
  }
  unsigned sum = 0;
  for (uint8_t b : block) sum += b;
  block[127] = static_cast<uint8_t>(256 - sum % 256);
  return block;
}

// An Xvfb of 640x480 and a connection to it.
struct XvfbConnection {
  tavmir_test_support::Xvfb xvfb{"640x480x24"};
  int number = 0;
  xcb_connection_t* c = xvfb.display() ? xcb_connect(xvfb.display()->c_str(), &number) : nullptr;
  xcb_window_t root =
      c != nullptr && xcb_connection_has_error(c) == 0 ? xcb_setup_roots_iterator(xcb_get_setup(c)).data->root : 0;
  ~XvfbConnection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(Monitors, NamesAndRatesFromTheRandrAnswers) {
  RandrMode m60{148500000, 2200, 1125, false, false};  // 1080p at 60 Hz
  RandrMode m144{325080000, 2080, 1085, false, false};
  struct Case {
    std::string what;
    RandrMonitor answer;
    std::string friendly_name;
    uint32_t refresh;
  };
  const std::vector<Case> cases = {
      {"EDID name up to its line feed",
       {"DP-1", 0, 0, 1920, 1080, 600, 340, true, {{edid({{0xFF, "SERIAL"}, {0xFC, "DELL U2720Q\n  "}}), m60}}},
       "DELL U2720Q", 60},
      {"a name with surrounding spaces keeps them",
       {"HDMI-1", 1920, 0, 2560, 1440, 0, 0, false, {{edid({{0xFC, " Side Panel \n"}}), m144}}},
       " Side Panel ", 144},
      {"a blank name", {"DP-2", 0, 0, 800, 600, 0, 0, false, {{edid({{0xFC, "   \n"}}), std::nullopt}}}, "Display", 0},
      {"no name descriptor", {"DP-3", 0, 0, 800, 600, 0, 0, false, {{edid({{0xFE, "text\n"}}), m60}}}, "Display", 60},
      {"not an EDID", {"DP-4", 0, 0, 800, 600, 0, 0, false, {{std::vector<uint8_t>(128, 7), m60}}}, "Display", 60},
      {"a short block", {"DP-5", 0, 0, 800, 600, 0, 0, false, {{std::vector<uint8_t>(20, 0), m60}}}, "Display", 60},
      {"Latin-1 bytes", {"DP-6", 0, 0, 800, 600, 0, 0, false, {{edid({{0xFC, "Caf\xE9\n"}}), m60}}}, "Caf\xC3\xA9", 60},
      {"no output", {"VIRTUAL", 0, 0, 800, 600, 0, 0, false, {}}, "Display", 0},
      {"doubled scan halves the rate",
       {"DP-7", 0, 0, 640, 480, 0, 0, false, {{{}, RandrMode{25175000, 800, 525, true, false}}}}, "Display", 30},
      {"interlace doubles it", {"DP-8", 0, 0, 1920, 1080, 0, 0, false, {{{}, RandrMode{74250000, 2200, 1125, false, true}}}},
       "Display", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto monitors = tavmir_displays::monitors_from({c.answer});
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].name, c.answer.name);
    EXPECT_EQ(monitors[0].friendly_name, c.friendly_name);
    EXPECT_EQ(monitors[0].refresh_rate, c.refresh);
    EXPECT_TRUE(monitors[0].primary) << "the only monitor is the main one";
    EXPECT_EQ(monitors[0].x, c.answer.x);
    EXPECT_EQ(monitors[0].width, c.answer.width);
  }
}

// Base blocks as monitors give them, by the EDID 1.3 and 1.4 layout: a desk monitor's (a
// timing, its serial, its name, its range limits; one extension block follows it), one of
// two alike without a serial, a laptop panel's (two timings, texts of no given kind, no
// name) and a name of all 13 bytes with no line feed.
TEST(Monitors, WhatAnEdidSaysTheMonitorIs) {
  const std::string desk =
      "00ffffffffffff0010acb1a035314a4c0c1f0104b53c22783aee95a3544c9926"
      "0f5054a54b00d1c08180010101010101010101010101023a801871382d40582c"
      "450058542100001e000000ff00434e30414243313233340a2020000000fc0044"
      "454c4c205532373230510a20000000fd00384c1e5311000a2020202020200164";
  const std::string twin =
      "00ffffffffffff001e6d095b000000000c1f0103b53c22783aee95a3544c9926"
      "0f5054a54b00d1c08180010101010101010101010101023a801871382d40582c"
      "450058542100001e000000fd00384c1e5311000a202020202020000000fc004c"
      "472048445220344b0a202020000000100000000000000000000000000000004c";
  const std::string panel =
      "00ffffffffffff0009e54707000000000c1f0104b53c22783aee95a3544c9926"
      "0f5054a54b00d1c08180010101010101010101010101023a801871382d40582c"
      "450058542100001e023a801871382d40582c450058542100001e000000fe0042"
      "4f452043510a202020202020000000fe004e4531353646484d2d4e36310a008d";
  const std::string full_name =
      "00ffffffffffff004c2d350f000e00010c1f0104b53c22783aee95a3544c9926"
      "0f5054a54b00d1c08180010101010101010101010101023a801871382d40582c"
      "450058542100001e000000fd00384b1e5111000a202020202020000000fc0053"
      "796e634d6173746572313233000000ff0048345a523930303132330a202000dc";
  using tavmir_displays::Edid;
  auto with_extension = from_hex(desk);
  with_extension.resize(256, 0x20);
  auto wrong_sum = from_hex(desk);
  wrong_sum[0x4C] ^= 0x01;  // a letter of its name
  auto short_block = from_hex(desk);
  short_block.pop_back();
  auto no_header = from_hex(desk);
  no_header[0] = 0x01;
  no_header[127] = static_cast<uint8_t>(no_header[127] - 1);
  const struct {
    std::string what;
    std::vector<uint8_t> block;
    std::optional<Edid> said;
  } cases[] = {
      {"a desk monitor", from_hex(desk), Edid{"DEL", 0xA0B1, 0x4C4A3135, "DELL U2720Q", "CN0ABC1234"}},
      {"with its extension block after it", with_extension, Edid{"DEL", 0xA0B1, 0x4C4A3135, "DELL U2720Q", "CN0ABC1234"}},
      {"one of two alike", from_hex(twin), Edid{"GSM", 0x5B09, 0, "LG HDR 4K", ""}},
      {"a laptop panel", from_hex(panel), Edid{"BOE", 0x0747, 0, std::nullopt, ""}},
      {"a name of 13 bytes", from_hex(full_name), Edid{"SAM", 0x0F35, 0x01000E00, "SyncMaster123", "H4ZR900123"}},
      {"a byte changed", wrong_sum, std::nullopt},
      {"a byte short", short_block, std::nullopt},
      {"no header", no_header, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tavmir_displays::parse_edid(c.block), c.said);
  }
  EXPECT_FALSE(tavmir_displays::parse_edid(from_hex(twin))->has_serial());
}

TEST(Monitors, TwoMonitorsInTheServersOrderAndNoneWithoutArea) {
  auto monitors = tavmir_displays::monitors_from({
      {"HDMI-1", 1920, 0, 1280, 1024, 0, 0, false, {{edid({{0xFC, "Right\n"}}), std::nullopt}}},
      {"", 0, 0, 0, 0, 0, 0, false, {}},
      {"DP-1", 0, 0, 1920, 1080, 0, 0, true, {{edid({{0xFC, "Left\n"}}), std::nullopt}}},
      {"", 0, 0, 640, 480, 0, 0, false, {}},
  });
  ASSERT_EQ(monitors.size(), 3u);
  EXPECT_EQ(monitors[0].name, "HDMI-1");
  EXPECT_EQ(monitors[0].friendly_name, "Right");
  EXPECT_FALSE(monitors[0].primary);
  EXPECT_EQ(monitors[1].name, "DP-1");
  EXPECT_EQ(monitors[1].friendly_name, "Left");
  EXPECT_TRUE(monitors[1].primary);
  EXPECT_EQ(monitors[2].name, "monitor-3") << "an unnamed monitor still has an id";
  EXPECT_EQ(monitors[2].friendly_name, "Display") << "the only one without a name";
  EXPECT_FALSE(monitors[2].primary);

  // Two or more without a name (a virtual machine's, a VNC server's) are told apart by their
  // place and size; a named one keeps its name.
  monitors = tavmir_displays::monitors_from({
      {"Virtual-1", 0, 0, 1920, 1080, 0, 0, true, {{{}, std::nullopt}}},
      {"", 0, 0, 0, 0, 0, 0, false, {}},
      {"HDMI-1", 1920, 0, 1280, 1024, 0, 0, false, {{edid({{0xFC, "Right\n"}}), std::nullopt}}},
      {"Virtual-2", 3200, 0, 1920, 1080, 0, 0, false, {{edid({{0xFC, "  \n"}}), std::nullopt}}},
  });
  std::vector<std::string> names;
  for (const auto& m : monitors) names.push_back(m.friendly_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Display 1 (1920x1080)", "Right", "Display 3 (1920x1080)"}));

  // No primary output: the first monitor is the main one.
  monitors = tavmir_displays::monitors_from({{"A", 0, 0, 640, 480, 0, 0, false, {}}, {"B", 640, 0, 640, 480, 0, 0, false, {}}});
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_FALSE(monitors[1].primary);
}

TEST(Monitors, XvfbShowsOneMonitorCoveringItsScreen) {
  tavmir_test_support::Xvfb xvfb("1280x720x24");
  if (!xvfb.display()) GTEST_SKIP() << xvfb.reason();
  Display* display = XOpenDisplay(xvfb.display()->c_str());
  ASSERT_NE(display, nullptr);
  auto monitors = tavmir_displays::list_monitors(display);
  XCloseDisplay(display);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].name, "screen");
  EXPECT_EQ(monitors[0].friendly_name, "Display") << "Xvfb's output has no EDID";
  EXPECT_EQ(monitors[0].x, 0);
  EXPECT_EQ(monitors[0].y, 0);
  EXPECT_EQ(monitors[0].width, 1280u);
  EXPECT_EQ(monitors[0].height, 720u);
  EXPECT_TRUE(monitors[0].primary);
}

// Xvfb's one output takes an EDID property from a client, as a driver sets a monitor's: the
// monitor over it is named by it and followed by it, and another EDID there is another monitor.
TEST(Monitors, XvfbsOutputNamedAndFollowedByTheEdidItHolds) {
  XvfbConnection x;
  if (!x.xvfb.display()) GTEST_SKIP() << x.xvfb.reason();
  ASSERT_NE(x.root, 0u);
  std::free(xcb_randr_query_version_reply(x.c, xcb_randr_query_version(x.c, 1, 5), nullptr));
  auto* resources =
      xcb_randr_get_screen_resources_current_reply(x.c, xcb_randr_get_screen_resources_current(x.c, x.root), nullptr);
  ASSERT_NE(resources, nullptr);
  ASSERT_GT(xcb_randr_get_screen_resources_current_outputs_length(resources), 0);
  const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
  std::free(resources);
  auto* atom = xcb_intern_atom_reply(x.c, xcb_intern_atom(x.c, 0, 4, "EDID"), nullptr);
  ASSERT_NE(atom, nullptr);
  const xcb_atom_t edid_atom = atom->atom;
  std::free(atom);
  auto hold = [&](const std::vector<uint8_t>& block) {
    auto* e = xcb_request_check(x.c, xcb_randr_change_output_property_checked(
                                       x.c, output, edid_atom, XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE,
                                       static_cast<uint32_t>(block.size()), block.data()));
    std::free(e);
    return e == nullptr;
  };
  const auto desk = edid({{0xFF, "CN0ABC1234\n"}, {0xFC, "DELL U2720Q\n"}}, 0x4C4A3135);
  const auto other = edid({{0xFC, "Other\n"}}, 99);
  ASSERT_TRUE(hold(desk));
  auto monitors = tavmir_displays::list_monitors(x.c, x.number);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].friendly_name, "DELL U2720Q");
  EXPECT_EQ(monitors[0].output, output);
  ASSERT_TRUE(monitors[0].edid.has_value());
  EXPECT_EQ(monitors[0].edid->serial_text, "CN0ABC1234");
  tavmir_displays::FollowedMonitor followed(monitors[0].name);
  EXPECT_TRUE(followed.find(monitors).has_value());
  ASSERT_TRUE(hold(other));
  EXPECT_FALSE(followed.find(tavmir_displays::list_monitors(x.c, x.number)).has_value()) << "another monitor plugged in";
  ASSERT_TRUE(hold(desk));
  EXPECT_TRUE(followed.find(tavmir_displays::list_monitors(x.c, x.number)).has_value()) << "it plugged back";
}

// A display's capture follows its monitor from layout to layout, as the server answers them:
// by its name, else by the output it had; each row is the layout after a change and where
// the followed monitor is then.
TEST(Monitors, AFollowedMonitorIsFoundAgainByItsNameOrItsOutput) {
  auto on = [](uint32_t output) { return std::vector<RandrOutput>{{{}, std::nullopt, output}}; };
  struct Step {
    std::string what;
    std::vector<RandrMonitor> layout;
    std::optional<std::array<int64_t, 4>> found;  // x, y, width, height
    std::string name;                              // what it is followed by next
  };
  const std::vector<Step> steps = {
      {"at the start", {{"A", 0, 0, 3840, 2160, 0, 0, true, on(71)}}, {{0, 0, 3840, 2160}}, "A"},
      {"a monitor added left of it moves it",
       {{"L", 0, 0, 1920, 1080, 0, 0, false, on(72)}, {"A", 1920, 0, 3840, 2160, 0, 0, true, on(71)}},
       {{1920, 0, 3840, 2160}}, "A"},
      {"shrunk", {{"L", 0, 0, 1920, 1080, 0, 0, false, on(72)}, {"A", 1920, 0, 1280, 720, 0, 0, true, on(71)}},
       {{1920, 0, 1280, 720}}, "A"},
      {"set again over its output under another name",
       {{"L", 0, 0, 1920, 1080, 0, 0, false, on(72)}, {"Left-half", 1920, 0, 640, 720, 0, 0, true, on(71)}},
       {{1920, 0, 640, 720}}, "Left-half"},
      {"gone, its output with it", {{"L", 0, 0, 1920, 1080, 0, 0, true, on(72)}}, std::nullopt, "Left-half"},
      {"its name back elsewhere", {{"Left-half", 0, 1080, 800, 600, 0, 0, false, {}}}, {{0, 1080, 800, 600}},
       "Left-half"},
      {"over no output, gone", {{"L", 0, 0, 1920, 1080, 0, 0, true, on(71)}}, std::nullopt, "Left-half"},
  };
  tavmir_displays::FollowedMonitor monitor("A");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto found = monitor.find(tavmir_displays::monitors_from(step.layout));
    ASSERT_EQ(found.has_value(), step.found.has_value());
    if (found) {
      EXPECT_EQ((std::array<int64_t, 4>{found->x, found->y, found->width, found->height}), *step.found);
    }
    EXPECT_EQ(monitor.name(), step.name);
  }
}

// Another monitor is never taken for the followed one: a take shows its monitor or nothing
// until it comes back. A monitor listed since the follow began under its own name and output,
// at its size, is that monitor, wherever it is now; one with another EDID is another monitor
// on any output; one never listed before is any monitor plugged in. Only a monitor of its size
// where it was last or began, on a name or output listed before at other sizes only (a VNC
// server puts a viewer's screen on whichever output it frees or lights), is it, in the change
// that takes its name and output away or later. Each table is the monitors' own lists, one
// change after another, as the server answered them (the VNC ones as Xvnc did).
TEST(Monitors, AnotherMonitorIsNeverTakenForTheFollowedOne) {
  auto on = [](uint32_t output) { return std::vector<RandrOutput>{{{}, std::nullopt, output}}; };
  auto at = [&](std::string name, uint32_t output, int32_t x, int32_t y, uint32_t w, uint32_t h) {
    return RandrMonitor{std::move(name), x, y, w, h, 0, 0, false, on(output)};
  };
  struct Step {
    std::string what;
    std::vector<RandrMonitor> layout;
    std::optional<std::array<int64_t, 4>> found;  // x, y, width, height
    std::string name;                              // what it is followed by next
  };
  struct Case {
    std::string what;
    std::string followed;
    std::vector<Step> steps;
  };
  // Monitors set over no output (as `xrandr --setmonitor ... none` sets them), and Xvnc's,
  // each over the output of its name.
  std::vector<Case> cases = {
      {"the left of two of one size turned off, the right one moved into its place",
       "A",
       {{"A and B", {at("A", 0, 0, 0, 640, 720), at("B", 0, 640, 0, 640, 720)}, {{0, 0, 640, 720}}, "A"},
        {"A off, B at 0,0", {at("B", 0, 0, 0, 640, 720)}, std::nullopt, "A"},
        {"B back at 640,0", {at("B", 0, 640, 0, 640, 720)}, std::nullopt, "A"},
        {"A again", {at("A", 0, 0, 0, 640, 720), at("B", 0, 640, 0, 640, 720)}, {{0, 0, 640, 720}}, "A"}}},
      {"the same over outputs, the followed one's output freed",
       "DP-1",
       {{"both", {at("DP-1", 71, 0, 0, 640, 720), at("HDMI-1", 72, 640, 0, 640, 720)}, {{0, 0, 640, 720}}, "DP-1"},
        {"DP-1 off, HDMI-1 at 0,0", {at("HDMI-1", 72, 0, 0, 640, 720)}, std::nullopt, "DP-1"},
        {"a monitor set over its output", {at("HDMI-1", 72, 0, 0, 640, 720), at("Half", 71, 640, 0, 320, 720)},
         {{640, 0, 320, 720}}, "Half"}}},
      {"begun alone, a monitor added left of it, then it unplugged: the other one stays",
       "B",
       {{"B", {at("B", 72, 0, 0, 640, 720)}, {{0, 0, 640, 720}}, "B"},
        {"A left of it", {at("A", 71, 0, 0, 640, 720), at("B", 72, 640, 0, 640, 720)}, {{640, 0, 640, 720}}, "B"},
        {"B unplugged", {at("A", 71, 0, 0, 640, 720)}, std::nullopt, "B"}}},
      {"a viewer's screens: two, one, one more, the other alone, one again",
       "VNC-0",
       {{"one", {at("VNC-0", 59, 0, 0, 1920, 1080)}, {{0, 0, 1920, 1080}}, "VNC-0"},
        {"two", {at("VNC-0", 59, 1280, 0, 1920, 1080), at("VNC-1", 60, 0, 0, 1280, 1024)}, {{1280, 0, 1920, 1080}},
         "VNC-0"},
        {"one: Xvnc shows it on VNC-1", {at("VNC-1", 60, 0, 0, 1920, 1080)}, {{0, 0, 1920, 1080}}, "VNC-1"},
        {"one more right of it", {at("VNC-0", 59, 1920, 0, 1280, 1024), at("VNC-1", 60, 0, 0, 1920, 1080)},
         {{0, 0, 1920, 1080}}, "VNC-1"},
        {"the other alone", {at("VNC-0", 59, 0, 0, 1280, 1024)}, std::nullopt, "VNC-1"},
        {"back, on VNC-0", {at("VNC-0", 59, 0, 0, 1920, 1080)}, {{0, 0, 1920, 1080}}, "VNC-0"}}},
      {"a viewer resized, full screen over two monitors, a second viewer's size",
       "VNC-0",
       {{"one", {at("VNC-0", 59, 0, 0, 1920, 1080)}, {{0, 0, 1920, 1080}}, "VNC-0"},
        {"resized", {at("VNC-0", 59, 0, 0, 1600, 900)}, {{0, 0, 1600, 900}}, "VNC-0"},
        {"full screen over two", {at("VNC-0", 59, 0, 0, 1920, 1080), at("VNC-1", 60, 1920, 0, 1920, 1080)},
         {{0, 0, 1920, 1080}}, "VNC-0"},
        {"windowed", {at("VNC-0", 59, 0, 0, 1920, 1080)}, {{0, 0, 1920, 1080}}, "VNC-0"},
        {"a second viewer's size", {at("VNC-0", 59, 0, 0, 1280, 720)}, {{0, 0, 1280, 720}}, "VNC-0"}}},
      {"the second monitor of a viewer's full screen",
       "VNC-1",
       {{"full screen over two", {at("VNC-0", 59, 0, 0, 1920, 1080), at("VNC-1", 60, 1920, 0, 1920, 1080)},
         {{1920, 0, 1920, 1080}}, "VNC-1"},
        {"windowed: gone", {at("VNC-0", 59, 0, 0, 1920, 1080)}, std::nullopt, "VNC-1"},
        {"full screen again", {at("VNC-0", 59, 0, 0, 1920, 1080), at("VNC-1", 60, 1920, 0, 1920, 1080)},
         {{1920, 0, 1920, 1080}}, "VNC-1"}}},
      {"a screen of another size left of it removed: Xvnc moves it onto that one's output",
       "VNC-0",
       {{"one", {at("VNC-0", 59, 0, 0, 320, 240)}, {{0, 0, 320, 240}}, "VNC-0"},
        {"one left of it", {at("VNC-0", 59, 160, 0, 320, 240), at("VNC-1", 60, 0, 0, 160, 240)}, {{160, 0, 320, 240}},
         "VNC-0"},
        {"that one removed", {at("VNC-1", 60, 0, 0, 320, 240)}, {{0, 0, 320, 240}}, "VNC-1"}}},
      {"a screen of its size left of it removed: VNC-1 may be the other one still",
       "VNC-0",
       {{"one", {at("VNC-0", 59, 0, 0, 320, 240)}, {{0, 0, 320, 240}}, "VNC-0"},
        {"one left of it", {at("VNC-0", 59, 320, 0, 320, 240), at("VNC-1", 60, 0, 0, 320, 240)}, {{320, 0, 320, 240}},
         "VNC-0"},
        {"that one removed", {at("VNC-1", 60, 0, 0, 320, 240)}, std::nullopt, "VNC-0"},
        {"a screen on VNC-0 again", {at("VNC-1", 60, 0, 0, 320, 240), at("VNC-0", 59, 320, 0, 160, 240)},
         {{320, 0, 160, 240}}, "VNC-0"}}},
      {"gone, a monitor of its size elsewhere or of another size where it was: still gone",
       "M0",
       {{"one", {at("M0", 1, 0, 0, 320, 240)}, {{0, 0, 320, 240}}, "M0"},
        {"gone", {at("M1", 2, 0, 0, 160, 240)}, std::nullopt, "M0"},
        {"its size elsewhere", {at("M1", 2, 0, 0, 160, 240), at("M2", 3, 160, 0, 320, 240)}, std::nullopt, "M0"},
        {"another size where it was", {at("M1", 2, 0, 0, 200, 240), at("M2", 3, 200, 0, 320, 240)}, std::nullopt,
         "M0"},
        {"its name back", {at("M0", 0, 0, 240, 160, 120)}, {{0, 240, 160, 120}}, "M0"}}},
  };
  // A desk's layouts, A and B of one size side by side, listed three ways: set over no
  // output, each over an output of its own without an EDID (Xvnc's, a virtual machine's), and
  // each with an EDID of its own. "screen" is the whole screen, listed while no monitor is.
  struct Shown {
    std::string name;
    int32_t x = 0;
  };
  struct DeskStep {
    std::string what;
    std::vector<Shown> layout;
    std::optional<int32_t> found;  // A's x, at 640x720
  };
  const std::vector<std::pair<std::string, std::vector<DeskStep>>> desks = {
      {"a laptop's built-in only, then external only",
       {{"both", {{"A", 0}, {"B", 640}}, 0},
        {"B off", {{"A", 0}}, 0},
        {"A off and B on at 0,0 in one change", {{"B", 0}}, std::nullopt},
        {"both back as at first", {{"A", 0}, {"B", 640}}, 0}}},
      {"B dropped off in its sleep and on again at 0,0",
       {{"both", {{"A", 0}, {"B", 640}}, 0},
        {"A off", {{"B", 640}}, std::nullopt},
        {"B moved to 0,0", {{"B", 0}}, std::nullopt},
        {"B off", {{"screen", 0}}, std::nullopt},
        {"B on again at 0,0", {{"B", 0}}, std::nullopt},
        {"A back at 640,0", {{"B", 0}, {"A", 640}}, 640}}},
      {"both off, B alone back at 0,0",
       {{"both", {{"A", 0}, {"B", 640}}, 0},
        {"both off", {{"screen", 0}}, std::nullopt},
        {"B alone at 0,0", {{"B", 0}}, std::nullopt},
        {"A back", {{"A", 0}, {"B", 640}}, 0}}},
      {"C plugged in at 0,0 after A was told gone",
       {{"both", {{"A", 0}, {"B", 640}}, 0},
        {"A off", {{"B", 640}}, std::nullopt},
        {"C at 0,0", {{"C", 0}, {"B", 640}}, std::nullopt},
        {"C off, A back", {{"A", 0}, {"B", 640}}, 0}}},
      {"undocked, the laptop's panel lit at 0,0",
       {{"docked", {{"A", 0}, {"B", 640}}, 0},
        {"undocked", {{"eDP-1", 0}}, std::nullopt},
        {"docked again", {{"A", 0}, {"B", 640}}, 0}}},
  };
  const std::vector<std::string> names = {"A", "B", "C", "eDP-1"};
  for (const char* kind : {"over no output", "over outputs", "with EDIDs"}) {
    for (const auto& [what, desk] : desks) {
      Case c{what + ", " + kind, "A", {}};
      for (const auto& step : desk) {
        std::vector<RandrMonitor> layout;
        for (const auto& m : step.layout) {
          if (m.name == "screen") {
            layout.push_back({"screen", 0, 0, 1280, 720, 0, 0, true, {}});
            continue;
          }
          const auto index = static_cast<uint32_t>(std::find(names.begin(), names.end(), m.name) - names.begin());
          RandrMonitor r = at(m.name, kind == std::string("over no output") ? 0 : 71 + index, m.x, 0, 640, 720);
          if (kind == std::string("with EDIDs")) r.outputs[0].edid = edid({{0xFC, m.name + "\n"}}, 1000 + index);
          layout.push_back(std::move(r));
        }
        std::optional<std::array<int64_t, 4>> found;
        if (step.found) found = std::array<int64_t, 4>{*step.found, 0, 640, 720};
        c.steps.push_back({step.what, std::move(layout), found, "A"});
      }
      cases.push_back(std::move(c));
    }
  }
  // Where EDIDs tell monitors apart, and where they cannot.
  auto edid_of = [](std::string name, uint32_t serial) { return edid({{0xFC, name + "\n"}}, serial); };
  auto with = [](RandrMonitor m, std::vector<uint8_t> e) {
    m.outputs[0].edid = std::move(e);
    return m;
  };
  const auto a = edid_of("Desk", 7), b = edid_of("Side", 8), twin = edid_of("Twin", 0);
  cases.push_back({"its EDID on another connector is it, another EDID on its own is not",
                   "DP-1",
                   {{"A on DP-1, B on HDMI-1",
                     {with(at("DP-1", 71, 0, 0, 640, 720), a), with(at("HDMI-1", 72, 640, 0, 640, 720), b)},
                     {{0, 0, 640, 720}},
                     "DP-1"},
                    {"A unplugged", {with(at("HDMI-1", 72, 640, 0, 640, 720), b)}, std::nullopt, "DP-1"},
                    {"B on DP-1 at 0,0", {with(at("DP-1", 71, 0, 0, 640, 720), b)}, std::nullopt, "DP-1"},
                    {"A on DP-2 at 1280,0",
                     {with(at("DP-1", 71, 0, 0, 640, 720), b), with(at("DP-2", 73, 1280, 0, 640, 720), a)},
                     {{1280, 0, 640, 720}},
                     "DP-2"}}});
  cases.push_back({"two alike without a serial: known by their names and outputs",
                   "DP-1",
                   {{"both", {with(at("DP-1", 71, 0, 0, 640, 720), twin), with(at("DP-2", 72, 640, 0, 640, 720), twin)},
                     {{0, 0, 640, 720}}, "DP-1"},
                    {"DP-1 off, DP-2 at 0,0", {with(at("DP-2", 72, 0, 0, 640, 720), twin)}, std::nullopt, "DP-1"},
                    {"DP-1 back", {with(at("DP-1", 71, 0, 0, 640, 720), twin)}, {{0, 0, 640, 720}}, "DP-1"}}});
  cases.push_back({"set over no output: another one of another size set at its place and size is not it",
                   "A",
                   {{"two", {at("A", 0, 0, 0, 640, 720), at("B", 0, 640, 0, 320, 720)}, {{0, 0, 640, 720}}, "A"},
                    {"A off, B at its place and size", {at("B", 0, 0, 0, 640, 720)}, std::nullopt, "A"}}});
  cases.push_back({"a monitor with an EDID is never a screen without one",
                   "VNC-0",
                   {{"two", {at("VNC-0", 59, 0, 0, 640, 720), with(at("DP-1", 60, 640, 0, 320, 720), b)},
                     {{0, 0, 640, 720}}, "VNC-0"},
                    {"the other at its place and size", {with(at("DP-1", 60, 0, 0, 640, 720), b)}, std::nullopt,
                     "VNC-0"}}});
  // Each case to its first wrong step.
  auto run = [](const Case& c) {
    tavmir_displays::FollowedMonitor monitor(c.followed);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.what);
      const auto found = monitor.find(tavmir_displays::monitors_from(step.layout));
      ASSERT_EQ(found.has_value(), step.found.has_value());
      if (found) {
        ASSERT_EQ((std::array<int64_t, 4>{found->x, found->y, found->width, found->height}), *step.found);
      }
      ASSERT_EQ(monitor.name(), step.name);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

// Xvfb takes monitors set through RandR (as `xrandr --setmonitor` sets them) and tells each
// change of the layout by an event that a watcher of it knows.
TEST(Monitors, XvfbTellsAMonitorSetMovedOrRemovedAndTheScreenResized) {
  XvfbConnection x;
  if (!x.xvfb.display()) GTEST_SKIP() << x.xvfb.reason();
  ASSERT_NE(x.root, 0u);
  tavmir_displays::LayoutEvents events(x.c, x.root);
  xcb_flush(x.c);
  auto told = [&] {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5); std::chrono::steady_clock::now() < end;) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(x.c)) {
        const bool change = events.tells_change(*e);
        std::free(e);
        if (change) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  // What came before: after a round trip, every event sent before it is queued.
  auto drain = [&] {
    std::free(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr));
    while (xcb_generic_event_t* e = xcb_poll_for_event(x.c)) std::free(e);
  };
  auto place_of = [&](const std::string& name) -> std::optional<std::array<int64_t, 4>> {
    for (const auto& m : tavmir_displays::list_monitors(x.c, x.number)) {
      if (m.name == name) return std::array<int64_t, 4>{m.x, m.y, m.width, m.height};
    }
    return std::nullopt;
  };
  const struct {
    std::string what;
    std::vector<tavmir_test_support::MonitorChange> changes;
    std::optional<std::array<int64_t, 4>> a;
  } steps[] = {
      {"set", {{"A", {{0, 0, 320, 480}}}}, {{0, 0, 320, 480}}},
      {"moved", {{"L", {{0, 0, 320, 240}}}, {"A", {{320, 0, 320, 480}}}}, {{320, 0, 320, 480}}},
      {"removed", {{"A", std::nullopt}}, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    drain();
    ASSERT_TRUE(tavmir_test_support::change_monitors(*x.xvfb.display(), step.changes));
    EXPECT_TRUE(told());
    EXPECT_EQ(place_of("A"), step.a);
  }
  drain();
  ASSERT_TRUE(tavmir_test_support::resize_screen(*x.xvfb.display(), 320, 240));
  EXPECT_TRUE(told()) << "the screen resized";
}

TEST(Monitors, NoDisplayIsAnError) {
  EXPECT_THROW(tavmir_displays::list_monitors(static_cast<Display*>(nullptr)), std::exception);
}

}  // namespace monitors_test
