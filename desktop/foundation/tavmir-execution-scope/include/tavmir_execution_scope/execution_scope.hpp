#pragma once

// The execution scope of this process: chosen from outside through TAVMIR_EXECUTION_SCOPE,
// read once, fixed for the life of the process. It lets instances of different scopes run
// side by side (their lock, socket, log level and crash reporting differ).

#include <cstdint>
#include <string_view>

namespace tavmir_execution_scope {

enum class ExecutionScope : std::uint8_t { Prod = 0, Dev = 1, Orvandel = 2 };

// "prod", "dev" or "orvandel".
std::string_view to_string(ExecutionScope scope) noexcept;

// The scope of this process. The first call reads the environment; a value other than the
// three scope words is a fatal stop "Invalid execution scope: <value>". Any thread.
ExecutionScope current_execution_scope();

// Maps a scope word to its value, compared exactly; anything else is the fatal stop above.
ExecutionScope parse_execution_scope(std::string_view text);

}  // namespace tavmir_execution_scope
