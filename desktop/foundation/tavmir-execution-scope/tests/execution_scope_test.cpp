/*
 * Checks that the three scope words map both ways, that near misses in case or spacing stop
 * fatally with the word quoted, and that the process keeps the scope it first read.
 */
#include "tavmir_execution_scope/execution_scope.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tavmir_base/fatal.hpp"

using tavmir_execution_scope::ExecutionScope;

namespace execution_scope_test {

struct QuietPanics {
  // The hook is process-wide, so the destructor takes the silent one away again even when an
  // assertion or exception leaves the test early.
  QuietPanics() { tavmir::set_panic_hook([](const tavmir::PanicInfo&) {}); }
  ~QuietPanics() { tavmir::reset_panic_hook(); }
};

TEST(ExecutionScope, WordsMapExactlyAndTextRoundTrips) {
  for (auto scope : {ExecutionScope::Prod, ExecutionScope::Dev, ExecutionScope::Orvandel}) {
    EXPECT_EQ(tavmir_execution_scope::parse_execution_scope(tavmir_execution_scope::to_string(scope)),
              scope);
  }
  EXPECT_EQ(static_cast<int>(ExecutionScope::Orvandel), 2);
}

TEST(ExecutionScope, AnyOtherWordIsAFatalStopNamingIt) {
  QuietPanics quiet;
  for (const char* word : {"Dev", "DEV", " dev", "dev ", "", "staging"}) {
    try {
      tavmir_execution_scope::parse_execution_scope(word);
      ADD_FAILURE() << "accepted '" << word << "'";
    } catch (const tavmir::FatalStop& stop) {
      EXPECT_EQ(stop.message(), std::string("Invalid execution scope: ") + word);
    }
  }
}

// Whatever scope the environment gave, the first new word differs from it, and the second would be
// a fatal stop if read again.
TEST(ExecutionScope, IsReadOnceAndThenFixed) {
  auto first = tavmir_execution_scope::current_execution_scope();
  ::setenv("TAVMIR_EXECUTION_SCOPE", first == ExecutionScope::Dev ? "orvandel" : "dev", 1);
  EXPECT_EQ(tavmir_execution_scope::current_execution_scope(), first);
  ::setenv("TAVMIR_EXECUTION_SCOPE", "not-a-scope", 1);
  EXPECT_EQ(tavmir_execution_scope::current_execution_scope(), first);
}

}  // namespace execution_scope_test
