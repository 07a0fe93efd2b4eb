#include "tavmir_base/checked_library.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tavmir_base/digest.hpp"
#include "tavmir_test_support/process.hpp"

namespace checked_library_test {

namespace fs = std::filesystem;

// A shared library whose one function `name` answers `value`.
fs::path make_library(const fs::path& dir, const std::string& name, int value) {
  const fs::path source = dir / (name + ".c");
  const fs::path library = dir / (name + ".so");
  tavmir_test_support::write_file(source, "int " + name + "(void) { return " + std::to_string(value) + "; }\n");
  auto r = tavmir_test_support::run({"cc", "-shared", "-fPIC", "-o", library.string(), source.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return library;
}

std::string digest_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  std::string digest = tavmir::sha256_hex(fd, 1 << 20);
  ::close(fd);
  return digest;
}

// Checked libraries load through the descriptor that was hashed: one loaded after another
// must still be itself, not the first one again under a reused descriptor number.
TEST(OpenCheckedLibrary, EachCheckedLibraryIsItself) {
  tavmir_test_support::TempDir tmp;
  const fs::path first = make_library(tmp.path(), "first_answer", 1);
  const fs::path second = make_library(tmp.path(), "second_answer", 2);
  for (const auto& [path, name, value] : {std::tuple{first, "first_answer", 1}, std::tuple{second, "second_answer", 2}}) {
    std::string why;
    auto handle = tavmir::open_checked_library(path, digest_of(path), 1 << 20, RTLD_NOW | RTLD_LOCAL, why);
    ASSERT_TRUE(handle) << why;
    auto function = reinterpret_cast<int (*)()>(::dlsym(*handle, name));
    ASSERT_NE(function, nullptr) << name;
    EXPECT_EQ(function(), value);
  }
}

}  // namespace checked_library_test
