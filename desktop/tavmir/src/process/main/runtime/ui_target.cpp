/*
 * Picks where the front end is loaded from and renders that outcome as text. The text form runs
 * the same resolution and puts a failure into the string, so a log line can show an unresolvable
 * target.
 */
#include "process/main/runtime/ui_target.hpp"

#include <exception>

#include "tavmir_base/error.hpp"
#include "tavmir_paths/paths.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main {

namespace ui_target {

UiSource resolve(UiTarget target) {
  if (target == UiTarget::Dev) return UiSource{UiSource::Dev{kDevServerUrl}};
  std::filesystem::path exe = tavmir_paths::current_exe();
  // A root path is its own parent, so has_parent_path() alone would accept "/". An executable at
  // "/opt/app/bin" passes both checks and gives "/opt/app/resources/ui".
  if (!exe.has_parent_path() || exe.parent_path() == exe) throw tavmir::Error("Failed to get parent directory");
  return UiSource{UiSource::Bundled{exe.parent_path() / "resources" / "ui"}};
}

}  // namespace ui_target

namespace {

std::string debug_text(const UiSource& source) {
  if (const auto* dev = std::get_if<UiSource::Dev>(&source.value)) return "Dev(" + dev->url + ")";
  // The folder quoted, as a path's debug text is.
  return "Bundled(" + util::directory::quoted(std::get<UiSource::Bundled>(source.value).folder) + ")";
}

}  // namespace

std::string to_string(UiTarget target) {
  std::string result;
  try {
    result = "Ok(" + debug_text(ui_target::resolve(target)) + ")";
  } catch (const std::exception&) {
    result = "Err(" + tavmir::Error::from_current().alternate_form() + ")";
  }
  return std::string(target == UiTarget::Dev ? "Dev (" : "Bundled (") + result + ")";
}

}  // namespace tavmir::process::main
