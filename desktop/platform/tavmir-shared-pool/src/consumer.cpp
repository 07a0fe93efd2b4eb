#include "tavmir_shared_pool/consumer.hpp"

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "shared_memory.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_shared_pool/sweep.hpp"

namespace tavmir_shared_pool {

namespace detail {

namespace {

constexpr std::string_view kConsumerPoolTarget = "tavmir_shared_pool::consumer::pool";
constexpr std::uint64_t kIdleMs = 1000;

using Key = std::tuple<std::string, std::uint64_t, std::uint64_t>;

Key key_of(const SharedBufferRef& ref) { return {ref.scope, ref.size, ref.index}; }

std::optional<SharedMemory> open_mapping(const SharedBufferRef& ref) {
  try {
    if (ref.size == 0) throw SharedMemoryError::other("Size must be greater than 0");
    // Names come from packets: only what our pools make may reach the file system.
    if (!is_plain_scope(ref.scope)) throw SharedMemoryError::other("Invalid shared buffer scope");
    if (ref.size > std::numeric_limits<std::uint64_t>::max() - kHeaderSize) {
      throw SharedMemoryError::other("Size is too large");
    }
    return SharedMemory::open(object_name(ref.buffer_id()), ref.size + kHeaderSize);
  } catch (const SharedMemoryError& e) {
    tavmir_log::warn(kConsumerPoolTarget, "Failed to open shared memory: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

// A buffer known to this process: open in a view, or cached after its last view went.
// An entry with neither is removed: scopes are per pool, so kept entries would pile up.
struct ConsumerEntry {
  std::unique_ptr<SharedMemory> mapping;
  std::optional<std::chrono::steady_clock::time_point> released_at;
  bool in_use = false;
};

struct ConsumerState : std::enable_shared_from_this<ConsumerState> {
  explicit ConsumerState(Clock c) : clock(std::move(c)) {}

  std::optional<SharedBufferView> open(const SharedBufferRef& ref);
  void release(const SharedBufferRef& ref, std::unique_ptr<SharedMemory> mapping);
  void collect_garbage();

  std::mutex mutex;
  const Clock clock;
  std::map<Key, ConsumerEntry> entries;
};

std::optional<SharedBufferView> ConsumerState::open(const SharedBufferRef& ref) {
  std::lock_guard lock(mutex);
  const Key key = key_of(ref);
  auto it = entries.find(key);
  if (it != entries.end() && it->second.in_use) {
    throw tavmir::Error(fmt::format("Buffer {} is already in use", ref.buffer_id()));
  }

  std::unique_ptr<SharedMemory> mapping;
  if (it != entries.end() && it->second.mapping) {
    mapping = std::move(it->second.mapping);
  } else {
    auto opened = open_mapping(ref);
    if (!opened) return std::nullopt;
    mapping = std::make_unique<SharedMemory>(std::move(*opened));
  }
  // From here every way out but success leaves the buffer unknown.
  auto forget = [&] {
    if (it != entries.end()) entries.erase(it);
  };

  if (mapping->read_version() != ref.version) {
    forget();
    return std::nullopt;
  }
  bool locked = false;
  try {
    locked = try_flock(mapping->fd());
  } catch (const std::exception& e) {
    forget();
    throw tavmir::Error(fmt::format("Failed to acquire consumer lock: Failed to lock named lock ({})", e.what()));
  }
  if (!locked) {
    forget();
    throw tavmir::Error("Consumer lock is already held by another process");
  }
  // The producer writes a new version only while it holds this lock: read under the lock,
  // the version tells whether the buffer was handed out again since the first read.
  if (mapping->read_version() != ref.version) {
    unflock(mapping->fd());
    forget();
    return std::nullopt;
  }

  if (it == entries.end()) it = entries.emplace(key, ConsumerEntry{}).first;
  it->second.in_use = true;
  return SharedBufferView(ref, std::move(mapping), shared_from_this());
}

void ConsumerState::release(const SharedBufferRef& ref, std::unique_ptr<SharedMemory> mapping) {
  std::lock_guard lock(mutex);
  // Unlocked under the pool's mutex, before the mapping goes back: the lock belongs to the
  // mapping's open file, which the next view of this buffer in this process shares.
  unflock(mapping->fd());
  auto it = entries.find(key_of(ref));
  if (it == entries.end()) tavmir::fatal("Entry not found");
  it->second.in_use = false;
  it->second.mapping = std::move(mapping);
  it->second.released_at = now_of(clock);
}

void ConsumerState::collect_garbage() {
  sweep_dead_pools();
  std::lock_guard lock(mutex);
  const auto now = now_of(clock);
  std::erase_if(entries, [&](const auto& item) {
    const ConsumerEntry& entry = item.second;
    return !entry.in_use && entry.released_at && elapsed_ms(now, *entry.released_at) > kIdleMs;
  });
}

}  // namespace detail

ConsumerPool::ConsumerPool(Clock clock) : state_(std::make_shared<detail::ConsumerState>(std::move(clock))) {}

std::optional<SharedBufferView> ConsumerPool::open(const SharedBufferRef& ref) const { return state_->open(ref); }

void ConsumerPool::collect_garbage() const { state_->collect_garbage(); }

std::size_t ConsumerPool::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

SharedBufferView::SharedBufferView(SharedBufferRef ref, std::unique_ptr<detail::SharedMemory> mapping,
                                   std::shared_ptr<detail::ConsumerState> pool)
    : ref_(std::move(ref)), mapping_(std::move(mapping)), pool_(std::move(pool)) {}

SharedBufferView::SharedBufferView(SharedBufferView&&) noexcept = default;

SharedBufferView& SharedBufferView::operator=(SharedBufferView&& other) noexcept {
  if (this != &other) {
    release();
    ref_ = std::move(other.ref_);
    mapping_ = std::move(other.mapping_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

SharedBufferView::~SharedBufferView() { release(); }

void SharedBufferView::release() {
  if (!pool_) return;
  auto pool = std::move(pool_);
  if (!mapping_) tavmir::fatal("SharedBufferView has been dropped");
  pool->release(ref_, std::move(mapping_));
}

std::span<const std::uint8_t> SharedBufferView::as_slice() const {
  if (!mapping_) tavmir::fatal("SharedBuffer has been dropped");
  return {mapping_->data() + detail::kHeaderSize, static_cast<std::size_t>(ref_.size)};
}

}  // namespace tavmir_shared_pool
