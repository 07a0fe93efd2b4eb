#include "tavmir_open_folder/open_folder.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_base/open_files.hpp"
#include "tavmir_base/utf8.hpp"

extern char** environ;

namespace tavmir_open_folder {
namespace fs = std::filesystem;

namespace {

fs::path canonical_or_throw(const fs::path& path) {
  try {
    return fs::canonical(path);
  } catch (const fs::filesystem_error&) {
    throw tavmir::Error::from_current();
  }
}

// Asks the file manager through the freedesktop FileManager1 interface on the session bus.
// False when there is no session bus or nobody answers the call; the caller then falls back.
bool call_file_manager(const char* method, const std::string& uri) {
  sd_bus* bus = nullptr;
  if (::sd_bus_open_user(&bus) < 0) return false;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = ::sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", method, &error, &reply, "ass", 1,
                               uri.c_str(), "");
  ::sd_bus_error_free(&error);
  ::sd_bus_message_unref(reply);
  ::sd_bus_flush_close_unref(bus);
  return r >= 0;
}

// Runs xdg-open with the one argument (never read as a shell's words), with the desktop's
// limit of open files, and returns its exit status.
int run_xdg_open(const std::string& argument) {
  std::vector<std::string> args = tavmir::open_files::with_desktop_limit({"xdg-open", argument});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    throw tavmir::Error::from(std::system_error(rc, std::generic_category(), "Failed to start xdg-open"));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw tavmir::Error::from(std::system_error(errno, std::generic_category(), "waitpid"));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

void open_url(const std::string& url) {
  const int status = run_xdg_open(url);
  if (status != 0) throw tavmir::Error("xdg-open ended with status " + std::to_string(status));
}

std::string file_uri(const fs::path& absolute_path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute_path.native()) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 0xF];
    }
  }
  return uri;
}

void open_folder(const fs::path& path) {
  // Only a real, existing directory: never hand a file (or whatever a relative path
  // happens to mean to another program) to the launcher.
  fs::path dir = canonical_or_throw(path);
  if (!fs::is_directory(dir)) throw tavmir::Error("Not a directory: " + dir.string());
  if (call_file_manager("ShowFolders", file_uri(dir))) return;
  if (run_xdg_open(dir.string()) != 0) throw tavmir::Error("Failed to open folder");
}

void open_file_in_folder(const fs::path& path) {
  fs::path file = canonical_or_throw(path);
  if (!tavmir::utf8::is_valid(file.native())) throw tavmir::Error("Failed to convert path to string");
  if (call_file_manager("ShowItems", file_uri(file))) return;
  // Without the file manager interface nothing can select the file: show its folder.
  if (run_xdg_open(file.parent_path().string()) != 0) {
    throw tavmir::Error("Failed to open file in folder");
  }
}

}  // namespace tavmir_open_folder
