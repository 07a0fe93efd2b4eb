#include "process/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

namespace tavmir::process::signals {
namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
// What `wake` writes; a signal is written as its number.
constexpr unsigned char kWake = 0;
// How often `wait` looks at its token when nothing wakes it.
constexpr std::chrono::milliseconds kLook{500};

int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free);

void write_byte(unsigned char byte) {
  if (g_pipe[1] < 0) return;
  // Never blocks: a full pipe holds a wake-up already.
  while (::write(g_pipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

// Only what a signal handler may call.
void on_end_signal(int signal) {
  const int saved = errno;
  if (g_received.fetch_add(1) == 0) {
    write_byte(static_cast<unsigned char>(signal));
  } else {
    // Delivered as soon as this handler returns.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
  errno = saved;
}

// Empties the pipe without waiting: the end signal's number, which the handler writes for
// the first signal only.
std::optional<int> take_signal() {
  std::optional<int> first;
  if (g_pipe[0] < 0) return first;
  unsigned char bytes[16];
  ssize_t n = 0;
  while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0 || (n < 0 && errno == EINTR)) {
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] != kWake) first = bytes[i];
    }
  }
  return first;
}

}  // namespace

void install() {
  if (g_pipe[0] >= 0) return;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return;
  }
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : kEndSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kEndSignals) ::sigaction(signal, &action, nullptr);
}

void wake() { write_byte(kWake); }

void wait(const tavmir_async::CancellationToken& done, const std::function<void(int)>& on_signal) {
  while (!done.is_cancelled()) {
    pollfd ready{g_pipe[0], POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(kLook.count())) <= 0) continue;
    if (auto signal = take_signal()) on_signal(*signal);
  }
}

std::string name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

}  // namespace tavmir::process::signals
