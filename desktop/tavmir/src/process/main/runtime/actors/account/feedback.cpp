/*
 * Sends a feedback report in two stages: the report itself goes to the service, then a zip of the
 * logs and attachments goes to the address it answers with. send_feedback() runs the stages in
 * order and throws at the first failure, with progress going from 0.1 to 0.3 to 0.6. File work
 * that may block runs on the blocking pool, and a guard deletes the archive on the way out.
 * finish_feedback() joins that task and turns its end into the final status, so the thrown text is
 * what the store receives.
 */
#include "process/main/runtime/actors/account/feedback.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tavmir_async_archive/zip.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_http/client.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main::runtime::actors::account {

namespace fs = std::filesystem;

namespace {

using tavmir_store::FeedbackReportingStatus;

// Only builds the command. Sending is left to the callers, which treat a closed channel
// differently.
tavmir_store::GenericCommand status_command(FeedbackReportingStatus status) {
  return tavmir_store::GenericCommandBuilder()
      .kind(tavmir_store::CommandKind::FeedbackReportingStatusUpdate{std::move(status)})
      .build();
}

// Runs `job` on the blocking pool; a job that ends abnormally is an input/output error.
template <typename F>
tavmir_async::Task<std::invoke_result_t<F>> blocking(F job) {
  // Exceptions of another type than JoinError pass through join() unchanged to the caller.
  auto handle = tavmir_async::spawn_blocking(std::move(job));
  try {
    co_return co_await handle.join();
  } catch (const tavmir_async::JoinError&) {
  }
  throw tavmir::Error::from(std::system_error(EIO, std::generic_category(), "background task failed"));
}

// Removes the archive however the send task ends once it has cleared the old one.
struct ArchiveGuard {
  // Must not be copied: the destructor of a copy would delete the file while the original still
  // needs it.
  fs::path path;
  ~ArchiveGuard() {
    // A destructor must not let an exception out, so a failure is only logged. That includes the
    // case where the archive was never created.
    if (::unlink(path.c_str()) != 0) {
      tavmir_log::error(kLogTarget, "Failed to remove feedback report archive: {}", std::strerror(errno));
    }
  }
};

// The answer as the upload's failure shows it: its address without the query (a signed
// address carries its signature there), its status and its headers.
std::string describe_answer(const tavmir_http::Response& answer) {
  std::string headers = "{";
  // The separator goes before each header but the first, so an answer without headers gives "{}".
  for (std::size_t i = 0; i < answer.headers.size(); ++i) {
    if (i > 0) headers += ", ";
    tavmir_serde::debug_append(headers, answer.headers[i].name);
    headers += ": ";
    tavmir_serde::debug_append(headers, answer.headers[i].value);
  }
  headers += "}";
  std::string url;
  tavmir_serde::debug_append(url, tavmir_http::without_query(answer.url));
  return fmt::format("Response {{ url: {}, status: {}, headers: {} }}", url, answer.status, headers);
}

tavmir_async::Task<void> add_attachments(tavmir_async_archive::ZipWriter& writer,
                                         const std::vector<fs::path>& attachments) {
  for (const fs::path& path : attachments) {
    // Captures a copy of the path, so the job on the other thread does not depend on this
    // coroutine's frame.
    auto open = [path] { return tavmir_async_archive::EntryFile::open(path); };
    std::optional<tavmir_async_archive::EntryFile> file = co_await blocking(std::move(open));
    if (!file) {
      tavmir_log::error(kLogTarget, "Failed to add attachment: {} is not a file", path.string());
      continue;
    }
    // The limit is inclusive: 209715200 bytes still go in and 209715201 are skipped. A skipped
    // attachment does not stop the report.
    if (file->size() > kMaxAttachmentBytes) {
      tavmir_log::error(kLogTarget, "Failed to add attachment: {} is larger than 200MB", path.string());
      continue;
    }
    // Only the last part of the path is used, so "/home/u/shot.png" becomes "attachments/shot.png"
    // and the user's folders stay out of the archive. A path ending in a slash gives an empty
    // name. Unlike the two skips above, a name refused here ends the whole report.
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") throw tavmir::Error("Path has no file name");
    // Only what was checked goes in: a file that grows meanwhile is cut at that length.
    const std::uint64_t checked = file->size();
    co_await tavmir_async_archive::write_entry(writer, std::move(*file),
                                               "attachments/" + tavmir::utf8::to_lossy(name.native()), checked);
  }
}

}  // namespace

