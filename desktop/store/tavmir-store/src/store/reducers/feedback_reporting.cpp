// The feedback report dialog, its draft and the status of the report being sent.

#include <algorithm>
#include <string>
#include <vector>

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::feedback_reporting {

// A report carries at most this many attachments.
constexpr std::size_t kMaxAttachments = 10;

// The draft a draft command changes: the current one, or an empty one.
FeedbackReportDraft working_draft(const FeedbackReporting& state) { return state.draft.value_or(FeedbackReportDraft{}); }

void push_draft(ReduceContext<FeedbackReporting>& ctx, FeedbackReportDraft draft) {
  auto patch = ctx.builder();
  patch.set_draft(std::move(draft));
  ctx.push(patch);
}

void add_attachments(std::vector<std::string>& attached, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (std::find(attached.begin(), attached.end(), path) == attached.end()) attached.push_back(path);
  }
  // The paths held before come first, so the newest ones are those cut off.
  if (attached.size() > kMaxAttachments) attached.resize(kMaxAttachments);
}

void reduce(ReduceContext<FeedbackReporting>& ctx) {
  const FeedbackReporting& state = ctx.state();
  if (const auto* open = ctx.command_as<CommandKind::FeedbackReportingDialogOpen>()) {
    FeedbackReportDraft draft = working_draft(state);
    draft.kind = open->initial_kind;
    auto patch = ctx.builder();
    patch.set_is_dialog_open(true);
    patch.set_draft(std::move(draft));
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::FeedbackReportingDialogClose>() != nullptr) {
    auto patch = ctx.builder();
    patch.set_is_dialog_open(false);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<CommandKind::FeedbackReportingDraftUpdate>()) {
    auto patch = ctx.builder();
    patch.set_draft(update->draft);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<CommandKind::FeedbackReportingDraftKindUpdate>()) {
    FeedbackReportDraft draft = working_draft(state);
    draft.kind = update->report_kind;
    push_draft(ctx, std::move(draft));
  } else if (const auto* update = ctx.command_as<CommandKind::FeedbackReportingDraftDescriptionUpdate>()) {
    FeedbackReportDraft draft = working_draft(state);
    draft.description = update->description;
    push_draft(ctx, std::move(draft));
  } else if (const auto* update = ctx.command_as<CommandKind::FeedbackReportingDraftEmailUpdate>()) {
    FeedbackReportDraft draft = working_draft(state);
    draft.email = update->email;
    push_draft(ctx, std::move(draft));
  } else if (const auto* update = ctx.command_as<CommandKind::FeedbackReportingStatusUpdate>()) {
    // A report sent successfully leaves no draft behind.
    const bool sent = update->status && std::holds_alternative<FeedbackReportingStatus::Success>(update->status->value);
    auto patch = ctx.builder();
    patch.set_status(update->status);
    patch.set_draft(sent ? std::nullopt : state.draft);
    ctx.push(patch);
  } else if (const auto* add = ctx.command_as<CommandKind::FeedbackReportingAttachmentAdd>()) {
    FeedbackReportDraft draft = working_draft(state);
    add_attachments(draft.attachment_paths, add->paths);
    push_draft(ctx, std::move(draft));
  } else if (const auto* remove = ctx.command_as<CommandKind::FeedbackReportingAttachmentRemove>()) {
    FeedbackReportDraft draft = working_draft(state);
    auto& attached = draft.attachment_paths;
    for (const std::string& path : remove->paths) std::erase(attached, path);
    push_draft(ctx, std::move(draft));
  }
}

}  // namespace tavmir_store::store::feedback_reporting
