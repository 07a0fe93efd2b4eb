#include "tavmir_cursor_analyzer/analysis.hpp"

#include <cmath>
#include <deque>
#include <string>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"

namespace tavmir_cursor_analyzer {

using tavmir_cursor_serde::CursorEvent;
using tavmir_cursor_serde::CursorEventKind;

namespace {

constexpr double kRestWindowSeconds = 0.4;
constexpr float kNear = 0.05f;
constexpr double kReleaseTail = 0.05;
constexpr double kFlickerSeconds = 0.3;
// The capture takes at most one move per 30 ms, so a genuine window holds some fifteen
// events; only times that stand still or run backwards could fill it further, and each move
// walks the whole window.
constexpr std::size_t kRestWindowLimit = 256;

bool near(float a, float b) { return std::fabs(a - b) <= kNear; }

double time_of(const CursorFocusPoint& e) { return e.time; }
double time_of(const CursorPositionSample& e) { return e.time; }
double time_of(const CursorShapeChange& e) { return e.time; }
double time_of(const CursorPressedChange& e) { return e.time; }

// The number of entries whose time is at or before t: the last of equal times wins, and a t
// that is not a number finds none. Plain halving, whatever order the times are in.
template <class List>
std::size_t count_at_or_before(const List& list, double t) {
  std::size_t lo = 0, hi = list.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (time_of(list[mid]) <= t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

struct RestEntry {
  double time;
  float x;
  float y;
};

}  // namespace

class AnalysisBuilder {
 public:
  void add(const CursorEvent& event) {
    const double t = static_cast<double>(event.time.value) / static_cast<double>(event.time.timescale);
    const float x = event.x / event.width;
    const float y = event.y / event.height;
    // An event without a region, or with a ratio that is not finite, has no position.
    const bool placed = event.width != 0 && event.height != 0 && std::isfinite(x) && std::isfinite(y);
    const bool button = event.kind == CursorEventKind::Down || event.kind == CursorEventKind::Up;

    if (placed && button) push(a_.focus_points_, CursorFocusPoint{t, x, y, 1.0f});
    if (placed && event.kind == CursorEventKind::Move && !window_.empty()) {
      float sum_x = 0, sum_y = 0;
      for (const RestEntry& e : window_) {
        sum_x += e.x;
        sum_y += e.y;
      }
      const auto n = static_cast<float>(window_.size());
      const float mean_x = sum_x / n, mean_y = sum_y / n;
      bool resting = true;
      for (const RestEntry& e : window_) resting = resting && near(e.x, mean_x) && near(e.y, mean_y);
      if (resting) push(a_.focus_points_, CursorFocusPoint{t, mean_x, mean_y, 0.1f});
    }
    if (placed) {
      window_.push_back({t, x, y});
      if (window_.size() > kRestWindowLimit) window_.pop_front();
    }
    while (!window_.empty() && t - window_.front().time >= kRestWindowSeconds) window_.pop_front();
    if (placed) push(a_.positions_, CursorPositionSample{t, x, y});

    if (!previous_shape_ || *previous_shape_ != event.cursor) {
      push(a_.cursors_, CursorShapeChange{t, event.cursor});
      previous_shape_ = event.cursor;
    }
    if (button) {
      const bool pressed = event.kind == CursorEventKind::Down;
      if (!previous_pressed_ || *previous_pressed_ != pressed) {
        push(a_.pressed_states_, CursorPressedChange{t, pressed});
        previous_pressed_ = pressed;
      }
    }
    last_time_ = t;
    if (event.kind == CursorEventKind::Down) {
      pending_press_ = t;
    } else if (event.kind == CursorEventKind::Up && pending_press_) {
      push(a_.presses_, CursorPress{*pending_press_, t - *pending_press_});
      pending_press_.reset();
    }
  }

  std::size_t bytes() const { return bytes_; }

  CursorAnalysis finish() && {
    merge_focus_points();
    drop_shape_flicker();
    if (pending_press_) a_.presses_.push_back({*pending_press_, *last_time_ - *pending_press_});
    return std::move(a_);
  }

 private:
  template <class T>
  void push(std::vector<T>& list, const T& entry) {
    list.push_back(entry);
    bytes_ += sizeof(T);
  }

  // A run of nearby points becomes one: the first one's time, the last one's place and weight.
  void merge_focus_points() {
    std::vector<CursorFocusPoint> merged;
    merged.reserve(a_.focus_points_.size());
    for (const CursorFocusPoint& p : a_.focus_points_) {
      if (!merged.empty() && near(p.x, merged.back().x) && near(p.y, merged.back().y)) {
        merged.back().x = p.x;
        merged.back().y = p.y;
        merged.back().weight = p.weight;
      } else {
        merged.push_back(p);
      }
    }
    a_.focus_points_ = std::move(merged);
  }

  // A shape shown for less than 0.3 s between two of the same shape never happened: a
  // cursor that flickers over a border. The neighbours are those of the list as it was.
  void drop_shape_flicker() {
    const auto& all = a_.cursors_;
    if (all.size() <= 2) return;
    std::vector<CursorShapeChange> kept;
    kept.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      const bool inner = i > 0 && i + 1 < all.size();
      if (inner && all[i + 1].time - all[i].time < kFlickerSeconds && all[i - 1].cursor == all[i + 1].cursor) continue;
      kept.push_back(all[i]);
    }
    a_.cursors_ = std::move(kept);
  }

  CursorAnalysis a_;
  std::deque<RestEntry> window_;
  std::optional<CursorShape> previous_shape_;
  std::optional<bool> previous_pressed_;
  std::optional<double> pending_press_;
  std::optional<double> last_time_;
  std::size_t bytes_ = 0;
};

std::optional<CursorPoint> CursorAnalysis::focus_at(double t) const noexcept {
  const std::size_t n = count_at_or_before(focus_points_, t);
  if (n == 0) return std::nullopt;
  return CursorPoint{focus_points_[n - 1].x, focus_points_[n - 1].y};
}

std::optional<CursorPoint> CursorAnalysis::position_at(double t) const noexcept {
  const std::size_t n = count_at_or_before(positions_, t);
  if (n == 0) return std::nullopt;
  return CursorPoint{positions_[n - 1].x, positions_[n - 1].y};
}

std::uint8_t CursorAnalysis::cursor_at(double t) const noexcept {
  const std::size_t n = count_at_or_before(cursors_, t);
  return n == 0 ? kNoCursorShape : static_cast<std::uint8_t>(cursors_[n - 1].cursor);
}

bool CursorAnalysis::is_pressed_at(double t) const noexcept {
  const std::size_t n = count_at_or_before(pressed_states_, t);
  if (n == 0) return false;
  const CursorPressedChange& change = pressed_states_[n - 1];
  return change.pressed || t - change.time < kReleaseTail;
}

CursorAnalysis analyze(const std::filesystem::path& path, std::size_t max_bytes) {
  auto reader = tavmir_cursor_serde::read_header(tavmir_cursor_serde::open_cursor_file(path));
  AnalysisBuilder builder;
  while (auto event = tavmir_cursor_serde::read_event(reader)) {
    builder.add(*event);
    if (builder.bytes() > max_bytes) {
      throw tavmir::Error("Cursor tracking file is too large: " + tavmir::utf8::debug_quoted(path.native()));
    }
  }
  return std::move(builder).finish();
}

}  // namespace tavmir_cursor_analyzer
