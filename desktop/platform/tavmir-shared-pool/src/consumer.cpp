#include "tavmir_shared_pool/consumer.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "shared_memory.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_shared_pool/sweep.hpp"

namespace tavmir_shared_pool {

namespace detail {

namespace {

constexpr std::string_view kConsumerPoolTarget = "tavmir_shared_pool::consumer::pool";
constexpr std::uint64_t kIdleMs = 1000;
constexpr std::uint64_t kWarnEveryMs = 1000;

using Key = std::tuple<std::string, std::uint64_t, std::uint64_t>;

Key key_of(const SharedBufferRef& ref) { return {ref.scope, ref.size, ref.index}; }

// What a reference names, checked before anything is opened; the cause when it is not ours.
std::optional<std::string> refusal(const SharedBufferRef& ref) {
  if (ref.size == 0) return "Size must be greater than 0";
  // Names come from packets: only what our pools make may reach the file system.
  if (!is_plain_scope(ref.scope)) return "Invalid shared buffer scope";
  if (ref.size > std::numeric_limits<std::uint64_t>::max() - kHeaderSize) return "Size is too large";
  return std::nullopt;
}

std::optional<SharedObject> open_object(const SharedBufferRef& ref) {
  try {
    if (const auto pid = memfd_holder(ref.scope)) {
      return SharedObject::open_held(*pid, object_name(ref.buffer_id()), ref.size + kHeaderSize);
    }
    return SharedObject::open(object_name(ref.buffer_id()), ref.size + kHeaderSize);
  } catch (const SharedMemoryError& e) {
    tavmir_log::warn(kConsumerPoolTarget, "Failed to open shared memory: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

// A buffer known to this process: open in a view, or cached after its last view went.
// An entry with neither is removed: scopes are per pool, so kept entries would pile up.
struct ConsumerEntry {
  std::unique_ptr<SharedObject> object;
  std::optional<std::chrono::steady_clock::time_point> released_at;
  bool in_use = false;
  bool holds() const { return in_use || object != nullptr; }
};

struct ConsumerState : std::enable_shared_from_this<ConsumerState> {
  explicit ConsumerState(Clock c) : clock(std::move(c)) {}

  std::optional<SharedBufferView> open(const SharedBufferRef& ref);
  void release(const SharedBufferRef& ref, std::unique_ptr<SharedObject> object);
  void collect_garbage();

  std::mutex mutex;
  const Clock clock;
  std::map<Key, ConsumerEntry> entries;
  // The bounds' warning: when it was last logged, and the refusals since.
  std::optional<std::chrono::steady_clock::time_point> warned_at;
  std::uint64_t unwarned = 0;

 private:
  void make_room(const SharedBufferRef& ref);
  [[noreturn]] void refuse(const SharedBufferRef& ref);
};

// Buffers and bytes held by the entries of `scope` (all scopes without one).
struct Held {
  std::size_t buffers = 0;
  std::uint64_t bytes = 0;
};

namespace {

Held held_by(const std::map<Key, ConsumerEntry>& entries, const std::string* scope) {
  Held out;
  auto it = scope ? entries.lower_bound(Key{*scope, 0, 0}) : entries.begin();
  for (; it != entries.end(); ++it) {
    if (scope && std::get<0>(it->first) != *scope) break;
    if (!it->second.holds()) continue;
    ++out.buffers;
    out.bytes += std::get<1>(it->first);
  }
  return out;
}

// The idle cached entry of `scope` (any scope without one) released longest ago.
std::map<Key, ConsumerEntry>::iterator oldest_idle(std::map<Key, ConsumerEntry>& entries,
                                                   const std::string* scope) {
  auto found = entries.end();
  auto it = scope ? entries.lower_bound(Key{*scope, 0, 0}) : entries.begin();
  for (; it != entries.end(); ++it) {
    if (scope && std::get<0>(it->first) != *scope) break;
    const ConsumerEntry& e = it->second;
    if (e.in_use || !e.object) continue;
    if (found == entries.end() || e.released_at < found->second.released_at) found = it;
  }
  return found;
}

}  // namespace

void ConsumerState::refuse(const SharedBufferRef& ref) {
  ++unwarned;
  const auto now = now_of(clock);
  if (!warned_at || elapsed_ms(now, *warned_at) >= kWarnEveryMs) {
    tavmir_log::warn(kConsumerPoolTarget,
                     "Dropped {} shared buffers past the bounds, the last of {}: one service may hold {} buffers "
                     "and {} bytes, all services {} buffers and {} bytes",
                     unwarned, tavmir::utf8::cut(ref.scope), kMaxScopeBuffers, kMaxScopeBytes, kMaxBuffers, kMaxBytes);
    warned_at = now;
    unwarned = 0;
  }
  throw BoundExceeded(fmt::format("Shared buffer of {} ({} bytes) is past the bounds of what services may hold",
                                  tavmir::utf8::cut(ref.scope), ref.size));
}

// Before a buffer is opened: room for it within the bounds, the idle cached buffers (of its
// scope first) closed as needed.
void ConsumerState::make_room(const SharedBufferRef& ref) {
  if (ref.size > kMaxScopeBytes) refuse(ref);
  for (;;) {
    const Held scope = held_by(entries, &ref.scope);
    if (scope.buffers < kMaxScopeBuffers && scope.bytes + ref.size <= kMaxScopeBytes) break;
    auto idle = oldest_idle(entries, &ref.scope);
    if (idle == entries.end()) refuse(ref);
    entries.erase(idle);
  }
  for (;;) {
    const Held all = held_by(entries, nullptr);
    if (all.buffers < kMaxBuffers && all.bytes + ref.size <= kMaxBytes) break;
    auto idle = oldest_idle(entries, nullptr);
    if (idle == entries.end()) refuse(ref);
    entries.erase(idle);
  }
}

std::optional<SharedBufferView> ConsumerState::open(const SharedBufferRef& ref) {
  std::lock_guard lock(mutex);
  const Key key = key_of(ref);
  auto it = entries.find(key);
  if (it != entries.end() && it->second.in_use) {
    throw tavmir::Error(fmt::format("Buffer {} is already in use", ref.buffer_id()));
  }

  // A cached descriptor serves while its object keeps its size; a producer that shrank it
  // meanwhile gets it opened again by name.
  std::unique_ptr<SharedObject> object;
  if (it != entries.end() && it->second.object && it->second.object->intact()) {
    object = std::move(it->second.object);
  } else {
    if (it != entries.end()) {
      entries.erase(it);
      it = entries.end();
    }
    if (auto why = refusal(ref)) {
      tavmir_log::warn(kConsumerPoolTarget, "Failed to open shared memory: {}", *why);
      return std::nullopt;
    }
    make_room(ref);
    auto opened = open_object(ref);
    if (!opened) return std::nullopt;
    object = std::make_unique<SharedObject>(std::move(*opened));
  }
  // From here every way out but success leaves the buffer unknown.
  auto forget = [&] {
    if (it != entries.end()) entries.erase(it);
  };

  if (object->read_version() != ref.version) {
    forget();
    return std::nullopt;
  }
  bool locked = false;
  try {
    locked = try_flock(object->fd());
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
  if (object->read_version() != ref.version) {
    unflock(object->fd());
    forget();
    return std::nullopt;
  }

  if (it == entries.end()) it = entries.emplace(key, ConsumerEntry{}).first;
  it->second.in_use = true;
  return SharedBufferView(ref, std::move(object), shared_from_this());
}

void ConsumerState::release(const SharedBufferRef& ref, std::unique_ptr<SharedObject> object) {
  std::lock_guard lock(mutex);
  // Unlocked under the pool's mutex, before the descriptor goes back: the lock belongs to
  // the object's open file, which the next view of this buffer in this process shares.
  unflock(object->fd());
  auto it = entries.find(key_of(ref));
  if (it == entries.end()) tavmir::fatal("Entry not found");
  it->second.in_use = false;
  it->second.object = std::move(object);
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

SharedBufferView::SharedBufferView(SharedBufferRef ref, std::unique_ptr<detail::SharedObject> object,
                                   std::shared_ptr<detail::ConsumerState> pool)
    : ref_(std::move(ref)), object_(std::move(object)), pool_(std::move(pool)) {}

SharedBufferView::SharedBufferView(SharedBufferView&&) noexcept = default;

SharedBufferView& SharedBufferView::operator=(SharedBufferView&& other) noexcept {
  if (this != &other) {
    release();
    ref_ = std::move(other.ref_);
    object_ = std::move(other.object_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

SharedBufferView::~SharedBufferView() { release(); }

void SharedBufferView::release() {
  if (!pool_) return;
  auto pool = std::move(pool_);
  if (!object_) tavmir::fatal("SharedBufferView has been dropped");
  pool->release(ref_, std::move(object_));
}

void SharedBufferView::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  read_rows(offset, out.size(), out.size(), 1, out);
}

void SharedBufferView::read_rows(std::uint64_t offset, std::size_t row_bytes, std::size_t bytes_per_row,
                                 std::size_t rows, std::span<std::uint8_t> out) const {
  if (!object_) tavmir::fatal("SharedBuffer has been dropped");
  if (rows == 0 || row_bytes == 0) return;
  // In 128 bits: the arguments may come from a packet.
  using Wide = unsigned __int128;
  const Wide end = Wide{offset} + Wide{rows - 1} * bytes_per_row + row_bytes;
  if (bytes_per_row < row_bytes || end > ref_.size || Wide{rows} * row_bytes > out.size()) {
    throw tavmir::Error(fmt::format("Rows of {} bytes, {} apart, {} of them from byte {}, do not lie inside shared "
                                    "buffer {} of {} bytes or do not fit {} bytes",
                                    row_bytes, bytes_per_row, rows, offset, ref_.buffer_id(), ref_.size, out.size()));
  }
  if (!object_->read_rows(detail::kHeaderSize + offset, row_bytes, bytes_per_row, rows, out)) {
    throw BufferShrank(fmt::format("Shared buffer {} shrank under its reader", ref_.buffer_id()));
  }
}

}  // namespace tavmir_shared_pool
