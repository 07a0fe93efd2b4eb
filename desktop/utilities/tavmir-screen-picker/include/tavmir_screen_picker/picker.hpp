#pragma once

// The screen picker: one transparent window per display, each showing the picker page in
// a browser view, one state that every page shows, and the page messages that change it.
// Everything runs on the calling (GTK main) thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_displays/monitors.hpp"
#include "tavmir_store_persistence/persisted.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tavmir_screen_picker::picker {

using tavmir_store_persistence::ScreenPickerMode;
using tavmir_store_persistence::ScreenPickerSelection;
using tavmir_store_persistence::ScreenPickerState;
using tavmir_store_persistence::ScreenPickerStateRegion;
using tavmir_store_persistence::ScreenPickerStateWindow;
using tavmir_store_persistence::ScreenPickerUIEvent;

// ---- the records on their way to and from the pages --------------------------------------

// The state as compact JSON: no whitespace, a lock that is not finite as null.
std::string state_text(const ScreenPickerState& state);
// `text` as a double-quoted script string literal that reads back as exactly `text`.
std::string js_string_literal(std::string_view text);
// "window.stateManager.updateState(" + the state text as a string literal + ")".
std::string state_script(const ScreenPickerState& state);
// A page message; throws tavmir_serde::DecodeError with the reader's text.
ScreenPickerUIEvent read_ui_event(std::string_view text);
// The selection of a confirmed region drawn in `window`, whose scale factor is `scale`:
// relative members against the window's corner, physical ones scaled, each truncated
// toward zero and saturated (NaN gives 0).
ScreenPickerSelection select_region(const ScreenPickerStateRegion& region, const ScreenPickerStateWindow& window,
                                    double scale);

// The page (HTML with its script and styles) and its bootstrap script for window `id`.
std::string_view page_html();
std::string bootstrap_script(std::int32_t window_id);

// ---- the picker ---------------------------------------------------------------------------

struct PickerShared;

class ScreenPicker {
 public:
  struct Options {
    // The displays; RandR's monitors of the default display when empty.
    std::function<std::vector<tavmir_displays::Monitor>()> monitors;
  };

  // Opens a window and a view per display and sends every page the state. GTK must be
  // initialised. Throws tavmir::Error when there is no display or a window or view cannot
  // be made.
  static std::unique_ptr<ScreenPicker> create(ScreenPickerMode mode, Options options = {});
  ~ScreenPicker();
  ScreenPicker(const ScreenPicker&) = delete;
  ScreenPicker& operator=(const ScreenPicker&) = delete;

  // Runs the loop until a page cancels, confirms a region or fails, or a window is closed;
  // then closes every window. A selection, none, or a tavmir::Error "UI Error: <text>".
  std::optional<ScreenPickerSelection> run();

  // For tests: the state, and each window with its browser view, in display order.
  const ScreenPickerState& state() const;
  std::vector<GtkWidget*> windows() const;
  GtkWidget* view(std::size_t index) const;

 private:
  explicit ScreenPicker(std::shared_ptr<PickerShared> shared);
  std::shared_ptr<PickerShared> shared_;
};

// Initialises GTK for X11 and picks on every display: the role's whole work.
std::optional<ScreenPickerSelection> pick(ScreenPickerMode mode);

}  // namespace tavmir_screen_picker::picker
