#pragma once

// Warnings of the store code, until the logging facade is part of the build. Every record
// goes to standard error as "<LEVEL> <target>: <message>", or to a hook that tests install.
// This header and src/log_stand_in.cpp are the only places that know about it: swapping in
// the facade changes them and nothing else.

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavmir_store_core::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Hook = void (*)(Level level, std::string_view target, std::string_view message);

void write(Level level, std::string_view target, std::string_view message);

// Sends every record to `hook` instead of standard error (nullptr: back to standard error).
// Returns the hook that was installed before.
Hook set_hook(Hook hook);

template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tavmir_store_core::log
