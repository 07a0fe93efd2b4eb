/*
 * Runs the screen picker as a child process and turns its printed answer into a selection.
 * run_screen_picker moves the blocking work to another thread, where run_process spawns the child,
 * drains its pipes and reaps it; read_result then judges the collected output together with the
 * exit status. Failures on the way are thrown as tavmir::Error or as the JSON reader's own
 * exception.
 */
#include "process/main/runtime/actors/command/screen_picker_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_paths/paths.hpp"
#include "tavmir_serde/json.hpp"

extern char** environ;

namespace tavmir::process::main::runtime::actors::command::screen_picker {

namespace {

// The code is passed in rather than read from errno here, because posix_spawn returns its error
// and other calls may change errno first.
tavmir::Error os_error(const std::string& what, int code) {
  return tavmir::Error(what + ": " + std::strerror(code));
}

// Sole owner of one descriptor, with -1 for none. It moves but does not copy, so a descriptor is
// closed once, also when an exception leaves run_process.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the started program; the copies that
  // dup2 makes on its standard streams do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error("Failed to create a pipe for the screen picker", errno);
  return {Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

std::string_view mode_word(Mode mode) {
  switch (mode) {
    case Mode::Screen:
      return "screen";
    case Mode::Window:
      return "window";
    case Mode::Region:
      return "region";
  }
  // Reached only by a value outside the enumerators.
  return "region";
}

PickerOutput run_process(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // argv holds pointers into these strings, so the vector is filled completely before the first
  // pointer is taken and must outlive the spawn. For region mode argv is the executable's path,
  // screen-picker, --mode, region and the closing null.
  std::vector<std::string> owned;
  owned.push_back(exe.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw os_error("Failed to start the screen picker " + exe.string(), spawned);
  // The parent must drop its write ends: while it held them, the reads below would not see the end
  // of the streams and the loop would not finish.
  out_write.reset();
  err_write.reset();

  // Both streams are read as they come, so a child that fills one of them never blocks.
  PickerOutput output;
  bool too_long = false;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  // Counts the streams that have not ended yet.
  int open = 2;
  char buffer[16384];
  while (open > 0) {
    // No timeout: the picker may stay open as long as the user needs.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw os_error("Failed to read the screen picker's output", code);
    }
    for (int i = 0; i < 2; ++i) {
      // A finished stream has its descriptor set to -1, which poll skips. Testing for any event
      // also catches a hang-up without data, where read returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both close the stream's turn.
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      // Bytes from standard error are read only to keep its pipe empty, then dropped.
      if (i == 0) {
        // Checked before appending: with 1040000 bytes held, a chunk of 16384 would make 1056384,
        // above the limit of 1048576, so the child is killed. The loop still runs until both
        // streams end.
        if (output.standard_output.size() + static_cast<std::size_t>(n) > kMaxOutput) {
          // A picker that keeps printing is ended rather than read for ever.
          too_long = true;
          ::kill(pid, SIGKILL);
        } else {
          output.standard_output.append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw os_error("Failed to wait for the screen picker", errno);
  }
  // An exit code of 3 stays 3, while a child ended by SIGKILL, signal 9, gives 137.
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  // Thrown only after the wait, so the killed child has been reaped.
  if (too_long) throw tavmir::Error("The screen picker printed more than " + std::to_string(kMaxOutput) + " bytes");
  return output;
}

std::optional<tavmir_store_persistence::ScreenPickerSelection> read_result(const PickerOutput& output) {
  using tavmir_store_persistence::ScreenPickerResult;
  if (!tavmir::utf8::is_valid(output.standard_output)) {
    throw tavmir::Error("The screen picker's output is not valid UTF-8");
  }
  auto result = tavmir_serde::json_reader::from_str<ScreenPickerResult>(output.standard_output);
  // Looked at before the status, so the picker's own words win over a bare exit number when it
  // reports an error and also exits with a failure.
  if (const auto* error = std::get_if<ScreenPickerResult::Error>(&result.value)) {
    throw tavmir::Error("Failed to get screen picker result: " + error->value);
  }
  if (output.status != 0) {
    throw tavmir::Error("The screen picker ended with status " + std::to_string(output.status) +
                        " after its answer");
  }
  if (auto* success = std::get_if<ScreenPickerResult::Success>(&result.value)) return std::move(success->value);
  return std::nullopt;
}

tavmir_async::Task<std::optional<tavmir_store_persistence::ScreenPickerSelection>> run_screen_picker(
    Mode mode, std::filesystem::path exe) {
  if (exe.empty()) exe = tavmir_paths::current_exe();
  std::vector<std::string> args = {"screen-picker", "--mode", std::string(mode_word(mode))};
  // The job holds its own copies of the path and arguments, and the wait for the user blocks a
  // thread meant for that instead of the coroutine's.
  auto job = tavmir_async::spawn_blocking([exe, args] { return run_process(exe, args); });
  PickerOutput output = co_await job.join();
  co_return read_result(output);
}

}  // namespace tavmir::process::main::runtime::actors::command::screen_picker
