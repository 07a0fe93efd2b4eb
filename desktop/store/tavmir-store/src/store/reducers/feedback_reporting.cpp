// The feedback report dialog, its draft and the status of the report being sent.

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/reducers/reducers.hpp"

namespace tavmir_store::store::feedback_reporting {

// A report carries at most this many attachments.
constexpr std::size_t kMaxAttachments = 10;

// The draft a draft command changes: the current one, or an empty one.
FeedbackReportDraft working_draft(const FeedbackReporting& state) {
  return state.draft.value_or(FeedbackReportDraft{});
}

void push_draft(ReduceContext<FeedbackReporting>& ctx, FeedbackReportDraft draft) {
  auto patch = ctx.builder();
  patch.set_draft(std::move(draft));
  ctx.push(patch);
}

// The paths held before come first, so the newest ones are those cut off. Paths that would
// be cut anyway are not looked at, which bounds the work whatever a page sends.
void add_attachments(std::vector<std::string>& attached, const std::vector<std::string>& paths) {
  if (attached.size() > kMaxAttachments) attached.resize(kMaxAttachments);
  for (const std::string& path : paths) {
    if (attached.size() == kMaxAttachments) break;
    if (std::find(attached.begin(), attached.end(), path) == attached.end()) attached.push_back(path);
  }
}

void remove_attachments(std::vector<std::string>& attached, const std::vector<std::string>& paths) {
  const std::set<std::string_view> removed(paths.begin(), paths.end());
  std::erase_if(attached, [&](const std::string& path) { return removed.contains(path); });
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
    remove_attachments(draft.attachment_paths, remove->paths);
    push_draft(ctx, std::move(draft));
  }
}

}  // namespace tavmir_store::store::feedback_reporting
