/*
 * Keeps a list of microphones, cameras and screens current and broadcasts what changed. The
 * SourceManager constructor fills the list with one pass on the calling thread, then starts a
 * thread that repeats the pass at a fixed interval. Each pass enumerates through update_sources,
 * compares old and new in merge_sources, stores the result and returns the changes for sending.
 * Manager and thread share one Shared object, whose mutex guards the list, the pass count and the
 * stop flag. The thread ends once the manager is gone and no receiver is left.
 */
#include "tavmir_capture/source_manager.hpp"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_capture/camera.hpp"
#include "tavmir_capture/microphone.hpp"
#include "tavmir_capture/permission.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_capture {

// A by-id link such as /dev/v4l/by-id/cam names the device itself, so the name is not compared. A
// path such as /dev/video0 can pass to another camera, so there the name must still match. Other
// kinds, and cameras without an earlier name, count as the same.
bool same_device(SourceKind kind, const std::string& id, const std::string& name,
                 const std::optional<std::string>& name_was) {
  if (kind.tag != SourceKind::Tag::Camera || !name_was) return true;
  const std::filesystem::path link(id);
  const bool by_id = link.parent_path().filename() == "by-id" && link.parent_path().parent_path().filename() == "v4l";
  return by_id || name == *name_was;
}

}  // namespace tavmir_capture

namespace tavmir_capture::source {

namespace {
constexpr std::string_view kTarget = "tavmir_capture::windows::source";
constexpr std::size_t kUpdateCapacity = 32;
}  // namespace

// Owned jointly by the manager and the thread's lambda, so it outlives the manager while the
// thread still runs.
struct SourceManager::Shared {
  Shared(Enumerators e, std::chrono::milliseconds i) : enumerators(std::move(e)), interval(i) {}

  const Enumerators enumerators;
  const std::chrono::milliseconds interval;
  tavmir_async::broadcast::Sender<SourceUpdate> updates{kUpdateCapacity};

