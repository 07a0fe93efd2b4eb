#include "process/dump_build_info.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "tavmir_base/fatal.hpp"
#include "tavmir_base/utf8.hpp"

namespace tavmir::process::dump_build_info {

void run() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) fatal("called `Result::unwrap()` on an `Err` value: NotPresent");
  if (!utf8::is_valid(path)) {
    fatal("called `Result::unwrap()` on an `Err` value: NotUnicode(\"" + utf8::to_lossy(path) + "\")");
  }
  // The key keeps the spelling of the system that named it, whatever this one calls it.
  nlohmann::json document = {{"Path", std::string(path)}};
  std::string text = document.dump(2) + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace tavmir::process::dump_build_info
