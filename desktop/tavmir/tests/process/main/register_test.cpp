#include "process/main/register.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "env_guard.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
namespace reg = tavmir::process::main;
using tavmir_test_support::read_file;
using tavmir_test_support::run;
using tavmir_test_support::TempDir;
using tavmir_test_support::write_file;

namespace register_test {

std::string scheme() {
  return tavmir_execution_scope::current_execution_scope() == tavmir_execution_scope::ExecutionScope::Dev
             ? "tavmir-dev"
             : "tavmir";
}

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (tmp_ / "home").string());
    // With both variables cleared, the XDG defaults under HOME apply, which is where data() and
    // config() look. A value inherited from the caller's session would send the entries elsewhere.
    env_.set("XDG_DATA_HOME", std::nullopt);
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    env_.set("FAKE_APP_LOG", (tmp_ / "launched").string());
    // A stand-in for the executable, in a folder whose name needs every kind of quoting
    // a desktop entry has (a "%" is left out: GIO cannot find such a program).
    exe_ = tmp_ / "Tavmir App $HOME \"q\" back\\slash `x` it's" / "tavmir";
    // Each argument goes on a line of its own, so a link split at a space would show up as two
    // lines. The log is appended to, never truncated.
    write_file(exe_, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$FAKE_APP_LOG\"\n");
    fs::permissions(exe_, fs::perms(0755));
  }
  fs::path data() const { return tmp_ / "home" / ".local" / "share"; }
  fs::path config() const { return tmp_ / "home" / ".config"; }

  // Waits for the launched stand-in to note its arguments.
  std::string launched() {
    // Gives up after about 5 s (100 rounds of 50 ms) and returns "". The size is checked too,
    // because the shell creates the log for ">>" before printf has written to it.
    for (int i = 0; i < 100; ++i) {
      std::error_code ec;
      if (fs::exists(tmp_ / "launched", ec) && fs::file_size(tmp_ / "launched", ec) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return read_file(tmp_ / "launched");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  TempDir tmp_;
  EnvGuard env_;
  fs::path exe_;
};

TEST(DesktopExec, QuotesAndEscapesTheProgramPath) {
  EXPECT_EQ(reg::desktop_exec_program("/opt/My App/tavmir"), "\"/opt/My App/tavmir\"");
  // Two layers of escaping add up here. Quoting puts one backslash before a quote, backtick,
  // dollar or backslash, and the entry's string escaping then doubles every backslash: a quote
  // ends up behind two backslashes, and a single backslash becomes four. "%" is doubled because a
  // lone one starts a field code.
  EXPECT_EQ(reg::desktop_exec_program("/a\"b`c$d\\e%f"), "\"/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f\"");
  // A line feed would end the entry's line early, and the byte 0xff is not valid UTF-8; both paths
  // are refused rather than escaped.
  EXPECT_THROW(reg::desktop_exec_program("/a\nb"), tavmir::Error);
  EXPECT_THROW(reg::desktop_exec_program("/a\xff"), tavmir::Error);
}

TEST_F(RegisterTest, TheDesktopOpensDeepLinksAndProjectFilesWithTheExecutable) {
  reg::register_file_and_protocol_for(exe_);

  fs::path scheme_entry = data() / "applications" / reg::scheme_desktop_file_name(scheme());
  fs::path project_entry = data() / "applications" / std::string(reg::kProjectDesktopFile);
  auto validate = run({"desktop-file-validate", scheme_entry.string(), project_entry.string()});
  EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;
  // The validator can print warnings and still exit with 0, so empty output is the stricter check.
  EXPECT_EQ(validate.out + validate.err, "");
  EXPECT_NE(read_file(scheme_entry).find("MimeType=x-scheme-handler/" + scheme() + ";\n"), std::string::npos);
  EXPECT_EQ(read_file(project_entry).find("Icon="), std::string::npos);  // no icon installed

  // A real launcher resolves what was registered and runs the program with one argument.
  auto open_link = run({"gio", "open", scheme() + "://project/open?id=1 2"});
  EXPECT_EQ(open_link.exit_code, 0) << open_link.err;
  EXPECT_EQ(launched(), scheme() + "://project/open?id=1 2\n");

  // launched() returns as soon as the log has content, so the first link left in it would be taken
  // for the result of the second launch.
  fs::remove(tmp_ / "launched");
  fs::path project = tmp_ / "My Projects" / "demo.tvprojbundle" / "project.tvproj";
  // A project database; an empty file would be typed as empty, not by its name.
  write_file(project, std::string("SQLite format 3\0", 16) + std::string(84, '\0'));
  auto type = run({"gio", "info", "-a", "standard::content-type", project.string()});
  EXPECT_NE(type.out.find(std::string(reg::kProjectMimeType)), std::string::npos) << type.out << type.err;
  auto open_file = run({"gio", "open", project.string()});
  EXPECT_EQ(open_file.exit_code, 0) << open_file.err;
  EXPECT_EQ(launched(), project.string() + "\n");
}

TEST_F(RegisterTest, ExistingAssociationsAreKeptAndOursReplaced) {
  write_file(config() / "mimeapps.list",
             "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
             "text/html=browser.desktop;\nx-scheme-handler/" + scheme() + " = old-handler.desktop;\n");
  // The Icon line depends on this file lying beside the executable; the test above has none and
  // expects no such line.
  write_file(exe_.parent_path() / "resources" / "file-icon.ico", "icon");
  reg::register_file_and_protocol_for(exe_);
  reg::register_file_and_protocol_for(exe_);  // every start writes again, nothing piles up

  std::string list = read_file(config() / "mimeapps.list");
  // The project type was missing, so it goes directly below the group header. The scheme's line is
  // replaced where it stood, although it was written with spaces around "=". The other group and
  // text/html stay as they were.
  EXPECT_EQ(list,
            "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n" +
                std::string(reg::kProjectMimeType) + "=" + std::string(reg::kProjectDesktopFile) +
                ";\ntext/html=browser.desktop;\nx-scheme-handler/" + scheme() + "=" +
                reg::scheme_desktop_file_name(scheme()) + ";\n");
  fs::path project_entry_path = data() / "applications" / std::string(reg::kProjectDesktopFile);
  auto validate = run({"desktop-file-validate", project_entry_path.string()});
  EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;
  std::string project_entry = read_file(project_entry_path);
  EXPECT_NE(project_entry.find("Icon=" + (exe_.parent_path() / "resources" / "file-icon.ico").string() + "\n"),
            std::string::npos)
      << project_entry;
}

TEST_F(RegisterTest, OurDefaultsGoIntoTheDefaultApplicationsGroup) {
  const std::string ours = "[Default Applications]\n" + std::string(reg::kProjectMimeType) + "=" +
                           std::string(reg::kProjectDesktopFile) + ";\nx-scheme-handler/" + scheme() + "=" +
                           reg::scheme_desktop_file_name(scheme()) + ";\n";
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::string after;
  };
  // The second case also lacks a final newline, which has to be added before the blank line and
  // the new group. In the last one the scheme's key under "Added Associations" must survive: only
  // a match inside "Default Applications" is ours to replace.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ours},
      {"another group without a blank line after it", "[Added Associations]\ntext/plain=editor.desktop;",
       "[Added Associations]\ntext/plain=editor.desktop;\n\n" + ours},
      {"the group alone", "[Default Applications]\n", ours},
      {"the group followed by another one",
       "[Default Applications]\ntext/html=browser.desktop;\n\n[Added Associations]\nx-scheme-handler/" + scheme() +
           "=other.desktop;\n",
       ours + "text/html=browser.desktop;\n\n[Added Associations]\nx-scheme-handler/" + scheme() +
           "=other.desktop;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(config() / "mimeapps.list");
    if (c.before) write_file(config() / "mimeapps.list", *c.before);
    reg::register_file_and_protocol_for(exe_);
    EXPECT_EQ(read_file(config() / "mimeapps.list"), c.after);
  }
}

TEST_F(RegisterTest, ALinkedListStaysALinkAndAnUnreadableOneIsLeftAlone) {
  fs::path list = config() / "mimeapps.list";
  fs::path kept = tmp_ / "dotfiles" / "mimeapps.list";
  write_file(kept, "[Added Associations]\ntext/plain=editor.desktop;\n");
  fs::create_directories(config());
  // Relative links resolve against the folder that holds them: .config/mimeapps.list leads to
  // home/mimeapps.list, and that one to dotfiles/mimeapps.list beside home.
  fs::create_symlink("../dotfiles/mimeapps.list", tmp_ / "home" / "mimeapps.list");
  fs::create_symlink("../mimeapps.list", list);  // a chain of two links
  reg::register_file_and_protocol_for(exe_);
  EXPECT_TRUE(fs::is_symlink(list));
  EXPECT_EQ(fs::read_symlink(list), "../mimeapps.list");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept)));
  EXPECT_TRUE(read_file(kept).starts_with("[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"))
      << read_file(kept);

  // A list that exists but cannot be read is neither replaced nor emptied. Opening a
  // socket file fails for every user, root too.
  fs::remove(list);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array. A longer path would be cut off and the socket bound somewhere
  // other than at the list, so the test stops here instead.
  ASSERT_LT(list.native().size(), sizeof addr.sun_path);
  std::strncpy(addr.sun_path, list.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_THROW(reg::register_file_and_protocol_for(exe_), tavmir::Error);
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(list)));
  ::close(fd);
}

TEST_F(RegisterTest, AFolderThatCannotBeWrittenIsAnError) {
  // A regular file where the data folder belongs stops even root from creating anything below it,
  // which permission bits would not.
  write_file(data(), "not a folder");
  EXPECT_THROW(reg::register_file_and_protocol_for(exe_), tavmir::Error);
}

}  // namespace register_test
