#pragma once

// The producer side of the shared-memory pool: a service process copies a frame or an audio
// block once into a buffer of its pool and sends only the buffer's SharedBufferRef; the
// main process reads the buffer from its descriptor (consumer.hpp).
//
// A buffer is the POSIX shared-memory object "tavmir-shared-pool-<scope>_<size>_<index>"
// (in /dev/shm, mode 0600, made exclusively and reserved with posix_fallocate; or a memfd
// object of that name, SharedPoolConfig::memfd): a 4-byte
// little-endian version, then `size` payload bytes. A request is served from the size class
// it falls in (size_class: a page, then four classes an octave, so whatever sizes are asked
// for the classes stay few), by a buffer given back at least `delay_ms` ago (and so handed
// out no sooner) and only when a probe of the consumer lock (an flock on the object) succeeds;
// in a pool that delays only what it shared (SharedPoolConfig::delay_shared_only), a buffer
// whose reference was never taken to be sent skips the delay, not the probe.
// Each reuse writes the next version while the probe holds the lock, so a reference to the
// buffer's previous contents finds nothing. A buffer that nobody took for two seconds (or
// twice the delay) is unlinked and closed, and its index never named again: the pool's
// objects, descriptors and mappings follow the buffers in use, not the take's length, but
// for those a source keeps (SharedPool::keep: a screen's frames, which the X server keeps
// attached, asked for again too seldom to outlast the idle time). That
// is the work of one thread of the process ("shared-pool-idle", every half second while a
// pool lives), not of the calls: a source asking for a buffer never pays for the unmaps, and
// one that stopped asking still gives back what its peak left. The
// pool's scope is the configured one, "-" and
// 128 random bits: names cannot be guessed before they exist and two pools never share
// buffers. The pool holds the named lock "tavmir-pool-<scope>" for its whole life; its end
// unlinks its names, and a pool that died without ending is swept (sweep.hpp).

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tavmir_shared_pool/buffer_ref.hpp"
#include "tavmir_shared_pool/clock.hpp"

namespace tavmir_shared_pool {

namespace detail {
class SharedMemory;
struct PoolState;
}  // namespace detail

struct SharedPoolConfig {
  // "capture-", "playback-" or "player-" with the execution scope.
  std::string scope = "default";
  // A buffer is not handed out again until at least this long after it came back (and so
  // after its last hand-out): the time a consumer has to take the buffer's lock once the
  // producer let go of what it sent.
  std::uint64_t delay_ms = 1000;
  // The end of the pool waits until every buffer is at least `delay_ms` old.
  bool delay_drop = false;
  // Buffers that are memfd objects of this process instead of names in /dev/shm: their sizes
  // owe nothing to /dev/shm's (a container's is 64 MiB), and nothing of them outlives this
  // process and the consumers' descriptors, so that no sweep is needed. The scope ends in
  // "-p<pid>"; a consumer opens a buffer through /proc/<pid>/fd, by the memfd's name, which
  // is the name its object would have in /dev/shm. (Descriptors passed over the service's
  // socket would need a framing of their own on every connection and a bound on those in
  // flight, and the consumer opens a file of its own anyway, for its lock.)
  bool memfd = false;
  // Only a buffer that was shared (SharedBuffer::share) waits out `delay_ms`: one that never
  // left this process is handed out again as soon as it comes back, since no consumer can
  // know of it. For a pool whose buffers mostly stay here (the capture's frames, encoded in
  // this process and only now and then previewed in another).
  bool delay_shared_only = false;
};

class SharedBuffer;
class KeptBuffers;

// The payload size of the class that a request of `size` bytes (more than 0) falls in: the
// size with its header rounded up to whole pages up to 16 KiB, and to a quarter of its
// octave above (at most a quarter more than asked).
std::uint64_t size_class(std::uint64_t size);

// A cloneable handle; the pool ends when the last handle and the last buffer are gone.
class SharedPool {
 public:
  // Creates nothing in the system yet and checks nothing: a bad scope shows at the first
  // allocation. `clock` defaults to std::chrono::steady_clock.
  explicit SharedPool(SharedPoolConfig config = {}, Clock clock = {});

