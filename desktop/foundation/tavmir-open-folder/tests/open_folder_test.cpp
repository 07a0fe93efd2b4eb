/*
 * Checks which of two routes a request takes to the desktop: a D-Bus call to a file manager, or a
 * run of xdg-open. FakeFileManager answers on a PrivateBus and keeps the calls it gets, while a
 * script placed first on PATH logs its arguments. Comparing the two records shows that one route
 * was used and the other left alone. The code under test finds both through environment variables,
 * so the fixture changes the environment of the whole process and its tests must not run side by
 * side in one process.
 */
#include "tavmir_open_folder/open_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tavmir_base/error.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
using tavmir_test_support::read_file;
using tavmir_test_support::TempDir;
using tavmir_test_support::write_file;

extern char** environ;

namespace open_folder_test {

// A session bus of our own: dbus-daemon with the session configuration.
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the daemon, while the copy made onto descriptor 1
    // stays open there. With the parent's write end closed too, the read loop below sees end of
    // file if the daemon exits without printing an address, and address_ stays empty instead of
    // the test hanging.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                    const_cast<char*>("--print-address=1"), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    // pid_ starts at -1, and kill() with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Stands in for the file manager: owns org.freedesktop.FileManager1 and records calls.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    EXPECT_GE(::sd_bus_new(&bus_), 0);
    ::sd_bus_set_address(bus_, address.c_str());
    ::sd_bus_set_bus_client(bus_, 1);
    EXPECT_GE(::sd_bus_start(bus_), 0);
    EXPECT_GE(::sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/FileManager1",
                                         "org.freedesktop.FileManager1", kVtable, this),
              0);
    // The name is requested before the thread starts, so a test can call as soon as the
    // constructor returns. From then until the join in the destructor, only the thread uses bus_.
    EXPECT_GE(::sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        // A positive result means there was work and there may be more, so the wait is skipped.
        // The wait is limited to 50000 microseconds, so stop_ is noticed within about 50 ms on an
        // idle bus.
        if (::sd_bus_process(bus_, nullptr) > 0) continue;
        ::sd_bus_wait(bus_, 50000);
      }
    });
  }
  ~FakeFileManager() {
    stop_ = true;
    thread_.join();
    ::sd_bus_flush_close_unref(bus_);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static int on_call(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    char** uris = nullptr;
    const char* startup = nullptr;
    ::sd_bus_message_read_strv(m, &uris);
    ::sd_bus_message_read(m, "s", &startup);
    std::string call = ::sd_bus_message_get_member(m);
    for (char** u = uris; u && *u; ++u) {
      call += " ";
      call += *u;
      std::free(*u);
    }
    std::free(uris);
    {
      // Recorded before the reply is sent, so once the blocking call in the code under test has
      // returned, calls() already holds its entry.
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(call);
    }
    return ::sd_bus_reply_method_return(m, "");
  }
  // Static because sd-bus keeps a pointer to the table. The adjacent literals join to "ass", the
  // signature the caller sends.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ShowFolders", "as" "s", "", on_call, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("ShowItems", "as" "s", "", on_call, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class OpenFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stand-in xdg-open that notes each argument on a line of its own.
    write_file(tmp_ / "bin" / "xdg-open",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$FAKE_XDG_OPEN_LOG\"; done\n"
               "exit ${FAKE_XDG_OPEN_STATUS:-0}\n");
    // Without execute permission the PATH search would pass over this script and could reach a
    // real xdg-open.
    fs::permissions(tmp_ / "bin" / "xdg-open", fs::perms(0755));
    set("PATH", (tmp_ / "bin").string() + ":" + std::getenv("PATH"));
    set("FAKE_XDG_OPEN_LOG", (tmp_ / "launched").string());
    set("FAKE_XDG_OPEN_STATUS", "0");
    set("XDG_RUNTIME_DIR", tmp_.path().string());  // no "bus" socket there
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::create_directories(folder_);
    write_file(file_, "x");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Keeps only the value seen at the first call for a name. When a test changes
  // FAKE_XDG_OPEN_STATUS from "0" to "3", TearDown still restores what was there before "0".
  void set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::string launched() {
    std::error_code ec;
    return fs::exists(tmp_ / "launched", ec) ? read_file(tmp_ / "launched") : "";
  }

  // Must stay declared before folder_ and file_, whose initializers use it.
  TempDir tmp_;
  fs::path folder_ = tmp_ / "my folder";
  fs::path file_ = tmp_ / "my folder" / "take 1.mp4";
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(FileUri, PercentEncodesAllButUnreservedCharacters) {
  // Encoding goes byte by byte: the two UTF-8 bytes C3 A9 become "%C3%A9", while "/" and "~" are
  // kept.
  EXPECT_EQ(tavmir_open_folder::file_uri("/a b/\xc3\xa9#?%~x.y_z-1"),
            "file:///a%20b/%C3%A9%23%3F%25~x.y_z-1");
}

TEST_F(OpenFolderTest, AsksTheFileManagerOverTheSessionBus) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // Declared after bus, so it is destroyed first and disconnects while the daemon is still
  // running.
  FakeFileManager fm(bus.address());

  tavmir_open_folder::open_folder(folder_);
  tavmir_open_folder::open_file_in_folder(file_);
  auto dir = fs::canonical(folder_);
  EXPECT_EQ(fm.calls(), (std::vector<std::string>{
                            "ShowFolders " + tavmir_open_folder::file_uri(dir),
                            "ShowItems " + tavmir_open_folder::file_uri(dir / "take 1.mp4")}));
  EXPECT_EQ(launched(), "");
}

