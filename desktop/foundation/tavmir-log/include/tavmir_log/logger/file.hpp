#pragma once

// The process's own log file in the session folder: "<pid>-<n>.log" with the smallest free
// n from 0 to 99, mode 0600. Every record is one line written straight to the file under a
// mutex, so nothing is lost when the process ends abruptly and readers see whole lines.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "tavmir_log/log.hpp"
#include "tavmir_log/session_lock.hpp"

namespace tavmir_log::logger::file {

class FileOutput final : public Sink {
 public:
  FileOutput(LevelFilter level, std::string name, std::filesystem::path session_dir, SessionLock lock, int fd,
             std::filesystem::path path);
  ~FileOutput() override;
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  bool enabled(const Metadata& metadata) const override;
  void log(const Record& record) override;
  // Nothing is buffered.
  void flush() override;

  const std::filesystem::path& path() const { return path_; }
  const std::string& name() const { return name_; }

 private:
  LevelFilter level_;
  std::string name_;
  std::filesystem::path session_dir_;
  SessionLock lock_;
  std::filesystem::path path_;
  std::mutex mutex_;
  int fd_;
};

// Takes the session's shared lock (waiting while someone holds it exclusively), picks the
// file name, creates the file and writes its header line. Throws tavmir::Error: "Log
// directory does not exist", "Failed to find a unique log file name", or the system error.
std::unique_ptr<FileOutput> create_unique_log_file(LevelFilter level, std::string name,
                                                   const std::filesystem::path& session_dir);

// Writes all of `data`, retrying interrupted writes; 0 on success, else the errno value.
int write_all(int fd, const char* data, std::size_t size);

}  // namespace tavmir_log::logger::file
