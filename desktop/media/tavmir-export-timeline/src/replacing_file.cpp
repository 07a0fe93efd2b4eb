/*
 * Collects the document's bytes in a buffer and hands them to a partial file that takes over the
 * path at commit. Failures of the partial file are rethrown as a tavmir::Error that starts with
 * the path. Construct, write as often as needed, then commit.
 */
#include "replacing_file.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"

namespace tavmir_export_timeline {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

}  // namespace

// The partial file's failures in this document's words.
template <typename Step>
void ReplacingFile::run(Step&& step) {
  try {
    step();
  } catch (const std::system_error& e) {
    fail(e.code().value());
  } catch (const tavmir::Error& e) {
    throw tavmir::Error::context_over(std::current_exception(), fmt::format("{}: {}", path_.string(), e.text()));
  }
}

ReplacingFile::ReplacingFile(std::filesystem::path path) : path_(std::move(path)) {
  run([&] { file_.emplace(tavmir::PartialFile::create(path_, {}, 0666)); });
  buffer_.reserve(kBufferSize);
}

void ReplacingFile::fail(int error) const {
  throw tavmir::Error::context_over(std::make_exception_ptr(std::system_error(error, std::generic_category())),
                                    fmt::format("{}: {}", path_.string(), std::strerror(error)));
}

void ReplacingFile::write(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= kBufferSize) flush();
}

void ReplacingFile::flush() {
  if (buffer_.empty()) return;
  // Unlike create and commit, which throw and so go through run, this write returns an error
  // number, with 0 for success.
  if (const int error = file_->write(buffer_.data(), buffer_.size())) fail(error);
  buffer_.clear();
}

void ReplacingFile::commit() {
  // Up to 64 KiB may still be waiting in the buffer, for a short document all of it.
  flush();
  run([&] { file_->commit(); });
}

}  // namespace tavmir_export_timeline
