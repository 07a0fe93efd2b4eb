#pragma once

// Feedback reports: the report goes to the web service, then one zip archive with every
// log file and the attachments goes to the upload address of the service's answer. Two
// tasks of the account actor do it: `send_feedback` reports its progress, creates the
// report, builds and uploads the archive; `finish_feedback` waits for it and sets the
// final status. The status lives in the store's feedback record, set through commands.

#include <string>
#include <string_view>

#include "api/client.hpp"
#include "process/main/runtime/actors/account/handle.hpp"
#include "process/main/runtime/actors/command_handle.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_os_info/os_info.hpp"

namespace tavmir::process::main::runtime::actors::account {

// An attachment larger than this is left out (200 MiB).
inline constexpr std::uint64_t kMaxAttachmentBytes = 200ull * 1024 * 1024;
// The archive's name in the application's temp folder.
inline constexpr std::string_view kArchiveName = "feedback.zip";

// "Tavmir: <version>, OS: <name> (<version> - <edition>)".
std::string report_header(std::string_view app_version, const tavmir_os_info::OsInfo& os);

// The report's body: "type" and "severity" from the kind, "context" "app", the header,
// two line feeds and the description, always with an attachment.
tavmir::api::FeedbackReportRequest report_request(const SendFeedback& payload, std::string_view header);

// Queues "feedback_reporting.status.update" with Pending at `progress`, waiting for room.
tavmir_async::Task<void> report_feedback_progress(command::CommandActorHandle commands, double progress);

// The send task. Throws what ended it; the archive is gone afterwards however it ends.
tavmir_async::Task<void> send_feedback(SendFeedback payload, tavmir::api::ApiClient client,
                                       command::CommandActorHandle commands);

// Waits for the send task and queues the final status: Success, or Failure with the
// error's text. A send task that was cancelled or stopped by a fault leaves the last
// Pending status.
tavmir_async::Task<void> finish_feedback(tavmir_async::JoinHandle<void> send, command::CommandActorHandle commands);

}  // namespace tavmir::process::main::runtime::actors::account
