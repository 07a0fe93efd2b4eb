/*
 * Discards a report just before it is queued if one of its exception values contains "channel
 * disconnected" and its service tag is "playback"; other reports pass through unchanged.
 */
#include "tavmir_error_reporting/filters.hpp"

#include "tavmir_log/log.hpp"

namespace tavmir_error_reporting::filters {

std::optional<Report> before_send(Report report) {
  bool disconnected = false;
  for (const ExceptionEntry& entry : report.exceptions) {
    if (entry.value && entry.value->find("channel disconnected") != std::string::npos) {
      disconnected = true;
      break;
    }
  }
  if (!disconnected) return report;
  const auto service = report.tags.find("service");
  // A report without a service tag is kept, as is one whose tag differs only in case.
  if (service == report.tags.end() || service->second != "playback") return report;
  tavmir_log::warn("tavmir_error_reporting::filters", "Discarding error: playback channel disconnected");
  return std::nullopt;
}

}  // namespace tavmir_error_reporting::filters
