// The picker's records: the state as the pages get it, the page messages as the host reads
// them, the selection rule, and the result line's forms.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavmir_screen_picker/picker.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir_screen_picker::picker {
namespace records_test {

using tavmir_store_persistence::ScreenPickerResult;
using Event = ScreenPickerUIEvent;

ScreenPickerState sample_state() {
  ScreenPickerState state;
  state.mode = ScreenPickerMode::Region;
  state.windows = {{0, "DP-1", 0, 0, 1920, 1080}, {1, "HDMI-1", 1920, 0, 2560, 1440}};
  state.current_region = ScreenPickerStateRegion{1, 1921, -5, 400, 300};
  state.region_aspect_ratio_lock = 1.0f;
  return state;
}

TEST(PickerState, WrittenCompactWithItsLockAsAFloat) {
  ScreenPickerState empty;
  empty.mode = ScreenPickerMode::Screen;
  EXPECT_EQ(state_text(empty),
            R"({"mode":{"kind":"Screen"},"windows":[],"current_region":null,"region_aspect_ratio_lock":null})");
  EXPECT_EQ(state_text(sample_state()),
            R"({"mode":{"kind":"Region"},"windows":[{"id":0,"display_id":"DP-1","x":0,"y":0,"width":1920,)"
            R"("height":1080},{"id":1,"display_id":"HDMI-1","x":1920,"y":0,"width":2560,"height":1440}],)"
            R"("current_region":{"window_id":1,"x":1921,"y":-5,"width":400,"height":300},)"
            R"("region_aspect_ratio_lock":1.0})");
  const std::pair<float, const char*> locks[] = {
      {static_cast<float>(16.0 / 9.0), "1.7777778"}, {4.0f / 3.0f, "1.3333334"}, {0.75f, "0.75"},
      {std::numeric_limits<float>::infinity(), "null"}, {std::nanf(""), "null"}};
  for (const auto& [lock, text] : locks) {
    auto state = sample_state();
    state.region_aspect_ratio_lock = lock;
    const auto written = state_text(state);
    EXPECT_TRUE(written.ends_with(std::string(R"("region_aspect_ratio_lock":)") + text + "}")) << written;
  }
}

TEST(PickerState, TheScriptCarriesTheTextAsAStringLiteral) {
  auto state = sample_state();
  state.windows[0].display_id = "a\\b\"c\x01" "\xc3\xa9" "e\xcc\x81";  // backslash, quote, control, é, e + combining acute
  const std::string script = state_script(state);
  EXPECT_TRUE(script.starts_with(R"(window.stateManager.updateState("{\"mode\":{\"kind\":\"Region\"},)")) << script;
  EXPECT_TRUE(script.ends_with("\")"));
  // A backslash stands four times; the quote is escaped twice; the control character is
  // JSON's \u0001 (its backslash doubled); é stays; the combining mark is escaped.
  EXPECT_NE(script.find(R"(\"display_id\":\"a\\\\b\\\"c\\u0001)"
                        "\xc3\xa9"
                        R"(e\u{301}\")"),
            std::string::npos)
      << script;
  EXPECT_EQ(js_string_literal("tab\tline\nret\r\xe2\x80\xa8"), R"("tab\tline\nret\r\u{2028}")");
}

TEST(PickerMessages, AcceptedForms) {
  struct Case {
    const char* text;
    Event expected;
  };
  const ScreenPickerStateRegion region{0, -5, 7, 100, 56};
  const Case cases[] = {
      {R"({"kind":"Cancel","unknown":[1,2]})", Event{Event::Cancel{}}},
      {R"( ["Cancel"] )", Event{Event::Cancel{}}},
      {R"({"kind":"Confirm"})", Event{Event::Confirm{}}},
      {R"({"region":{"height":56,"width":100,"y":7,"x":-5,"window_id":0,"extra":true},"kind":"UpdateRegion"})",
       Event{Event::UpdateRegion{region}}},
      {R"({"kind":"UpdateRegion","region":[0,-5,7,100,56]})", Event{Event::UpdateRegion{region}}},
      {R"(["UpdateRegion",[0,-5,7,100,56]])", Event{Event::UpdateRegion{region}}},
      {R"({"kind":"UpdateRegionAspectRatioLock"})", Event{Event::UpdateRegionAspectRatioLock{std::nullopt}}},
      {R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":null})",
       Event{Event::UpdateRegionAspectRatioLock{std::nullopt}}},
      {R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":1})", Event{Event::UpdateRegionAspectRatioLock{1.0f}}},
      {R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":1.7777777777777777})",
       Event{Event::UpdateRegionAspectRatioLock{static_cast<float>(16.0 / 9.0)}}},
      {R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":-1e39})",
       Event{Event::UpdateRegionAspectRatioLock{-std::numeric_limits<float>::infinity()}}},
      {R"({"kind":"Error","error":"bo\"om\u00e9"})", Event{Event::Error{"bo\"om\xc3\xa9"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ui_event(c.text), c.expected) << c.text;
  // 16/9 in double precision shows as the float the page still matches to its preset.
  auto state = sample_state();
  state.region_aspect_ratio_lock =
      std::get<Event::UpdateRegionAspectRatioLock>(read_ui_event(cases[9].text).value).aspect_ratio_lock;
  EXPECT_TRUE(state_text(state).ends_with(R"("region_aspect_ratio_lock":1.7777778})"));
}

TEST(PickerMessages, RefusedFormsNameTheirFault) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"kind":"cancel"})",
       "unknown variant `cancel`, expected one of `Cancel`, `Confirm`, `UpdateRegion`, "
       "`UpdateRegionAspectRatioLock`, `Error`"},
      {R"({"unknown":1})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"Cancel","kind":"Confirm"})", "duplicate field `kind`"},
      {R"(["Cancel",1])", "invalid length"},
      {R"(["UpdateRegionAspectRatioLock"])", "invalid length 0"},
      {R"({"kind":"UpdateRegion"})", "missing field `region`"},
      {R"({"kind":"Error"})", "missing field `error`"},
      {R"({"kind":"Error","error":5})", "invalid type: integer `5`"},
      {R"({"kind":"UpdateRegion","region":{"window_id":0,"x":0,"y":0,"width":1}})", "missing field `height`"},
      {R"({"kind":"UpdateRegion","region":{"window_id":0,"x":0,"y":0,"width":-1,"height":1}})", "invalid value"},
      {R"({"kind":"UpdateRegion","region":{"window_id":0,"x":10.5,"y":0,"width":1,"height":1}})", "invalid type"},
      {R"({"kind":"UpdateRegion","region":{"window_id":0,"x":0,"y":0,"width":4294967296,"height":1}})",
       "invalid value"},
      {R"({"kind":"UpdateRegion","region":{"window_id":0,"x":100.0,"y":0,"width":1,"height":1}})", "invalid type"},
      {R"({"kind":"UpdateRegion","region":{"window_id":0,"x":1e2,"y":0,"width":1,"height":1}})", "invalid type"},
      {R"({"kind":"UpdateRegion","region":[0,0,0,1]})", "invalid length 4"},
      {R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":"1"})", "invalid type: string"},
      {R"({"kind":"Cancel"} x)", "trailing characters"},
      {R"("Cancel")", "invalid type: string"},
      {R"(null)", "invalid type: null"},
  };
  for (const auto& [text, begins] : cases) {
    try {
      read_ui_event(text);
      ADD_FAILURE() << "read " << text;
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(begins)) << text << "\n  " << e.what();
      EXPECT_NE(std::string(e.what()).find(" at line "), std::string::npos) << e.what();
    }
  }
}

