#include "tavmir_test_support/partial_files.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

#include "tavmir_base/partial_file.hpp"

namespace tavmir_test_support {

namespace {

std::filesystem::path written_by_killed_writer(const std::filesystem::path& path, const std::string& bytes, bool whole) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::close(pipe_fds[0]);
    int files = 0;
    // Killed before the sync that makes its mark of whole bytes last: the mark is set then.
    tavmir::detail::set_sync_hook([whole, &files](int, tavmir::detail::SyncStep step) {
      if (step == tavmir::detail::SyncStep::Folder) ::_exit(3);
      if (whole && ++files == 2) ::_exit(0);
      return 0;
    });
    try {
      auto file = tavmir::PartialFile::create(path);
      const std::string hidden = file.hidden_path().string();
      if (::write(pipe_fds[1], hidden.data(), hidden.size()) != static_cast<ssize_t>(hidden.size())) ::_exit(4);
      if (file.write(bytes.data(), bytes.size()) != 0) ::_exit(5);
      if (whole) file.commit();
      // Ended here, the file is never let go.
      ::_exit(whole ? 7 : 0);
    } catch (...) {
      ::_exit(6);
    }
  }
  ::close(pipe_fds[1]);
  std::string hidden;
  std::array<char, 4096> buffer{};
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0;) hidden.append(buffer.data(), n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || hidden.empty()) {
    throw std::runtime_error("the writer left no partial file: " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return hidden;
}

}  // namespace

std::filesystem::path leave_killed_writer(const std::filesystem::path& path, const std::string& bytes, bool whole) {
  // Written in a folder of its own beside the path and moved there, so that the writer's own
  // sweep does not take what other killed writers left in the path's folder.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  std::string pattern = (folder / ".killed-writer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  const std::filesystem::path aside = pattern;
  std::filesystem::path hidden;
  try {
    hidden = written_by_killed_writer(aside / path.filename(), bytes, whole);
  } catch (...) {
    std::filesystem::remove_all(aside);
    throw;
  }
  const std::filesystem::path left = folder / hidden.filename();
  std::filesystem::rename(hidden, left);
  std::filesystem::remove(aside);
  return left;
}

bool keeps_marks(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / ".tavmir-test-mark";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot make " + probe.string());
  const bool kept = ::fsetxattr(fd, "user.tavmir.test", "1", 1, 0) == 0;
  ::close(fd);
  ::unlink(probe.c_str());
  return kept;
}

}  // namespace tavmir_test_support
