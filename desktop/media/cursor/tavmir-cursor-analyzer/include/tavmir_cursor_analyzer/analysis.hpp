#pragma once

// The analysis of one cursor tracking file: for any time of the recording (seconds on its
// time line), where the user's attention is (the focus point: a click, or where the cursor
// came to rest), where the cursor is, its shape and whether a button is down. Positions are
// ratios of the captured region, (0, 0) its top-left and (1, 1) its bottom-right corner; an
// event without a region (width or height 0, or a ratio that is not finite) has no focus
// point, no position and no place in the window that tells the cursor came to rest.
//
// Built once by `analyze`, then read-only: any number of threads may look up at once, and
// the lookups (binary searches) allocate nothing. They rely on the file's times never
// decreasing; times that do give odd answers, never a failure.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "tavmir_cursor_serde/cursor.hpp"

namespace tavmir_cursor_analyzer {

using tavmir_cursor_serde::CursorShape;

// What cursor_at answers where no shape is known.
inline constexpr std::uint8_t kNoCursorShape = 19;

// The most that the lists of one analysis may take.
inline constexpr std::size_t kMaxAnalysisBytes = std::size_t{512} << 20;

struct CursorPoint {
  float x = 0;
  float y = 0;
  friend bool operator==(const CursorPoint&, const CursorPoint&) = default;
};

// weight 1.0 for a click (a Down or Up), 0.1 for the cursor coming to rest.
struct CursorFocusPoint {
  double time = 0;
  float x = 0;
  float y = 0;
  float weight = 0;
};

struct CursorPositionSample {
  double time = 0;
  float x = 0;
  float y = 0;
};

struct CursorShapeChange {
  double time = 0;
  CursorShape cursor = CursorShape::Arrow;
};

struct CursorPressedChange {
  double time = 0;
  bool pressed = false;
};

// From a Down to the next Up, or to the last event of the file.
struct CursorPress {
  double start = 0;
  double duration = 0;
};

class CursorAnalysis {
 public:
  // The last focus point at or before `t`.
  std::optional<CursorPoint> focus_at(double t) const noexcept;
  // The last position at or before `t`.
  std::optional<CursorPoint> position_at(double t) const noexcept;
  // The shape value (0 to 18) of the last shape change at or before `t`, kNoCursorShape
  // before the first.
  std::uint8_t cursor_at(double t) const noexcept;
  // Down at the last change at or before `t`, or released less than 0.05 s before `t`.
  bool is_pressed_at(double t) const noexcept;

  // The lists in file order; each lookup reads one of the first four.
  const std::vector<CursorFocusPoint>& focus_points() const noexcept { return focus_points_; }
  const std::vector<CursorPositionSample>& positions() const noexcept { return positions_; }
  const std::vector<CursorShapeChange>& cursors() const noexcept { return cursors_; }
  const std::vector<CursorPressedChange>& pressed_states() const noexcept { return pressed_states_; }
  const std::vector<CursorPress>& presses() const noexcept { return presses_; }

 private:
  friend class AnalysisBuilder;

  std::vector<CursorFocusPoint> focus_points_;
  std::vector<CursorPositionSample> positions_;
  std::vector<CursorShapeChange> cursors_;
  std::vector<CursorPressedChange> pressed_states_;
  std::vector<CursorPress> presses_;
};

// Reads the whole file (tavmir_cursor_serde) and builds its analysis. Fails with the file's
// error (a FIFO, a device or a folder at once), the first reading error of its events, or
// "Cursor tracking file is too large: " and the quoted path when the lists would take more
// than `max_bytes`. Nothing partial is returned.
CursorAnalysis analyze(const std::filesystem::path& path, std::size_t max_bytes = kMaxAnalysisBytes);

}  // namespace tavmir_cursor_analyzer
