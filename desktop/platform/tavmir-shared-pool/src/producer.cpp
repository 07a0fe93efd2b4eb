#include "tavmir_shared_pool/producer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <limits>
#include <map>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared_memory.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_named_lock/named_lock.hpp"
#include "tavmir_shared_pool/sweep.hpp"

namespace tavmir_shared_pool {

namespace detail {

namespace {

constexpr std::string_view kPoolTarget = "tavmir_shared_pool::producer::pool";
constexpr std::string_view kBufferTarget = "tavmir_shared_pool::producer::buffer";

std::string random_suffix() {
  std::random_device random;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", random());
  return out;
}

// Idle buffers go back to the system after this long (or twice the delay), looked for at
// most this often.
constexpr std::uint64_t kBufferIdleMs = 2000;
constexpr std::uint64_t kBufferIdleCheckMs = 500;

}  // namespace

struct PoolEntry {
  // Absent while the buffer is handed out: the SharedBuffer holds it then.
  std::unique_ptr<SharedMemory> mapping;
  std::chrono::steady_clock::time_point handed_out_at;
  // When it last came back: idle from then on.
  std::chrono::steady_clock::time_point returned_at;
  std::uint32_t version = 0;
  bool in_use = false;
  // Whether it waits out the delay from its return: it was shared, or the pool delays all.
  bool delayed = true;
  std::string name;
};

// The buffers of one size class by index. An index is never used twice, not even after its
// buffer was given back: a consumer may still hold a descriptor of the old object under
// that name.
struct SizeClass {
  std::map<std::uint64_t, PoolEntry> entries;
  std::uint64_t next_index = 0;
  // The first entries by index that never go back idle: the sum of the class's keeps.
  std::uint64_t kept = 0;
};

struct PoolState : std::enable_shared_from_this<PoolState> {
  PoolState(SharedPoolConfig c, Clock k);
  ~PoolState();

  SharedBuffer allocate(std::uint64_t size);
  void free(const SharedBufferRef& ref, std::unique_ptr<SharedMemory> mapping, bool shared);

  std::mutex mutex;
  const SharedPoolConfig config;
  const std::string scope;
  const Clock clock;
  std::unordered_map<std::uint64_t, SizeClass> classes;
  std::atomic<std::uint64_t> given_back{0};
  // Held from before the first object to the end: what tells a sweep that the pool lives.
  std::optional<tavmir_named_lock::NamedLock> pool_lock;
  std::optional<tavmir_named_lock::NamedLockGuard> pool_guard;

  // Unlinks and closes the buffers that nobody took for kBufferIdleMs: the idle reaper's
  // work, the unmaps outside the pool's lock, so that neither a source asking for a buffer
  // nor one giving one back pays for them.
  void give_back_idle();

