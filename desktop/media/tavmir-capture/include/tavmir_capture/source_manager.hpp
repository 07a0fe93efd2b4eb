#pragma once

// The live list of the machine's capture sources. The manager enumerates every source once
// when it is made, then again every 2 seconds on its watcher thread ("win-source-manager"),
// merges each new list into the current one by id and broadcasts what changed: a new
// source, a source whose status or access changed, a source that went away (with status
// Disconnected). Unchanged sources keep their objects.
//
// The watcher runs as long as the manager or a receiver of its updates lives; once both
// are gone it ends after its current pass.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_capture/source.hpp"

namespace tavmir_capture::source {

// What one pass asks of the system, in this order: the three access checks, then the
// microphones, the cameras, and the displays and windows. An enumeration that throws fails
// the pass.
struct Enumerators {
  std::function<bool()> camera_access;
  std::function<bool()> microphone_access;
  std::function<bool()> screen_access;
  std::function<std::vector<SharedSource>()> microphones;
  std::function<std::vector<SharedSource>()> cameras;
  std::function<std::vector<SharedSource>()> screens;

  // This machine's.
  static Enumerators system();
};

struct SourceManagerOptions {
  Enumerators enumerators = Enumerators::system();
  std::chrono::milliseconds interval{2000};
};

using SourceUpdate = std::vector<SourceEntry>;

class SourceManager {
 public:
  // Runs the first pass on the calling thread (its error is the error of the manager; its
  // sources are not broadcast), then starts the watcher.
  explicit SourceManager(SourceManagerOptions options = {});
  SourceManager(SourceManager&&) noexcept;
  SourceManager& operator=(SourceManager&&) noexcept;
  // Waits for the watcher's current pass when nobody receives its updates any more.
  ~SourceManager();

  // A copy of the current list.
  std::vector<SourceEntry> sources() const;
  // The passes made so far, the first one included: a list taken once this has grown by two
  // since an instant comes from an enumeration that began after it.
  std::uint64_t passes() const;
  // The changes of every pass from now on (32 are kept for a receiver that falls behind).
  tavmir_async::broadcast::Receiver<SourceUpdate> subscribe() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

struct Merged {
  std::vector<SourceEntry> changes;
  std::vector<SourceEntry> merged;
};

// Merges a new enumeration into the current list by id (within one list the later of two
// entries with the same id wins). Only status and access are compared: an unchanged
// source keeps its current object.
Merged merge_sources(const std::vector<SourceEntry>& current, const std::vector<SourceEntry>& fresh);

// One pass: enumerate, merge into `current` and return the changes. Throws the failing
// enumeration's error, leaving `current` as it was.
std::vector<SourceEntry> update_sources(std::vector<SourceEntry>& current, const Enumerators& enumerators);

}  // namespace tavmir_capture::source
