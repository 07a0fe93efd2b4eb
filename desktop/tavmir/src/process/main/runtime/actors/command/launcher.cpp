#include "process/main/runtime/actors/command/launcher.hpp"

#include "tavmir_base/error.hpp"
#include "tavmir_open_folder/open_folder.hpp"

namespace tavmir::process::main::runtime::actors::launcher {

std::string url_scheme(std::string_view url) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  std::string scheme;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (c == ':') return i == 0 ? std::string() : scheme;
    if (!alpha && (i == 0 || !more)) return {};
    scheme += static_cast<char>(alpha && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return {};
}

bool is_openable_url(std::string_view url) {
  // A NUL would cut the argument short of what was checked.
  if (url.find('\0') != std::string_view::npos) return false;
  const std::string scheme = url_scheme(url);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

void open_url(const std::string& url) {
  if (!is_openable_url(url)) {
    const std::string scheme = url_scheme(url);
    throw tavmir::Error(scheme.empty() ? std::string("Refused to open a URL without a web or mail scheme")
                                       : "Refused to open a URL of scheme '" + scheme + "'");
  }
  tavmir::with_context("Failed to open URL", [&] { tavmir_open_folder::open_url(url); });
}

void open_file_in_folder(const std::filesystem::path& path) {
  tavmir::with_context("Failed to open file in folder", [&] { tavmir_open_folder::open_file_in_folder(path); });
}

void open_folder(const std::filesystem::path& path) {
  tavmir::with_context("Failed to open folder", [&] { tavmir_open_folder::open_folder(path); });
}

}  // namespace tavmir::process::main::runtime::actors::launcher