std::string report_header(std::string_view app_version, const tavmir_os_info::OsInfo& os) {
  return fmt::format("Tavmir: {}, OS: {} ({} - {})", app_version, os.name, os.version, os.edition);
}

// The service's type has no urgent kind, so severity carries the difference: Idea gives 0, Bug
// gives Bug with 1, and UrgentBug gives Bug with 2.
tavmir::api::FeedbackReportRequest report_request(const SendFeedback& payload, std::string_view header) {
  tavmir::api::FeedbackReportRequest report;
  report.email = payload.email;
  switch (payload.kind) {
    case tavmir_store::FeedbackReportKind::Idea:
      report.type = tavmir::api::FeedbackReportType::Idea;
      report.severity = 0;
      break;
    case tavmir_store::FeedbackReportKind::Bug:
      report.type = tavmir::api::FeedbackReportType::Bug;
      report.severity = 1;
      break;
    case tavmir_store::FeedbackReportKind::UrgentBug:
      report.type = tavmir::api::FeedbackReportType::Bug;
      report.severity = 2;
      break;
  }
  report.context = "app";
  report.description = std::string(header) + "\n\n" + payload.description;
  // True even when the user attached nothing, because the archive holds the log folder in any case
  // and send_feedback() needs an upload address for it.
  report.has_attachment = true;
  return report;
}

// An exception from the queue is not caught here, so it ends the send task that was reporting its
// progress.
tavmir_async::Task<void> report_feedback_progress(command::CommandActorHandle commands, double progress) {
  auto command = status_command(FeedbackReportingStatus{FeedbackReportingStatus::Pending{progress}});
  co_await commands.send(std::move(command));
}

