#pragma once

// What this program's writers leave when they are killed: real partial files
// (tavmir_base/partial_file.hpp) written in a forked child that ends without cleaning up.

#include <filesystem>
#include <string>

namespace tavmir_test_support {

// The hidden file that a writer of `path` left when it was killed while it wrote `bytes`;
// with `whole`, killed once its bytes were whole and marked so, before its rename. Throws
// std::runtime_error when the child could not leave it.
std::filesystem::path leave_killed_writer(const std::filesystem::path& path, const std::string& bytes,
                                          bool whole = false);

// Whether the file system of `folder` keeps this program's marks (the user's extended
// attributes): where it does not, no sweep removes a file.
bool keeps_marks(const std::filesystem::path& folder);

}  // namespace tavmir_test_support