TEST_F(OpenFolderTest, FallsBackToXdgOpenWithOneArgument) {
  PrivateBus bus;  // a bus on which nobody owns the file manager name
  // The pass without a bus comes first because set() lasts until TearDown. It fails at opening the
  // bus; the second opens one but gets no answer to the call.
  for (bool with_bus : {false, true}) {
    if (with_bus) set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    fs::remove(tmp_ / "launched");
    auto dir = fs::canonical(folder_);
    tavmir_open_folder::open_folder(folder_);
    tavmir_open_folder::open_file_in_folder(file_);
    // Both calls hand over the folder, the second as the parent of the file. Were "my folder"
    // split at its space, the log would show two lines for each call.
    EXPECT_EQ(launched(), dir.string() + "\n" + dir.string() + "\n") << with_bus;
  }
  // A relative path is resolved here, not by the launcher.
  fs::remove(tmp_ / "launched");
  auto cwd = fs::current_path();
  fs::current_path(tmp_.path());
  tavmir_open_folder::open_folder("my folder/../my folder");
  fs::current_path(cwd);
  EXPECT_EQ(launched(), fs::canonical(folder_).string() + "\n");
}

TEST_F(OpenFolderTest, FailuresAreReportedAndNothingElseIsOpened) {
  // Returns a marker when nothing is thrown, so a missing error differs from any expected text.
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const tavmir::Error& e) {
      return std::string(e.text());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(message([&] { tavmir_open_folder::open_folder(file_); }),
            "Not a directory: " + fs::canonical(file_).string());
  EXPECT_NE(message([&] { tavmir_open_folder::open_folder(tmp_ / "gone"); }), "<no error>");
  EXPECT_NE(message([&] { tavmir_open_folder::open_file_in_folder(tmp_ / "gone.mp4"); }), "<no error>");
  EXPECT_EQ(launched(), "");

  set("FAKE_XDG_OPEN_STATUS", "3");
  EXPECT_EQ(message([&] { tavmir_open_folder::open_folder(folder_); }), "Failed to open folder");
  EXPECT_EQ(message([&] { tavmir_open_folder::open_file_in_folder(file_); }), "Failed to open file in folder");

  set("PATH", (tmp_ / "nowhere").string());
  // PATH now names only a folder that does not exist, so starting the process fails, unlike the
  // status 3 above. The text is searched, not compared, because the system's reason follows it.
  EXPECT_NE(message([&] { tavmir_open_folder::open_folder(folder_); }).find("Failed to start xdg-open"),
            std::string::npos);
}

TEST_F(OpenFolderTest, OpenUrlHandsTheAddressOverAsOneArgument) {
  // A shell would split this at the space and semicolon and expand the $() and backticks; one
  // unchanged log line shows that none read it.
  const std::string url = "https://example.test/a b?q=1&r=$(touch x);`id` \"quoted\"";
  tavmir_open_folder::open_url(url);
  EXPECT_EQ(launched(), url + "\n");

  set("FAKE_XDG_OPEN_STATUS", "4");
  try {
    tavmir_open_folder::open_url(url);
    ADD_FAILURE() << "a failing launcher went unnoticed";
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(e.text(), "xdg-open ended with status 4");
  }
}

}  // namespace open_folder_test
