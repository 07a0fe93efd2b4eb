#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "process/main/runtime/actors/jobs/jobs.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/project.hpp"

namespace tavmir::process::main::runtime::actors::media {

namespace fs = std::filesystem;

namespace {

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows links; unreadable metadata counts as none
}

// Only looked at once it is known to be a regular file: opening it then waits for nothing.
bool opens_for_reading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string missing_file_text(const std::string& media_id) { return "No media file found for media: " + media_id; }

// An error that says only that the file was not there: a later look that finds it, whole
// and readable, repairs it (its folder was elsewhere for a while, or its drive unmounted).
bool is_missing_file_error(const tavmir_store::Media& media) {
  const auto* error = std::get_if<tavmir_store::MediaStatus::Error>(&media.status.value);
  return error != nullptr && error->error == missing_file_text(media.id);
}

// An error that says the medium never had a file (a start that did not begin, a recording
// that nothing reached): a missing file is what it says already, in its own words, which
// every open keeps.
bool never_had_a_file(const tavmir_store::Media& media) {
  const auto* error = std::get_if<tavmir_store::MediaStatus::Error>(&media.status.value);
  return error != nullptr && (error->error.starts_with("Recording did not start: ") ||
                              error->error.starts_with("Nothing of media " + media.id + " was recorded: "));
}

tavmir_store::Scope media_scope(const std::string& project_id, const std::string& media_id) {
  tavmir_store::MediaScope scope;
  scope.project_id = project_id;
  scope.media_id = media_id;
  return tavmir_store::Scope::Media{std::move(scope)};
}

}  // namespace

bool is_plain_media_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<double> last_written(const fs::path& media_folder, const std::vector<std::string>& media_ids) {
  std::optional<double> last;
  for (const auto& id : media_ids) {
    if (!is_plain_media_id(id)) continue;
    for (const char* extension : {".mp4", ".mov", ".wav", ".m4a", ".cursor"}) {
      struct stat st {};
      if (::stat((media_folder / (id + extension)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const double written = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
      last = std::max(last.value_or(written), written);
    }
  }
  return last;
}

FoundMediaFiles find_media_files(std::string project_id, fs::path media_folder,
                                 std::vector<tavmir_store::Media> medias) {
  FoundMediaFiles found;
  for (const auto& media : medias) {
    std::optional<fs::path> file;
    if (is_plain_media_id(media.id)) {
      for (const char* extension : {".mp4", ".mov", ".wav", ".m4a"}) {
        fs::path candidate = media_folder / (media.id + extension);
        if (names_regular_file(candidate)) {
          file = std::move(candidate);
          break;
        }
      }
    }
    tavmir_store::GenericCommand command;
    command.scope = media_scope(project_id, media.id);
    if (file) {
      const std::string location = tavmir::utf8::to_lossy(file->native());
      tavmir_log::info(kLogTarget, "Found media file for media: {}, path: {}", media.id, location);
      std::optional<std::string> cursor;
      const fs::path cursor_path = media_folder / (media.id + ".cursor");
      if (names_regular_file(cursor_path)) cursor = tavmir::utf8::to_lossy(cursor_path.native());
      command.kind = tavmir_store::CommandKind::MediaLocationUpdate{location, std::move(cursor)};
      const auto& status = media.status.value;
      if (std::holds_alternative<tavmir_store::MediaStatus::Recording>(status) ||
          std::holds_alternative<tavmir_store::MediaStatus::Recovering>(status) ||
          (is_missing_file_error(media) && opens_for_reading(*file))) {
        found.to_recover.push_back(media.id);
      }
    } else if (never_had_a_file(media)) {
      tavmir_log::info(kLogTarget, "Media {} was never recorded, it keeps its error", media.id);
      continue;
    } else {
      std::string failure = missing_file_text(media.id);
      tavmir_log::error(kLogTarget, "Error finding media file for media: {}, error: {}", media.id, failure);
      command.kind = tavmir_store::CommandKind::MediaStatusUpdate{tavmir_store::MediaStatus::Error{std::move(failure)}};
    }
    found.commands.push_back(std::move(command));
  }
  return found;
}

}  // namespace tavmir::process::main::runtime::actors::media
