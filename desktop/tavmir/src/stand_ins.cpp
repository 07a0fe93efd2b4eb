#include "stand_ins.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"

namespace tavmir::stand_in {

void init_error_reporting(std::string_view, std::string_view, bool, bool) {}

void init_analytics(int, std::string_view, bool) {
  throw Error("usage analytics is not part of this build yet");
}

void run_screen_picker(const std::string& mode) {
  if (mode != "screen" && mode != "window" && mode != "region") fatal("Invalid mode: " + mode);
  nlohmann::json outcome = {{"Error", "The screen picker is not part of this build yet"}};
  std::string line = outcome.dump() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace tavmir::stand_in