 private:
  std::optional<SharedBuffer> reuse(SizeClass& size_class, std::uint64_t size, std::uint64_t length);
  void take_pool_lock();
};

namespace {

// One thread for the process's pools, every kBufferIdleCheckMs while a pool lives: a
// source that stops asking still gives back what its peak left idle. It ends once no pool
// is left, and the next pool starts it again. A pool is reaped under the reaper's lock and
// leaves the list under it, first thing at its end: the reaper never holds a pool up.
class IdleReaper {
 public:
  static IdleReaper& get() {
    static IdleReaper* reaper = new IdleReaper();  // never destroyed: its thread may outlive main
    return *reaper;
  }
  void add(PoolState* pool) {
    std::lock_guard lock(mutex_);
    pools_.push_back(pool);
    if (running_) return;
    running_ = true;
    tavmir::thread::spawn("shared-pool-idle", [this] { run(); });
  }
  void remove(PoolState* pool) {
    std::lock_guard lock(mutex_);
    std::erase(pools_, pool);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait_for(lock, std::chrono::milliseconds(kBufferIdleCheckMs));
      if (pools_.empty()) {
        running_ = false;
        return;
      }
      for (PoolState* pool : pools_) pool->give_back_idle();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<PoolState*> pools_;
  bool running_ = false;
};

}  // namespace

void PoolState::take_pool_lock() {
  if (pool_guard) return;
  try {
    pool_lock.emplace(std::string(kPoolLockPrefix) + scope, false);
    pool_guard.emplace(pool_lock->try_lock());
  } catch (const std::exception&) {
    pool_lock.reset();
    throw tavmir::Error::context_over(std::current_exception(), "Failed to take the shared pool's lock");
  }
  // The first allocation of a pool cleans up after pools that died before it.
  sweep_dead_pools();
}

std::optional<SharedBuffer> PoolState::reuse(SizeClass& size_class, std::uint64_t size, std::uint64_t length) {
  for (auto& [index, entry] : size_class.entries) {
    if (entry.in_use) continue;
    const auto now = now_of(clock);
    // Counted from when it came back: a buffer handed out long ago and let go only now (a
    // frame that waited in a lane, then was sent) gives its consumer the whole delay.
    if (entry.delayed && elapsed_ms(now, entry.returned_at) < config.delay_ms) continue;
    // The consumer lock is probed through the object's own descriptor, which the mapping
    // keeps; an entry without its mapping lost it in a failed give-back.
    if (!entry.mapping) throw tavmir::Error(fmt::format("Shared memory not found for buffer index {}", index));
    const int consumer_lock = entry.mapping->fd();
    bool locked = false;
    try {
      locked = try_flock(consumer_lock);
    } catch (const std::exception& e) {
      throw tavmir::Error(
          fmt::format("Failed to check consumer lock status: Failed to lock named lock ({})", e.what()));
    }
    if (!locked) continue;  // a consumer still reads it
    // Written while the probe holds the lock: a consumer that takes the lock after this
    // reads the new version and knows the buffer is not the one it was sent.
    const std::uint32_t version = entry.version + 1;
    entry.mapping->write_version(version);
    unflock(consumer_lock);
    auto ref = SharedBufferRef::create(scope, size, index, version);
    entry.in_use = true;
    entry.handed_out_at = now;
    entry.version = version;
    return SharedBuffer(std::move(ref), length, std::move(entry.mapping), shared_from_this());
  }
  return std::nullopt;
}

void PoolState::give_back_idle() {
  std::vector<PoolEntry> idle;
  {
    std::lock_guard lock(mutex);
    const auto now = now_of(clock);
    const std::uint64_t idle_ms = std::max<std::uint64_t>(kBufferIdleMs, 2 * config.delay_ms);
    for (auto& [size, size_class] : classes) {  // a class stays, with the next index it gives
      auto& entries = size_class.entries;
      std::uint64_t rank = 0;
      for (auto e = entries.begin(); e != entries.end(); ++rank) {
        const PoolEntry& entry = e->second;
        if (rank >= size_class.kept && !entry.in_use &&
            elapsed_ms(now, std::max(entry.handed_out_at, entry.returned_at)) >= idle_ms) {
          idle.push_back(std::move(e->second));
          e = entries.erase(e);
        } else {
          ++e;
        }
      }
    }
  }
  if (idle.empty()) return;
  for (auto& entry : idle) {
    if (!config.memfd) ::shm_unlink(("/" + entry.name).c_str());
    entry.mapping.reset();
  }
  given_back.fetch_add(idle.size(), std::memory_order_release);
  tavmir_log::debug(kPoolTarget, "Gave back {} idle shared buffers of {}", idle.size(), scope);
}

PoolState::PoolState(SharedPoolConfig c, Clock k)
    : config(std::move(c)),
      scope(config.memfd ? memfd_scope(config.scope + "-" + random_suffix(), static_cast<std::uint32_t>(::getpid()))
                         : config.scope + "-" + random_suffix()),
      clock(std::move(k)) {
  IdleReaper::get().add(this);
}

SharedBuffer PoolState::allocate(std::uint64_t length) {
  if (length == 0) throw SharedMemoryError::other("Size must be greater than 0");
  const std::uint64_t size = tavmir_shared_pool::size_class(length);
  std::lock_guard lock(mutex);
  auto& size_class = classes[size];
  if (auto reused = reuse(size_class, size, length)) return std::move(*reused);

  auto ref = SharedBufferRef::create(scope, size, size_class.next_index, 0);
  // A memfd pool leaves nothing behind to sweep.
  if (!config.memfd) take_pool_lock();
  auto mapping = std::make_unique<SharedMemory>(create_buffer(ref.buffer_id(), size, config.memfd));
  mapping->write_version(0);
  PoolEntry entry;
  entry.handed_out_at = now_of(clock);
  entry.in_use = true;
  entry.name = mapping->name();
  size_class.entries.emplace(size_class.next_index++, std::move(entry));
  return SharedBuffer(std::move(ref), length, std::move(mapping), shared_from_this());
}

void PoolState::free(const SharedBufferRef& ref, std::unique_ptr<SharedMemory> mapping, bool shared) {
  std::lock_guard lock(mutex);
  auto it = classes.find(ref.size);
  if (it == classes.end()) throw tavmir::Error(fmt::format("No entry for buffer size {}", ref.size));
  auto entry_it = it->second.entries.find(ref.index);
  if (entry_it == it->second.entries.end()) {
    throw tavmir::Error(fmt::format("Buffer index out of bounds: {} >= {}", ref.index, it->second.next_index));
  }
  PoolEntry& entry = entry_it->second;
  entry.in_use = false;
  entry.delayed = shared || !config.delay_shared_only;
  entry.mapping = std::move(mapping);
  const auto now = now_of(clock);
  entry.returned_at = now;
  tavmir_log::trace(kPoolTarget, "freed up memory for buffer {}", ref.buffer_id());
}

PoolState::~PoolState() {
  IdleReaper::get().remove(this);
  if (config.delay_drop) {
    const auto now = now_of(clock);
    std::uint64_t wait = 0;
    for (const auto& [size, size_class] : classes) {
      for (const auto& [index, entry] : size_class.entries) {
        if (!entry.delayed) continue;
        const std::uint64_t elapsed = elapsed_ms(now, entry.handed_out_at);
        if (elapsed < config.delay_ms) wait = std::max(wait, config.delay_ms - elapsed);
      }
    }
    if (wait > 0) {
      tavmir_log::info(kPoolTarget, "Delaying shared memory drop for {} ms", wait);
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
  }
  // The names go; views that other processes hold stay valid.
  for (auto& [size, size_class] : classes) {
    for (auto& [index, entry] : size_class.entries) {
      if (!config.memfd) ::shm_unlink(("/" + entry.name).c_str());
      entry.mapping.reset();
    }
  }
  if (pool_guard) {
    std::error_code ec;
    std::filesystem::remove(pool_lock->path(), ec);
    pool_guard.reset();
  }
}

}  // namespace detail

std::uint64_t size_class(std::uint64_t length) {
  constexpr std::uint64_t kPage = 4096;
  const std::uint64_t object = length + detail::kHeaderSize;
  if (length > std::numeric_limits<std::uint64_t>::max() / 2 || object <= kPage) {
    return object <= kPage ? kPage - detail::kHeaderSize : length;
  }
  const std::uint64_t step = std::max(kPage, std::bit_floor(object) / 4);
  return (object + step - 1) / step * step - detail::kHeaderSize;
}

SharedPool::SharedPool(SharedPoolConfig config, Clock clock)
    : state_(std::make_shared<detail::PoolState>(std::move(config), std::move(clock))) {}

SharedBuffer SharedPool::allocate(std::uint64_t size) const { return state_->allocate(size); }

const std::string& SharedPool::scope() const { return state_->scope; }

KeptBuffers SharedPool::keep(std::uint64_t size, std::uint32_t count) const { return {state_, size, count}; }

bool SharedPool::holds(std::uint64_t size, std::uint64_t index) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->classes.find(size);
  return it != state_->classes.end() && it->second.entries.contains(index);
}

std::uint64_t SharedPool::given_back() const { return state_->given_back.load(std::memory_order_acquire); }

KeptBuffers::KeptBuffers(std::shared_ptr<detail::PoolState> pool, std::uint64_t size, std::uint32_t count)
    : pool_(std::move(pool)), size_(size) {
  set(count);
}

KeptBuffers::KeptBuffers(KeptBuffers&& other) noexcept
    : pool_(std::move(other.pool_)), size_(other.size_), count_(std::exchange(other.count_, 0)) {}

KeptBuffers& KeptBuffers::operator=(KeptBuffers&& other) noexcept {
  if (this != &other) {
    set(0);
    pool_ = std::move(other.pool_);
    size_ = other.size_;
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

KeptBuffers::~KeptBuffers() { set(0); }

void KeptBuffers::set(std::uint32_t count) {
  if (!pool_ || count == count_) return;
  std::lock_guard lock(pool_->mutex);
  auto& size_class = pool_->classes[size_];
  size_class.kept = size_class.kept + count - count_;
  count_ = count;
}

SharedBuffer::SharedBuffer(SharedBufferRef ref, std::uint64_t length, std::unique_ptr<detail::SharedMemory> mapping,
                           std::shared_ptr<detail::PoolState> pool)
    : ref_(std::move(ref)), length_(length), mapping_(std::move(mapping)), pool_(std::move(pool)) {}

SharedBuffer::SharedBuffer(SharedBuffer&& other) noexcept
    : ref_(std::move(other.ref_)),
      length_(other.length_),
      mapping_(std::move(other.mapping_)),
      pool_(std::move(other.pool_)),
      shared_(other.shared()) {}

SharedBuffer& SharedBuffer::operator=(SharedBuffer&& other) noexcept {
  if (this != &other) {
    give_back();
    ref_ = std::move(other.ref_);
    length_ = other.length_;
    mapping_ = std::move(other.mapping_);
    pool_ = std::move(other.pool_);
    shared_.store(other.shared(), std::memory_order_release);
  }
  return *this;
}

SharedBuffer::~SharedBuffer() { give_back(); }

void SharedBuffer::give_back() {
  if (!pool_) return;
  auto pool = std::move(pool_);
  try {
    pool->free(ref_, std::move(mapping_), shared());
  } catch (const std::exception& e) {
    tavmir_log::error(detail::kBufferTarget, "Failed to free shared buffer: {}", e.what());
  }
  mapping_.reset();
}

const SharedBufferRef& SharedBuffer::share() const {
  shared_.store(true, std::memory_order_release);
  return ref_;
}

std::span<const std::uint8_t> SharedBuffer::as_slice() const {
  if (!mapping_) tavmir::fatal("SharedBuffer has been dropped");
  return {mapping_->data() + detail::kHeaderSize, static_cast<std::size_t>(length_)};
}

std::span<std::uint8_t> SharedBuffer::as_mut_slice() {
  if (!mapping_) tavmir::fatal("SharedBuffer has been dropped");
  return {mapping_->data() + detail::kHeaderSize, static_cast<std::size_t>(length_)};
}

int SharedBuffer::descriptor() const {
  if (!mapping_) tavmir::fatal("SharedBuffer has been dropped");
  return mapping_->fd();
}

std::uint64_t SharedBuffer::object_size() const {
  if (!mapping_) tavmir::fatal("SharedBuffer has been dropped");
  return mapping_->mapped_size();
}

std::uint64_t SharedBuffer::payload_offset() { return detail::kHeaderSize; }

}  // namespace tavmir_shared_pool
