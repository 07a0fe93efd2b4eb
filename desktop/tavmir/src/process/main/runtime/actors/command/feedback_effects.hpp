#pragma once

// The feedback report: its attachments picked by the user and its hand-over to the
// account actor, which builds and uploads it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// A picked file larger than this is not attached.
inline constexpr std::uintmax_t kMaxAttachmentBytes = 200ull * 1024 * 1024;

// The account actor's request: the draft as it was when the user pressed send.
using SendFeedback = account::SendFeedback;

// Builds the request from the store's status and draft, or nothing while a sending is in
// progress. Only paths that the user picked in this run are attached: any page can put
// paths into the draft, and the report uploads what it names. Paths gone from the file
// system are left out too. Each path left out is logged.
std::optional<SendFeedback> feedback_request(const std::optional<tavmir_store::FeedbackReportingStatus>& status,
                                             const tavmir_store::FeedbackReportDraft& draft,
                                             const PickedAttachments& picked);

// "request.feedback_reporting.send": queues the report on the account actor and ends
// without waiting for its outcome.
tavmir_async::Task<void> request_feedback_reporting_send(tavmir_store::manager::StoreManager store,
                                                         std::optional<account::AccountActorHandle> account,
                                                         std::shared_ptr<const PickedAttachments> picked);

// "request.feedback_reporting.attachment.add": the user picks files; those up to the size
// limit go to the draft, and a box says when some were too large.
tavmir_async::Task<void> request_feedback_reporting_attachment_add(
    std::shared_ptr<const dialog::FileDialogs> pickers, std::shared_ptr<const dialog::Dialogs> dialogs,
    CommandActorHandle commands, std::shared_ptr<PickedAttachments> picked);

// Starts the effect of either request.
void start_feedback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestFeedbackReportingSend&);
void start_feedback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestFeedbackReportingAttachmentAdd&);

}  // namespace tavmir::process::main::runtime::actors::command::effects
