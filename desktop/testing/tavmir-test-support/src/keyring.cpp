/*
 * Starts a separate D-Bus session bus with a gnome-keyring on it, whose data lives under home_.
 * The constructor works in a fixed order: start the bus, read its address from a pipe, start the
 * keyring with that address, then wait for its name on the bus. A failed step leaves a text in
 * reason_ and address_ unset, which makes use() do nothing. The destructor ends the bus, and the
 * keyring leaves with it.
 */
#include "tavmir_test_support/keyring.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

namespace tavmir_test_support {

PrivateKeyring::PrivateKeyring() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    reason_ = "no pipe for dbus-daemon";
    return;
  }
  bus_pid_ = ::fork();
  if (bus_pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::dup2(fds[1], 3);  // the address, once the bus listens
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  if (bus_pid_ < 0) {
    ::close(fds[0]);
    // Must not stay -1: the destructor acts only on a positive pid, and kill(-1) would signal
    // every process it may reach.
    bus_pid_ = 0;
    reason_ = "dbus-daemon cannot be started";
    return;
  }
  // One deadline for the whole address, not for each byte.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string address;
  // The parent's write end is closed, so a bus that dies gives end of file here at once instead of
  // using up the 30 seconds. A newline ends the address.
  for (char c = 0;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || ::read(fds[0], &c, 1) != 1 || c == '\n') break;
    address.push_back(c);
  }
  ::close(fds[0]);
  if (address.empty()) {
    reason_ = "dbus-daemon did not start (are dbus-daemon and dbus-bin installed?)";
    return;
  }

  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(home_ / "data", ec);
  fs::create_directories(home_ / "run", ec);
  ::chmod((home_ / "run").c_str(), 0700);
  const EnvChanges env = {{"DBUS_SESSION_BUS_ADDRESS", address},
                          {"HOME", home_.path().string()},
                          {"XDG_DATA_HOME", (home_ / "data").string()},
                          {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                          {"DISPLAY", std::nullopt}};
  // The daemon forks, unlocks (creating) the login keyring with the password on its
  // input, and leaves when its bus goes.
  auto started = run({"sh", "-c", "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null"},
                     env);
  if (started.exit_code != 0) {
    reason_ = "gnome-keyring-daemon did not start: " + started.err;
    return;
  }
  // Ready once the secret service's name is taken on the bus.
  for (int i = 0; i < 500; ++i) {
    auto owner = run({"dbus-send", "--session", "--dest=org.freedesktop.DBus", "--type=method_call", "--print-reply",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                     env);
    if (owner.out.find("boolean true") != std::string::npos) {
      address_ = address;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached after 500 tries with 10 ms between them: at least 5 s, plus the time dbus-send takes.
  reason_ = "the keyring did not take the secret service's name on the bus";
}

PrivateKeyring::~PrivateKeyring() {
  if (bus_pid_ > 0) {
    ::kill(bus_pid_, SIGTERM);
    ::waitpid(bus_pid_, nullptr, 0);
  }
}

// Changes the environment of the whole calling process, and the destructor doesn't restore it.
void PrivateKeyring::use() const {
  if (address_) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_->c_str(), 1);
}

}  // namespace tavmir_test_support
