#pragma once

// What the start-up calls of subsystems that are not part of this build yet: usage
// analytics and crash reporting. Each says plainly that it is missing; none pretends to
// work. Replace each with the real call as its subsystem lands.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.hpp"

namespace tavmir::stand_in {

// tavmir_error_reporting::init: no crash-report client starts.
void init_error_reporting(std::string_view release, std::string_view process_name, bool enabled, bool debug);

// tavmir_analytics::init: throws, so the main role logs "Failed to initialize analytics".
void init_analytics(int send_interval_seconds, std::string_view version, bool debug);

// tavmir_analytics::capture: analytics is never initialised, so the event is logged as sent
// too early ("Trying to send event before analytics was initialized: ...") and dropped.
void capture_usage_event(std::string_view name,
                         const std::vector<std::pair<std::string, std::string>>& properties);

}  // namespace tavmir::stand_in
