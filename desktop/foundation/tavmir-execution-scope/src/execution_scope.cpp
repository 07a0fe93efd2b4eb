#include "tavmir_execution_scope/execution_scope.hpp"

#include <cstdlib>
#include <string>

#include "tavmir_base/fatal.hpp"
#include "tavmir_base/utf8.hpp"

namespace tavmir_execution_scope {

std::string_view to_string(ExecutionScope scope) noexcept {
  switch (scope) {
    case ExecutionScope::Prod:
      return "prod";
    case ExecutionScope::Dev:
      return "dev";
    case ExecutionScope::Orvandel:
      return "orvandel";
  }
  return "prod";
}

ExecutionScope parse_execution_scope(std::string_view text) {
  if (text == "prod") return ExecutionScope::Prod;
  if (text == "dev") return ExecutionScope::Dev;
  if (text == "orvandel") return ExecutionScope::Orvandel;
  tavmir::fatal("Invalid execution scope: " + std::string(text));
}

namespace {

ExecutionScope init_execution_scope() {
  const char* value = std::getenv("TAVMIR_EXECUTION_SCOPE");
  // Unset or not text: the default scope, not an error.
  if (value == nullptr || !tavmir::utf8::is_valid(value)) return ExecutionScope::Prod;
  return parse_execution_scope(value);
}

}  // namespace

ExecutionScope current_execution_scope() {
  // A function-local static: one thread reads the environment while the others wait;
  // a fatal stop leaves it unset (the process is ending anyway).
  static const ExecutionScope scope = init_execution_scope();
  return scope;
}

}  // namespace tavmir_execution_scope
