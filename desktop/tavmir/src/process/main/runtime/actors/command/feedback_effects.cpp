#include "process/main/runtime/actors/command/feedback_effects.hpp"

#include <sys/stat.h>

#include <utility>

#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/follow_up.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/store.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

namespace {

using tavmir_store::FeedbackReportingStatus;

// Follows links; nothing is opened, so a FIFO or device costs nothing here.
std::optional<std::uintmax_t> size_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

struct Snapshot {
  std::optional<FeedbackReportingStatus> status;
  tavmir_store::FeedbackReportDraft draft;
};

}  // namespace

std::optional<SendFeedback> feedback_request(const std::optional<FeedbackReportingStatus>& status,
                                             const tavmir_store::FeedbackReportDraft& draft,
                                             const PickedAttachments& picked) {
  if (status && std::holds_alternative<FeedbackReportingStatus::Pending>(status->value)) {
    tavmir_log::warn(kLogTarget, "Feedback reporting is already in progress, skipping");
    return std::nullopt;
  }
  SendFeedback request;
  request.kind = draft.kind.value_or(tavmir_store::FeedbackReportKind::Bug);
  request.description = draft.description.value_or("");
  request.email = draft.email;
  for (const std::string& path : draft.attachment_paths) {
    if (!picked.contains(path)) {
      tavmir_log::warn(kLogTarget,
                       "Attachment path was not picked in the file dialog, skipping it for feedback reporting: {}",
                       tavmir::utf8::to_lossy(path));
    } else if (!size_of(path)) {
      tavmir_log::warn(kLogTarget, "Attachment path does not exist, skipping it for feedback reporting: {}",
                       tavmir::utf8::to_lossy(path));
    } else {
      request.attachments.emplace_back(path);
    }
  }
  return request;
}

tavmir_async::Task<void> request_feedback_reporting_send(tavmir_store::manager::StoreManager store,
                                                         std::optional<account::AccountActorHandle> account,
                                                         std::shared_ptr<const PickedAttachments> picked) {
  auto copy = [](const tavmir_store::store::Store& s) {
    const auto& reporting = s.root.feedback_reporting;
    return Snapshot{reporting.status, reporting.draft.value_or(tavmir_store::FeedbackReportDraft{})};
  };
  const auto view = store.view();
  Snapshot snapshot = co_await view.read_with(copy);
  std::optional<SendFeedback> request = feedback_request(snapshot.status, snapshot.draft, *picked);
  if (!request) co_return;
  if (!account) throw tavmir::Error(not_available_text("account"));
  account::AccountRequest send{std::move(*request)};
  co_await account->send(std::move(send));
}

tavmir_async::Task<void> request_feedback_reporting_attachment_add(
    std::shared_ptr<const dialog::FileDialogs> pickers, std::shared_ptr<const dialog::Dialogs> dialogs,
    CommandActorHandle commands, std::shared_ptr<PickedAttachments> picked) {
  if (!pickers) pickers = dialog::unavailable_file_dialogs();
  dialog::OpenFilesRequest question{"Select attachments", {}, std::nullopt};
  std::optional<std::vector<std::filesystem::path>> chosen = co_await pickers->pick_files(std::move(question));
  if (!chosen) co_return;

  std::vector<std::string> paths;
  bool too_large = false;
  for (const std::filesystem::path& path : *chosen) {
    const std::optional<std::uintmax_t> size = size_of(path);
    if (!size) continue;
    std::string text = tavmir::utf8::to_lossy(path.native());
    if (*size > kMaxAttachmentBytes) {
      tavmir_log::warn(kLogTarget, "File {} is larger than 200MB, skipping attachment in feedback reporting", text);
      too_large = true;
      continue;
    }
    paths.push_back(std::move(text));
  }
  picked->add(paths);

  tavmir_store::GenericCommand add =
      follow_up(tavmir_store::CommandKind::FeedbackReportingAttachmentAdd{std::move(paths)});
  co_await commands.send(std::move(add));
  if (!too_large) co_return;

  if (!dialogs) dialogs = dialog::unavailable_dialogs();
  dialog::MessageDialog box{"File too large",
                            "Some of the files you selected are too large to be attached to the feedback report "
                            "(maximum size is 200MB). These files will not be attached.",
                            false, dialog::MessageDialogLevel::Warning, dialog::DialogButtons::Ok};
  co_await dialogs->show_message_dialog(std::move(box));
}

void start_feedback_effect(const CommandActorContext& context, const GenericCommand&,
                           const CommandKind::RequestFeedbackReportingSend&) {
  spawn_effect(request_feedback_reporting_send(context.store, context.account, context.picked_attachments));
}

void start_feedback_effect(const CommandActorContext& context, const GenericCommand&,
                           const CommandKind::RequestFeedbackReportingAttachmentAdd&) {
  spawn_effect(request_feedback_reporting_attachment_add(context.file_dialogs, context.dialogs, context.self,
                                                         context.picked_attachments));
}

}  // namespace tavmir::process::main::runtime::actors::command::effects
