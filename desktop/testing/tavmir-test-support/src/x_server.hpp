#pragma once

// The start of an X server of a test's own, shared by Xvfb and Xvnc.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tavmir_test_support::detail {

// Starts the server `args` (its program first, with "-displayfd 3" among them) and waits up
// to 60 s for it to listen; ":N" then, with `pid` its process. The server ends with the test
// process, however that ends, and keeps none of its outputs. None when it did not start, and
// `reason` says why (`pid` is then 0 or a process still to end).
std::optional<std::string> start_x_server(std::vector<std::string> args, const std::string& package, pid_t& pid,
                                          std::string& reason);

}  // namespace tavmir_test_support::detail
