#pragma once

// The hook that every report passes before it is queued (after the process tags were
// applied to it).

#include <optional>

#include "tavmir_error_reporting/report.hpp"

namespace tavmir_error_reporting::filters {

// Nothing (the report is discarded, with the warning "Discarding error: playback channel
// disconnected") when a link's text contains "channel disconnected" and the tag "service"
// is exactly "playback": the playback channel's other end went away, which the playback
// service reports as it ends. Any other report comes back unchanged.
std::optional<Report> before_send(Report report);

}  // namespace tavmir_error_reporting::filters
