// The picker's records on their way to and from the pages, and the selection rule.

#include <glib.h>

#include <cmath>
#include <limits>

#include "tavmir_screen_picker/picker.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir_screen_picker::picker {

namespace detail {
extern const std::string_view kPage;
extern const std::string_view kBootstrapTemplate;
}  // namespace detail

namespace {

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);  // toward zero
}

std::uint32_t to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Wraps as 32-bit arithmetic does.
std::int32_t minus(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string state_text(const ScreenPickerState& state) { return tavmir_serde::to_text(state); }

std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* next = g_utf8_find_next_char(p, end);
    if (next == nullptr) next = end;
    const gunichar c = g_utf8_get_char_validated(p, next - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out += "\\ufffd";  // never in a state text, which is UTF-8
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (!g_unichar_isprint(c) || g_unichar_ismark(c) || c == 0x2028 || c == 0x2029) {
      char buffer[16];
      g_snprintf(buffer, sizeof buffer, "\\u{%x}", c);
      out += buffer;
    } else {
      out.append(p, next);
    }
    p = next;
  }
  out += '"';
  return out;
}

std::string state_script(const ScreenPickerState& state) {
  return "window.stateManager.updateState(" + js_string_literal(state_text(state)) + ")";
}

ScreenPickerUIEvent read_ui_event(std::string_view text) {
  return tavmir_serde::json_reader::from_str<ScreenPickerUIEvent>(text);
}

ScreenPickerSelection select_region(const ScreenPickerStateRegion& region, const ScreenPickerStateWindow& window,
                                    double scale) {
  ScreenPickerSelection::Region r;
  r.display_id = window.display_id;
  r.logical_x = minus(region.x, window.x);
  r.logical_y = minus(region.y, window.y);
  r.logical_width = region.width;
  r.logical_height = region.height;
  r.logical_absolute_x = region.x;
  r.logical_absolute_y = region.y;
  r.physical_x = to_i32(static_cast<double>(r.logical_x) * scale);
  r.physical_y = to_i32(static_cast<double>(r.logical_y) * scale);
  r.physical_width = to_u32(static_cast<double>(region.width) * scale);
  r.physical_height = to_u32(static_cast<double>(region.height) * scale);
  r.physical_absolute_x = to_i32(static_cast<double>(region.x) * scale);
  r.physical_absolute_y = to_i32(static_cast<double>(region.y) * scale);
  return ScreenPickerSelection{std::move(r)};
}

std::string_view page_html() { return detail::kPage; }

std::string bootstrap_script(std::int32_t window_id) {
  std::string script(detail::kBootstrapTemplate);
  replace_all(script, "###WINDOW_ID###", std::to_string(window_id));
  replace_all(script, "###UNIT_MODE###", "physical");
  return script;
}

}  // namespace tavmir_screen_picker::picker