  // A buffer of at least `size` payload bytes (its reference names its class), of which the
  // first `size` are this buffer's payload; they hold whatever they held before.
  // Throws: "Size must be greater than 0", the scope's errors (SharedBufferRef::create), the
  // object's ("Shared memory mapping already exists" when its name is taken, "Failed to
  // create shared memory mapping <errno>"), "Failed to check consumer lock status: ...".
  SharedBuffer allocate(std::uint64_t size) const;

  // The pool's full scope (the configured one with its random part).
  const std::string& scope() const;

  // Keeps up to `count` buffers of the class `size` (size_class) from going back idle, the
  // class's first by index (those handed out first): a source's frames made once for its
  // size and kept for its life. The counts of a class's keeps add up.
  KeptBuffers keep(std::uint64_t size, std::uint32_t count) const;
  // Whether the pool still has the buffer of that class and index, handed out or idle: one
  // it gave back is never named again.
  bool holds(std::uint64_t size, std::uint64_t index) const;
  // How many buffers it has given back: a change tells to look again at those still held.
  std::uint64_t given_back() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

// A keep of SharedPool::keep; its buffers go back idle as others do once it is dropped.
class KeptBuffers {
 public:
  KeptBuffers(KeptBuffers&&) noexcept;
  KeptBuffers& operator=(KeptBuffers&&) noexcept;
  ~KeptBuffers();
  // Fewer let the class's others go back once idle; more keep more.
  void set(std::uint32_t count);
  std::uint32_t count() const { return count_; }

 private:
  friend class SharedPool;
  KeptBuffers(std::shared_ptr<detail::PoolState> pool, std::uint64_t size, std::uint32_t count);
  std::shared_ptr<detail::PoolState> pool_;
  std::uint64_t size_ = 0;
  std::uint32_t count_ = 0;
};

// A buffer handed out to the producer's code. Dropping it gives it back to its pool.
class SharedBuffer {
 public:
  SharedBuffer(SharedBuffer&&) noexcept;
  SharedBuffer& operator=(SharedBuffer&&) noexcept;
  ~SharedBuffer();

  // The buffer's reference: its size is the class's, at least the size asked for. What is
  // sent to another process is taken with share().
  const SharedBufferRef& ref() const { return ref_; }
  // The reference to send to another process. The buffer is marked shared before the
  // reference is returned, so that its give-back, on whatever thread, finds the mark of any
  // reference that may have been sent, and keeps the buffer for the pool's delay. Any thread
  // may call it while the buffer lives.
  const SharedBufferRef& share() const;
  // Whether share() was called.
  bool shared() const { return shared_.load(std::memory_order_acquire); }
  // The payload: the size asked for, at the start of the class's.
  std::span<const std::uint8_t> as_slice() const;
  std::span<std::uint8_t> as_mut_slice();

  // The buffer's object, for another process that writes the payload itself (the X server
  // through MIT-SHM): its descriptor, valid while the buffer is handed out (whoever keeps
  // it longer takes a dup), the object's whole size and where the payload begins in it.
  // Within a pool, the reference's size and index name this object for its whole life.
  int descriptor() const;
  std::uint64_t object_size() const;
  static std::uint64_t payload_offset();

 private:
  friend struct detail::PoolState;
  SharedBuffer(SharedBufferRef ref, std::uint64_t length, std::unique_ptr<detail::SharedMemory> mapping,
               std::shared_ptr<detail::PoolState> pool);
  void give_back();

  SharedBufferRef ref_;
  std::uint64_t length_ = 0;
  std::unique_ptr<detail::SharedMemory> mapping_;
  std::shared_ptr<detail::PoolState> pool_;
  mutable std::atomic<bool> shared_{false};
};

}  // namespace tavmir_shared_pool
