#pragma once

// The consumer side of the shared-memory pool: the main process opens the buffers that its
// service processes' pools (producer.hpp) handed out, by their SharedBufferRef, and reads
// them while it holds a view.
//
// Services parse outside files, so a buffer is a peer's data: it is never mapped here, as its
// producer may shrink it at any time and a read of a mapping past the object's end is a
// SIGBUS. A view reads the payload from the object's descriptor (pread), and a buffer that
// shrank under its reader is a failed read (BufferShrank), never a crash. Sealed memory would
// need the consumer to trust the seals of a peer's object, and a SIGBUS guard around a copy
// needs a process-wide handler and a jump out of it under every reader; a read from the
// descriptor needs neither. A memfd pool's buffer (a scope ending in "-p<pid>", producer.hpp)
// is opened anew from its producer's descriptor that links to the memfd of the buffer's name
// (/proc/<pid>/fd), and what was opened is checked to be that memfd; then as a named one.
//
// A view holds the buffer's consumer lock (an exclusive flock on the object through this
// process's own descriptor, freed by the kernel if the process dies), which keeps the
// producer from handing the buffer out again; dropping the view, on any thread, releases the
// lock and keeps the descriptor cached for the next reference to the same buffer, while the
// object keeps its size. Only a regular object of this user with no group or
// other access and exactly the referenced size is opened, and only while it holds the
// referenced version (read again once the lock is held). What one producer's scope and all
// scopes together may hold open or cached is bounded (below): past a bound the idle cached
// buffers are closed first (of the new buffer's scope first, the one let go longest ago
// first), and a reference that still does not fit is refused (BoundExceeded).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include "tavmir_shared_pool/buffer_ref.hpp"
#include "tavmir_shared_pool/clock.hpp"

namespace tavmir_shared_pool {

namespace detail {
class SharedObject;
struct ConsumerState;
}  // namespace detail

class SharedBufferView;

// Buffers (descriptors) and payload bytes that one scope (one producer pool, one service
// process), and all scopes together, may hold open or cached. A single buffer is at most
// kMaxScopeBytes: one 16384 x 16384 BGRA frame, the renderer's largest.
inline constexpr std::size_t kMaxScopeBuffers = 64;
inline constexpr std::uint64_t kMaxScopeBytes = std::uint64_t{1} << 30;
inline constexpr std::size_t kMaxBuffers = 256;
inline constexpr std::uint64_t kMaxBytes = std::uint64_t{2} << 30;

// A reference refused because of the bounds above. The pool has logged it already, at most
// once a second ("Dropped ... shared buffers past the bounds ..."): the caller drops the
// sample without a line of its own.
class BoundExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read of a buffer whose producer shrank it under the reader: "Shared buffer <id> shrank
// under its reader". The sample is lost; the reader goes on.
class BufferShrank : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A cloneable handle; one per main process, shared by the actors that receive packets.
class ConsumerPool {
 public:
  // `clock` defaults to std::chrono::steady_clock.
  explicit ConsumerPool(Clock clock = {});

  // The buffer's view, or nothing when it cannot be opened (warned as "Failed to open shared
  // memory: " and the cause: gone, size 0, a bad name, not this user's) or no longer holds
  // the referenced version. Throws "Buffer <id> is already in use" while this process holds
  // a view of it, "Consumer lock is already held by another process", BoundExceeded.
  std::optional<SharedBufferView> open(const SharedBufferRef& ref) const;

  // Sweeps the objects of dead pools (sweep.hpp), then releases the cached descriptors whose
  // last view went more than 1000 ms ago.
  void collect_garbage() const;

  // How many buffers this pool holds open or cached.
  std::size_t entries() const;

 private:
  std::shared_ptr<detail::ConsumerState> state_;
};

class SharedBufferView {
 public:
  SharedBufferView(SharedBufferView&&) noexcept;
  SharedBufferView& operator=(SharedBufferView&&) noexcept;
  ~SharedBufferView();

  const SharedBufferRef& ref() const { return ref_; }

  // Copies the payload's bytes from `offset` on into `out`, which they must fill.
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Copies `rows` rows of `row_bytes` bytes that lie `bytes_per_row` apart from payload byte
  // `offset` on into `out`, back to back. Both throw BufferShrank when the object no longer
  // holds them, and an error when they do not lie inside the payload or `out` is too small.
  void read_rows(std::uint64_t offset, std::size_t row_bytes, std::size_t bytes_per_row, std::size_t rows,
                 std::span<std::uint8_t> out) const;

 private:
  friend struct detail::ConsumerState;
  SharedBufferView(SharedBufferRef ref, std::unique_ptr<detail::SharedObject> object,
                   std::shared_ptr<detail::ConsumerState> pool);
  void release();

  SharedBufferRef ref_;
  std::unique_ptr<detail::SharedObject> object_;
  std::shared_ptr<detail::ConsumerState> pool_;
};

}  // namespace tavmir_shared_pool
