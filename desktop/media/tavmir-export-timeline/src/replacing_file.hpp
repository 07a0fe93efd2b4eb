#pragma once

// A document written beside its path and renamed over it once whole: readers never see a
// partial document, a failure leaves no file behind and an earlier document as it was.

#include <filesystem>
#include <string>
#include <string_view>

#include "fcp7/xml_writer.hpp"

namespace tavmir_export_timeline {

class ReplacingFile final : public fcp7::Sink {
 public:
  // Creates the temporary file (".<name>.tmp-<random>" in the same folder) with the mode of
  // the file it will replace. Fails with "<path>: <system error>".
  explicit ReplacingFile(std::filesystem::path path);
  // Removes the temporary file unless it was committed.
  ~ReplacingFile() override;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Buffered; fails with "<path>: <system error>".
  void write(std::string_view bytes) override;
  // Writes what is buffered, syncs, closes and renames the temporary file over the path.
  void commit();

 private:
  void flush();
  [[noreturn]] void fail(int error) const;

  std::filesystem::path path_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::string buffer_;
  bool committed_ = false;
};

}  // namespace tavmir_export_timeline
