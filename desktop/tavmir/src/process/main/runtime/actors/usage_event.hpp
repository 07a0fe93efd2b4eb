#pragma once

// A usage event as actors report it: the analytics client is plugged in by the runtime.

#include <map>
#include <string>

namespace tavmir::process::main::runtime::actors {

struct UsageEvent {
  std::string name;
  std::map<std::string, std::string> properties;
};

}  // namespace tavmir::process::main::runtime::actors