TEST(PickerSelection, TheRuleTruncatesAndSaturates) {
  struct Case {
    ScreenPickerStateRegion region;
    ScreenPickerStateWindow window;
    double scale;
    std::array<std::int64_t, 12> members;  // logical x, y, w, h, abs x, y; physical the same
  };
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::uint32_t kUMax = std::numeric_limits<std::uint32_t>::max();
  const Case cases[] = {
      {{1, 1921, 3, 101, 51}, {1, "HDMI-1", 1920, 0, 2560, 1440}, 1.5, {1, 3, 101, 51, 1921, 3, 1, 4, 151, 76, 2881, 4}},
      {{0, -3, 0, 100, 100}, {0, "DP-1", 0, 0, 1920, 1080}, 1.5, {-3, 0, 100, 100, -3, 0, -4, 0, 150, 150, -4, 0}},
      {{0, kMax, kMin, kUMax, 1}, {0, "DP-1", 0, 0, 1, 1}, 2.0, {kMax, kMin, kUMax, 1, kMax, kMin, kMax, kMin, kUMax, 2, kMax, kMin}},
      {{0, 5, 5, 5, 5}, {0, "DP-1", 0, 0, 1, 1}, std::nan(""), {5, 5, 5, 5, 5, 5, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto selection = select_region(c.region, c.window, c.scale);
    const auto& r = std::get<ScreenPickerSelection::Region>(selection.value);
    EXPECT_EQ(r.display_id, c.window.display_id);
    const std::array<std::int64_t, 12> got = {r.logical_x,          r.logical_y,          r.logical_width,
                                              r.logical_height,     r.logical_absolute_x, r.logical_absolute_y,
                                              r.physical_x,         r.physical_y,         r.physical_width,
                                              r.physical_height,    r.physical_absolute_x, r.physical_absolute_y};
    EXPECT_EQ(got, c.members) << c.scale;
  }
}

TEST(PickerSelection, ResultLines) {
  const auto region = select_region({0, 10, 20, 30, 40}, {0, "DP-\"1\"", 0, 0, 1920, 1080}, 1.0);
  EXPECT_EQ(tavmir_serde::to_text(ScreenPickerResult{ScreenPickerResult::Success{region}}),
            R"({"Success":{"Region":{"display_id":"DP-\"1\"","logical_x":10,"logical_y":20,"logical_width":30,)"
            R"("logical_height":40,"logical_absolute_x":10,"logical_absolute_y":20,"physical_x":10,"physical_y":20,)"
            R"("physical_width":30,"physical_height":40,"physical_absolute_x":10,"physical_absolute_y":20}}})");
  EXPECT_EQ(tavmir_serde::to_text(ScreenPickerResult{ScreenPickerResult::Canceled{}}), R"("Canceled")");
  EXPECT_EQ(tavmir_serde::to_text(ScreenPickerResult{ScreenPickerResult::Error{"UI Error: a \"b\" \\c"}}),
            R"({"Error":"UI Error: a \"b\" \\c"})");
  EXPECT_EQ(tavmir_serde::to_text(ScreenPickerSelection{ScreenPickerSelection::Screen{}}), R"({"Screen":{}})");
}

TEST(PickerPage, TheBootstrapGetsItsWindowAndUnit) {
  const std::string script = bootstrap_script(3);
  EXPECT_NE(script.find(R"(Number.parseInt("3", 10))"), std::string::npos);
  EXPECT_NE(script.find(R"(window.UNIT_MODE = "physical")"), std::string::npos);
  EXPECT_EQ(script.find("###"), std::string::npos);
  const auto page = page_html();
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find("<title>Tavmir Screen Picker UI</title>"), std::string_view::npos);
  EXPECT_NE(page.find(R"(<div id="root"></div>)"), std::string_view::npos);
}

}  // namespace records_test
}  // namespace tavmir_screen_picker::picker
