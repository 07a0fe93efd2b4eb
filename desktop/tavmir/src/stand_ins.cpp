/*
 * Answers start-up calls without starting anything: crash reporting ignores its arguments,
 * analytics initialisation throws, and a captured event is written to the error log with its name
 * and properties.
 */
#include "stand_ins.hpp"

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::stand_in {

void init_error_reporting(std::string_view, std::string_view, bool, bool) {}

void init_analytics(int, std::string_view, bool) {
  throw Error("usage analytics is not part of this build yet");
}

void capture_usage_event(std::string_view name, const std::vector<std::pair<std::string, std::string>>& properties) {
  // Built by hand as one line; an event without properties ends in "properties: {} }".
  std::string text = "Event { name: " + tavmir::utf8::debug_quoted(name) + ", properties: {";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) text += ", ";
    text += tavmir::utf8::debug_quoted(properties[i].first) + ": " + tavmir::utf8::debug_quoted(properties[i].second);
  }
  text += "} }";
  tavmir_log::error("tavmir_analytics", "Trying to send event before analytics was initialized: {}", text);
}

}  // namespace tavmir::stand_in