  mutable std::mutex mutex;  // the list, and the watcher's wake-up
  std::vector<SourceEntry> list;
  // Counts completed passes; one that throws is not counted.
  std::uint64_t passes = 0;
  std::condition_variable wake;
  bool manager_gone = false;
  tavmir::thread::JoinHandle<void> watcher;
};

namespace {

using Shared = SourceManager::Shared;

// One pass of the watcher: enumeration outside the lock, the merge under it.
std::vector<SourceEntry> pass(Shared& shared) {
  // Working on a copy keeps sources() from waiting on slow enumeration. Writing the copy back
  // loses nothing, since passes never overlap: the first ends before the thread starts, and the
  // thread runs the rest. If enumeration throws, the old list stays.
  std::vector<SourceEntry> current;
  {
    std::lock_guard lock(shared.mutex);
    current = shared.list;
  }
  auto changes = update_sources(current, shared.enumerators);
  std::lock_guard lock(shared.mutex);
  shared.list = std::move(current);
  ++shared.passes;
  return changes;
}

void watch(const std::shared_ptr<Shared>& shared) {
  while (true) {
    std::vector<SourceEntry> changes;
    bool failed = false;
    // A failed pass is only logged, and the next one follows after the usual interval.
    try {
      changes = pass(*shared);
    } catch (const std::exception&) {
      tavmir_log::error(kTarget, "Error updating sources: {}", tavmir::Error::from_current().short_form());
      failed = true;
    }
    if (!failed && !changes.empty()) {
      try {
        shared->updates.send(std::move(changes));
      } catch (const tavmir_async::ChannelClosed&) {
        tavmir_log::debug(kTarget, "Error sending source updates: channel closed");
      }
    }
    std::unique_lock lock(shared->mutex);
    // Must be called with the mutex held, as it reads manager_gone. Only the manager's destructor
    // notifies wake, so the departure of a last receiver after that is noticed when the wait times
    // out.
    auto done = [&] { return shared->manager_gone && shared->updates.receiver_count() == 0; };
    if (done()) return;
    shared->wake.wait_for(lock, shared->interval, done);
    if (done()) return;
  }
}

}  // namespace

Enumerators Enumerators::system() {
  return Enumerators{permission::check_camera_permission, permission::check_microphone_permission,
                     permission::check_screen_capture_permission, microphone::enumerate_microphones,
                     [] { return camera::enumerate_cameras(); }, screen::enumerate_screens};
}

// With current {A, B} and fresh {B, C}, merged is {B, C} and changes is {C, A as Disconnected}.
// Only status and authorized are compared, so an otherwise different fresh entry is not reported
// and the old one is kept.
Merged merge_sources(const std::vector<SourceEntry>& current, const std::vector<SourceEntry>& fresh) {
  // Each list by id, the later entry of an id winning, in the order of first appearance.
  auto index = [](const std::vector<SourceEntry>& list) {
    std::vector<std::string> order;
    std::unordered_map<std::string, const SourceEntry*> by_id;
    for (const auto& entry : list) {
      // The map points into the caller's list, which must stay unchanged while the index is in
      // use.
      auto [it, inserted] = by_id.insert_or_assign(entry.source->id(), &entry);
      if (inserted) order.push_back(entry.source->id());
    }
    return std::pair(std::move(order), std::move(by_id));
  };
  auto [current_order, current_by_id] = index(current);
  auto [fresh_order, fresh_by_id] = index(fresh);
  Merged out;
  for (const auto& id : fresh_order) {
    const SourceEntry& entry = *fresh_by_id.at(id);
    auto old = current_by_id.find(id);
    if (old != current_by_id.end() && old->second->status == entry.status && old->second->authorized == entry.authorized) {
      out.merged.push_back(*old->second);
      continue;
    }
    out.merged.push_back(entry);
    out.changes.push_back(entry);
  }
  // A vanished source is missing from merged, so its disconnection is reported just once.
  for (const auto& id : current_order) {
    if (fresh_by_id.contains(id)) continue;
    SourceEntry gone = *current_by_id.at(id);
    gone.status = SourceStatus::Disconnected;
    out.changes.push_back(std::move(gone));
  }
  return out;
}

// The enumerators all run before current is touched, so a throw leaves it as it was. Access is
// asked once per kind: when camera access flips, every camera still present is reported as
// changed.
std::vector<SourceEntry> update_sources(std::vector<SourceEntry>& current, const Enumerators& e) {
  bool camera_access = e.camera_access();
  bool microphone_access = e.microphone_access();
  bool screen_access = e.screen_access();
  std::vector<SourceEntry> fresh;
  for (auto& s : e.microphones()) fresh.push_back({std::move(s), SourceStatus::Connected, microphone_access});
  for (auto& s : e.cameras()) fresh.push_back({std::move(s), SourceStatus::Connected, camera_access});
  for (auto& s : e.screens()) fresh.push_back({std::move(s), SourceStatus::Connected, screen_access});
  Merged merged = merge_sources(current, fresh);
  current = std::move(merged.merged);
  // Without the move this would copy, because a member of a local is not moved implicitly on
  // return.
  return std::move(merged.changes);
}

// An exception from the first pass leaves the constructor before a thread exists.
SourceManager::SourceManager(SourceManagerOptions options)
    : shared_(std::make_shared<Shared>(std::move(options.enumerators), options.interval)) {
  pass(*shared_);  // the first list is not broadcast
  // The thread captures this pointer and not the manager, so the manager can be moved while it
  // runs.
  auto shared = shared_;
  shared_->watcher = tavmir::thread::spawn("win-source-manager", [shared] { watch(shared); });
}

SourceManager::SourceManager(SourceManager&&) noexcept = default;
SourceManager& SourceManager::operator=(SourceManager&&) noexcept = default;

SourceManager::~SourceManager() {
  // Null after the manager has been moved from.
  if (!shared_) return;
  bool nobody_listens;
  {
    // Setting the flag under the mutex keeps the watcher from missing the notification between its
    // check and its wait.
    std::lock_guard lock(shared_->mutex);
    shared_->manager_gone = true;
    nobody_listens = shared_->updates.receiver_count() == 0;
  }
  shared_->wake.notify_all();
  // With receivers left the watcher goes on for them, on its own.
  if (nobody_listens && shared_->watcher.joinable()) {
    try {
      shared_->watcher.join();
    } catch (const std::exception&) {
      // Its fatal stop has been told by its own panic line.
    }
  }
}

std::vector<SourceEntry> SourceManager::sources() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->list;
}

std::uint64_t SourceManager::passes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->passes;
}

// The first list is never sent, so a subscriber has to get it from sources().
tavmir_async::broadcast::Receiver<SourceUpdate> SourceManager::subscribe() const {
  return shared_->updates.subscribe();
}

}  // namespace tavmir_capture::source