// The parameters are taken by value because this runs as a task of its own and outlives the call
// that started it.
tavmir_async::Task<void> send_feedback(SendFeedback payload, tavmir::api::ApiClient client,
                                       command::CommandActorHandle commands) {
  tavmir_log::info(kLogTarget, "Sending feedback...");
  co_await report_feedback_progress(commands, 0.1);

  auto read_os = [] { return tavmir_os_info::current(); };
  const tavmir_os_info::OsInfo os = co_await blocking(std::move(read_os));
  const std::string header = report_header(TAVMIR_APP_VERSION, os);
  tavmir::api::FeedbackReportRequest report = report_request(payload, header);
  auto answer = co_await client.send_feedback_report(std::move(report));
  using Answer = decltype(answer);
  if (std::holds_alternative<Answer::Unauthorized>(answer.value)) {
    tavmir_log::error(kLogTarget, "Failed to send feedback: unauthorized");
    // The full reason goes to the log; this short text becomes the Failure status that
    // finish_feedback() queues.
    throw tavmir::Error("Unauthorized");
  }
  if (const auto* failed = std::get_if<Answer::Failed>(&answer.value)) {
    tavmir_log::error(kLogTarget, "Failed to send feedback: {} (status_code={})", failed->message, failed->status_code);
    throw tavmir::Error("Failed to send feedback");
  }
  const auto& created = std::get<Answer::Ok>(answer.value).value;
  tavmir_log::info(kLogTarget, "Received feedback report ID: {}", created.report_id);
  co_await report_feedback_progress(commands, 0.3);
  // The service has already accepted the report at this point. A failure from here on ends in
  // Failure although the report exists there.
  if (!created.attachment_upload_url) {
    tavmir_log::error(kLogTarget, "No attachment upload URL received");
    throw tavmir::Error("No attachment upload URL received");
  }
  const std::string upload_url = *created.attachment_upload_url;

  tavmir_log::info(kLogTarget, "Preparing feedback attachments...");
  const fs::path log_dir = tavmir::util::directory::log_dir();
  const fs::path archive = tavmir::util::directory::temp_dir() / kArchiveName;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link left under this name is found too,
  // and remove() deletes the link and not its target. If the check itself fails, the type is not
  // not_found either, and remove() then reports the error.
  if (fs::symlink_status(archive, ec).type() != fs::file_type::not_found) {
    fs::remove(archive, ec);
    if (ec) throw tavmir::Error::from(std::system_error(ec, "Failed to remove " + archive.string()));
  }
  // Set up after the old file is gone and before the new one is created, so a half-written archive
  // is deleted when zipping throws.
  ArchiveGuard guard{archive};
  {
    auto create = [archive] { return tavmir_async_archive::ZipWriter::create_new(archive); };
    tavmir_async_archive::ZipWriter writer = co_await blocking(std::move(create));
    co_await tavmir_async_archive::zip_directory(writer, log_dir, "logs");
    co_await add_attachments(writer, payload.attachments);
    // A zip ends with its central directory, so the file is complete only once the writer is
    // closed. The block also ends the writer's life before the upload reads the file.
    writer.close();
  }
  co_await report_feedback_progress(commands, 0.6);

  tavmir_log::info(kLogTarget, "Uploading feedback report attachment...");
  // Not the API client: no base URL and no session cookie, only the same time bounds.
  tavmir_http::Client http(client.http().options());
  tavmir_http::Request upload;
  upload.method = tavmir_http::Method::Put;
  upload.url = upload_url;
  upload.headers.push_back({"Content-Type", "application/zip"});
  // The body is read from the file by path, so the archive must exist until the send returns. The
  // guard is a local of this function and deletes it later than that.
  upload.body_file = archive;
  const auto unread = tavmir_http::BodyLimits::none();
  tavmir_http::Response uploaded = co_await http.send(std::move(upload), unread);
  tavmir_log::info(kLogTarget, "Feedback report archive uploaded: {}", uploaded.status);
  // 200 to 299 count as success: 204 passes, while 304 and 403 throw.
  if (uploaded.status < 200 || uploaded.status > 299) {
    throw tavmir::Error("Failed to upload feedback report archive: " + describe_answer(uploaded));
  }
}

tavmir_async::Task<void> finish_feedback(tavmir_async::JoinHandle<void> send, command::CommandActorHandle commands) {
  // The error is kept here and handled after the try block, because C++ does not allow co_await
  // inside a catch handler and the final status has to be sent with one.
  std::optional<tavmir::Error> failure;
  try {
    co_await send.join();
  } catch (const tavmir_async::JoinError&) {
    co_return;
  } catch (const std::exception& e) {
    // This task's own end (the runtime stopping) is no outcome of the send.
    if (tavmir_async::is_abort(e)) throw;
    failure = tavmir::Error::from_current();
  }
  FeedbackReportingStatus status;
  if (failure) {
    tavmir_log::error(kLogTarget, "Failed to send feedback: {}", failure->alternate_form());
    // The store gets the error's own text, while the log line above has the longer form.
    status = FeedbackReportingStatus{FeedbackReportingStatus::Failure{std::string(failure->text())}};
  } else {
    tavmir_log::info(kLogTarget, "Feedback sent successfully");
    status = FeedbackReportingStatus{FeedbackReportingStatus::Success{}};
  }
  tavmir_store::GenericCommand command;
  try {
    command = status_command(std::move(status));
  } catch (const std::exception&) {
    co_return;
  }
  try {
    // With the channel closed there is nobody left to take the status, so the task ends quietly.
    // Its end is what lets the actor accept the next report.
    co_await commands.send(std::move(command));
  } catch (const tavmir_async::ChannelClosed&) {
  }
}

}  // namespace tavmir::process::main::runtime::actors::account
