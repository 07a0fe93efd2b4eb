// Stands in for the screen picker in tests: answers as TAVMIR_PICKER_DOUBLE says, and notes
// its arguments in the file TAVMIR_PICKER_ARGS and its pid in TAVMIR_PICKER_PID.

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Writes the two side files first, then takes one branch by mode: an answer on standard output
// with an exit status, a signal, or an endless wait. That order leaves the files in place even for
// the modes that crash or hang. An unset or unknown mode answers nothing and returns 2.
const char* kRegion =
    R"({"Success":{"Region":{"display_id":"DP-1","logical_x":50,"logical_y":25,"logical_width":640,)"
    R"("logical_height":360,"logical_absolute_x":50,"logical_absolute_y":25,"physical_x":100,"physical_y":50,)"
    R"("physical_width":1280,"physical_height":720,"physical_absolute_x":100,"physical_absolute_y":50}}})";

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("TAVMIR_PICKER_ARGS")) {
    std::ofstream out(path);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  }
  if (const char* path = std::getenv("TAVMIR_PICKER_PID")) {
    // The temporary stream closes at the end of this statement, so the rename below publishes a
    // complete pid; a test polling for the path never reads an empty or half-written file.
    std::ofstream(std::string(path) + ".tmp") << getpid();
    std::rename((std::string(path) + ".tmp").c_str(), path);
  }
  const std::string mode = std::getenv("TAVMIR_PICKER_DOUBLE") ? std::getenv("TAVMIR_PICKER_DOUBLE") : "";
  if (mode == "canceled") {
    std::puts("\"Canceled\"");
  } else if (mode == "error") {
    std::puts(R"({"Error":"no display to pick from"})");
    return 1;
  } else if (mode == "garbage") {
    std::puts("{\"Success\": nonsense");
  } else if (mode == "crash") {
    // With the default action restored, abort ends the process by signal without running a handler
    // first.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
  } else if (mode == "hang") {
    // pause returns after a handled signal, so the loop is what keeps the process hanging.
    for (;;) pause();
  } else if (mode == "window") {
    std::puts(R"({"Success":{"Window":{}}})");
  } else if (mode == "noisy-region") {
    // 100 KiB on standard error before the answer: more than a pipe holds.
    std::string noise(100 * 1024, 'x');
    std::fwrite(noise.data(), 1, noise.size(), stderr);
    std::fflush(stderr);
    std::puts(kRegion);
  } else if (mode == "region-then-failure") {
    // The answer itself is valid; only the exit status tells the reader to reject it.
    std::puts(kRegion);
    return 3;
  } else if (mode == "other-display") {
    std::string line = kRegion;
    line.replace(line.find("DP-1"), 4, "HDMI-9");
    std::puts(line.c_str());
  } else {
    return 2;
  }
  return 0;
}
