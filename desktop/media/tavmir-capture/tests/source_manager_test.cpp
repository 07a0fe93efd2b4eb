// The source manager over scripted enumerations: the merge by id, what each pass
// broadcasts, and a pass that fails.

#include "tavmir_capture/source_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavmir_test_log/capture.hpp"

namespace source_manager_test {

using namespace tavmir_capture;
using source::SourceManager;

// A source with nothing behind it: id, name and kind are fixed at construction. The references
// returned by id() and name() point into the object and last as long as it does.
class FakeSource final : public CaptureSource {
 public:
  FakeSource(std::string id, std::string name, SourceKind kind) : id_(std::move(id)), name_(std::move(name)), kind_(kind) {}
  const std::string& id() const override { return id_; }
  const std::string& name() const override { return name_; }
  SourceKind kind() const override { return kind_; }
  std::vector<SupportedSourceConfiguration> supported_configurations() const override { return {}; }

 private:
  std::string id_, name_;
  SourceKind kind_;
};

// Makes a new object at each call, so two calls with one id give equal ids but different pointers.
// The merge tests use this to tell the old object from the new one.
SharedSource mic(std::string id, std::string name = "mic") {
  return std::make_shared<const FakeSource>(std::move(id), std::move(name), SourceKind::microphone());
}

SourceEntry entry(SharedSource s, bool authorized = true, SourceStatus status = SourceStatus::Connected) {
  return {std::move(s), status, authorized};
}

// Turns entries into text such as "a/A connected authorized", so that a failed comparison can be
// read. An entry without access simply lacks the last word, and list order is kept.
std::vector<std::string> describe(const std::vector<SourceEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    out.push_back(e.source->id() + "/" + e.source->name() +
                  (e.status == SourceStatus::Connected ? " connected" : " disconnected") +
                  (e.authorized ? " authorized" : ""));
  }
  return out;
}

