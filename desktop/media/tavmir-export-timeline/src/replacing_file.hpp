#pragma once

// A document written beside its path and renamed over it once whole (a tavmir::PartialFile):
// readers never see a partial document, a failure leaves no file behind and an earlier
// document as it was, and a committed one is on the drive, its folder synced.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fcp7/xml_writer.hpp"
#include "tavmir_base/partial_file.hpp"

namespace tavmir_export_timeline {

class ReplacingFile final : public fcp7::Sink {
 public:
  // Creates the hidden file beside the path, with the mode of the file it will replace.
  // Fails with "<path>: <system error>" (or the partial file's own refusal of what lies at
  // the path: "<path>: Output file is a symbolic link").
  explicit ReplacingFile(std::filesystem::path path);
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Buffered; fails with "<path>: <system error>".
  void write(std::string_view bytes) override;
  // Writes what is buffered and makes the file whole under its path.
  void commit();

 private:
  void flush();
  [[noreturn]] void fail(int error) const;
  template <typename Step>
  void run(Step&& step);

  std::filesystem::path path_;
  std::optional<tavmir::PartialFile> file_;
  std::string buffer_;
};

}  // namespace tavmir_export_timeline