// Each case gives the current and the fresh list, then the expected changes and merged list. Names
// are unique within a case, which shows whose object was kept: "a/A2" can only come from the fresh
// list.
TEST(MergeSources, ByIdComparingOnlyStatusAndAccess) {
  struct Case {
    std::string what;
    std::vector<SourceEntry> current;
    std::vector<SourceEntry> fresh;
    std::vector<std::string> changes;
    std::vector<std::string> merged;
  };
  // Held in a variable because the last check compares pointers, which names alone cannot stand in
  // for.
  auto a = mic("a", "A");
  const std::vector<Case> cases = {
      {"unchanged: nothing", {entry(a)}, {entry(mic("a", "A"))}, {}, {"a/A connected authorized"}},
      {"a rename alone is no change: the old object stays", {entry(a)}, {entry(mic("a", "Renamed"))}, {},
       {"a/A connected authorized"}},
      {"access changed: the new object", {entry(a)}, {entry(mic("a", "A2"), false)}, {"a/A2 connected"},
       {"a/A2 connected"}},
      {"a new source", {entry(a)}, {entry(mic("a", "A")), entry(mic("b", "B"))}, {"b/B connected authorized"},
       {"a/A connected authorized", "b/B connected authorized"}},
      {"a source gone: its old object, disconnected", {entry(a), entry(mic("b", "B"))}, {entry(mic("b", "B"))},
       {"a/A disconnected authorized"}, {"b/B connected authorized"}},
      {"two of one id in one list: the later wins", {}, {entry(mic("a", "first")), entry(mic("a", "second"))},
       {"a/second connected authorized"}, {"a/second connected authorized"}},
      {"nothing at all", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto merged = source::merge_sources(c.current, c.fresh);
    EXPECT_EQ(describe(merged.changes), c.changes);
    EXPECT_EQ(describe(merged.merged), c.merged);
  }
  auto kept = source::merge_sources({entry(a)}, {entry(mic("a", "A"))});
  EXPECT_EQ(kept.merged[0].source, a) << "the very object of the current list";
}

// Enumerations that the test changes between passes, counting the passes.
struct Script : std::enable_shared_from_this<Script> {
  // Guards the fields below, which the test changes while the manager's watcher reads them.
  std::mutex mutex;
  std::condition_variable passed;
  std::vector<SharedSource> microphones;
  bool microphone_access = true;
  bool fail = false;
  // Counts passes started, not finished, and so includes a pass that later throws.
  int passes = 0;

  // The enumerations hold the script: the watcher may outlive the test's own reference.
  source::Enumerators enumerators() {
    // Throws std::bad_weak_ptr unless a shared_ptr already owns the script, hence new_script().
    auto self = shared_from_this();
    source::Enumerators e;
    // A pass starts here; the one before it has broadcast what it had.
    e.camera_access = [self] {
      {
        std::lock_guard lock(self->mutex);
        ++self->passes;
      }
      // Notified after the lock is released, so a woken waiter need not block on the mutex again.
      self->passed.notify_all();
      return true;
    };
    e.microphone_access = [self] {
      std::lock_guard lock(self->mutex);
      return self->microphone_access;
    };
    e.screen_access = [] { return true; };
    e.microphones = [self] {
      std::lock_guard lock(self->mutex);
      // The guard releases the mutex while the exception unwinds, so a failing pass cannot lock
      // the test out.
      if (self->fail) throw std::runtime_error("the sound server went away");
      return self->microphones;
    };
    e.cameras = [] { return std::vector<SharedSource>{}; };
    e.screens = [] { return std::vector<SharedSource>{}; };
    return e;
  }
  // Waits until `n` more passes have started.
  void wait_passes(int n) {
    std::unique_lock lock(mutex);
    // With passes at 5 and n at 2 the target is 7. Pass 6 starts after this call and sees what the
    // test set before it, and the start of pass 7 shows that pass 6 is over. So 2 is the least
    // that guarantees one complete pass; with 1 the pass may have only begun.
    int target = passes + n;
    passed.wait(lock, [&] { return passes >= target; });
  }
};

// Passes come 5 ms apart, which keeps the waits short. The script must come from new_script(), as
// enumerators() needs a shared owner.
source::SourceManagerOptions fast(Script& script) { return {script.enumerators(), std::chrono::milliseconds(5)}; }

std::shared_ptr<Script> new_script() { return std::make_shared<Script>(); }

// "Is this the one I was given?" over ids as the enumerators make them: a camera's by-id link
// is the device's own (udev makes it from its vendor, model and serial); under a by-path link
// or a bare node the name must be the one it had. Other kinds answer by id.
TEST(SameDevice, ACameraIsKnownByItsByIdLinkElseByItsNameToo) {
  using tavmir_capture::SourceKind;
  struct Case {
    SourceKind kind;
    std::string id;
    std::string name;
    // Empty when no earlier name is known. The id then has to suffice, so even "Other Camera" at
    // /dev/video63 counts as the same device.
    std::optional<std::string> name_was;
    bool same;
  };
  const std::string by_id = "/dev/v4l/by-id/usb-Vendor_Camera_A_200901010001-video-index0";
  const std::string by_path = "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:2:1.0-video-index0";
  // The by-id rule looks for the directory v4l/by-id, not just the words: the link under
  // /tmp/dev/v4l/by-id/ passes despite a new name, while /dev/by-id/video63 is treated as a bare
  // node and fails on its name.
  const Case cases[] = {
      {SourceKind::camera(), "/dev/video63", "Camera A", "Camera A", true},
      {SourceKind::camera(), "/dev/video63", "Other Camera", "Camera A", false},
      {SourceKind::camera(), by_path, "Other Camera", "Camera A", false},
      {SourceKind::camera(), by_path, "Camera A", "Camera A", true},
      {SourceKind::camera(), by_id, "Camera A (renamed)", "Camera A", true},
      {SourceKind::camera(), "/tmp/dev/v4l/by-id/usb-Vendor_Camera_A-video-index0", "B", "A", true},
      {SourceKind::camera(), "/dev/by-id/video63", "Other Camera", "Camera A", false},
      {SourceKind::camera(), "/dev/video63", "Other Camera", std::nullopt, true},
      {SourceKind::microphone(), "alsa_input.pci-0000_00_1f.3.analog-stereo", "Other", "Built-in Audio", true},
      {SourceKind::display(), "DP-1", "Other", "DP-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.name);
    EXPECT_EQ(tavmir_capture::same_device(c.kind, c.id, c.name, c.name_was), c.same);
  }
}

TEST(SourceManager, BroadcastsOnlyWhatChangedAfterTheFirstList) {
  auto owned = new_script();
  Script& script = *owned;
  // Set before the manager is made, because its constructor takes the first list.
  script.microphones = {mic("a"), mic("b")};
  SourceManager manager(fast(script));
  auto updates = manager.subscribe();
  EXPECT_EQ(describe(manager.sources()), (std::vector<std::string>{"a/mic connected authorized", "b/mic connected authorized"}));

  // Three starts mean that at least two whole passes have run over the unchanged list.
  script.wait_passes(3);
  EXPECT_FALSE(updates.try_recv()) << "neither the first list nor an unchanged pass is broadcast";

  {
    std::lock_guard lock(script.mutex);
    // Both changes are made in one assignment under the lock, so a single pass sees c arrive and b
    // leave, and one update carries both. The new object for a has the same id, status and access,
    // so it is no change.
    script.microphones = {mic("a"), mic("c")};
  }
  auto changes = updates.blocking_recv();
  // New sources come before those gone. The entry for b keeps the access it last had, so it still
  // reads "authorized" while disconnected.
  EXPECT_EQ(describe(changes), (std::vector<std::string>{"c/mic connected authorized", "b/mic disconnected authorized"}));
  EXPECT_EQ(describe(manager.sources()), (std::vector<std::string>{"a/mic connected authorized", "c/mic connected authorized"}));

  // Access to microphones goes: one update holding every microphone.
  {
    std::lock_guard lock(script.mutex);
    // The sources themselves stay the same. Only their access flag differs, which is enough for
    // the merge to report each of them.
    script.microphone_access = false;
  }
  EXPECT_EQ(describe(updates.blocking_recv()), (std::vector<std::string>{"a/mic connected", "c/mic connected"}));
  // The new access state is now the current one, so the following passes must not report it again.
  script.wait_passes(2);
  EXPECT_FALSE(updates.try_recv());
}

TEST(SourceManager, AFailedPassKeepsTheListAndTheNextOneGoesOn) {
  tavmir_test_log::Capture log;
  auto owned = new_script();
  Script& script = *owned;
  script.microphones = {mic("a")};
  SourceManager manager(fast(script));
  auto updates = manager.subscribe();
  {
    std::lock_guard lock(script.mutex);
    script.fail = true;
    // Emptied together with the failure, so the removal of a cannot be noticed while the passes
    // fail. A failed pass that was taken for an empty list would show up as a disconnecting.
    script.microphones = {};
  }
  script.wait_passes(2);  // a failed one has ended
  EXPECT_EQ(describe(manager.sources()), (std::vector<std::string>{"a/mic connected authorized"}));
  {
    std::lock_guard lock(script.mutex);
    script.fail = false;
  }
  // The first pass that succeeds is compared with the list kept from before the failure, so the
  // removal is late but not lost.
  EXPECT_EQ(describe(updates.blocking_recv()), (std::vector<std::string>{"a/mic disconnected authorized"}));
  bool logged = false;
  for (const auto& line : log.records()) {
    // Searches all records, as every failed pass may log and other lines may lie between.
    logged |= line.target == "tavmir_capture::windows::source" && line.level == tavmir_log::Level::Error &&
              line.message == "Error updating sources: the sound server went away";
  }
  EXPECT_TRUE(logged);
}

TEST(SourceManager, AChangeThatNobodyReceivesIsToldAndForgotten) {
  tavmir_test_log::Capture log;
  auto owned = new_script();
  Script& script = *owned;
  // Nobody has subscribed yet, so the first change has no receiver.
  SourceManager manager(fast(script));
  {
    std::lock_guard lock(script.mutex);
    script.microphones = {mic("a")};
  }
  // By the second start the pass that found a has ended, and its update has been tried and dropped
  // before the subscription below.
  script.wait_passes(2);
  auto updates = manager.subscribe();
  script.wait_passes(2);
  // The merged list was kept although the sending failed, so a is already current and later passes
  // see no difference. A late subscriber learns of it from sources(), not from an update.
  EXPECT_FALSE(updates.try_recv()) << "not sent again";
  bool told = false;
  for (const auto& line : log.records()) {
    told |= line.level == tavmir_log::Level::Debug && line.message == "Error sending source updates: channel closed";
  }
  EXPECT_TRUE(told);
}

TEST(SourceManager, TheFirstEnumerationsErrorIsTheManagers) {
  auto owned = new_script();
  Script& script = *owned;
  script.fail = true;
  // The first enumeration runs inside the constructor, and its exception reaches the caller with
  // its type intact. A failure in a later pass is only logged.
  EXPECT_THROW(SourceManager manager(fast(script)), std::runtime_error);
}

TEST(SourceManager, AReceiverThatFallsBehindLearnsHowMuchItLost) {
  auto owned = new_script();
  Script& script = *owned;
  SourceManager manager(fast(script));
  auto updates = manager.subscribe();
  for (int i = 0; i < 40; ++i) {
    {
      std::lock_guard lock(script.mutex);
      // A new id each round makes every round a change: from the second on, one microphone arrives
      // and the one before it leaves.
      script.microphones = {mic("m" + std::to_string(i))};
    }
    // Gives each change a complete pass of its own. Without the wait several could fall into one
    // pass, and fewer than 40 updates would be sent.
    script.wait_passes(2);
  }
  // Nothing was read during the loop, so the channel has dropped the oldest updates. The first
  // read reports that loss before it hands out any that remain.
  EXPECT_THROW(updates.try_recv(), tavmir_async::Lagged);
}

TEST(SourceManager, ReceiversKeepTheUpdatesComingAfterTheManagerIsGone) {
  auto owned = new_script();
  Script& script = *owned;
  // Declared outside the block so that it outlives the manager, and optional so that it can be
  // dropped explicitly at the end.
  std::optional<tavmir_async::broadcast::Receiver<source::SourceUpdate>> updates;
  {
    SourceManager manager(fast(script));
    updates.emplace(manager.subscribe());
  }
  {
    std::lock_guard lock(script.mutex);
    // Changed only after the manager is destroyed, so the update below must come from a pass that
    // ran without it.
    script.microphones = {mic("late")};
  }
  EXPECT_EQ(describe(updates->blocking_recv()), (std::vector<std::string>{"late/mic connected authorized"}));
  // Drops the last receiver. The enumerators share ownership of the script, so a pass still under
  // way may use it even after this test has returned.
  updates.reset();
  // The watcher ends by itself now; nothing to wait for here.
}

}  // namespace source_manager_test
