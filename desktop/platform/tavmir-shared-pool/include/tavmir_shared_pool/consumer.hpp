#pragma once

// The consumer side of the shared-memory pool: the main process opens the buffers that its
// service processes' pools (producer.hpp) handed out, by their SharedBufferRef, and reads
// them in place while it holds a view.
//
// A view holds the buffer's consumer lock (an exclusive flock on the object through this
// process's own descriptor), which keeps the producer from handing the buffer out again;
// dropping the view, on any thread, releases the lock and keeps the mapping cached for the
// next reference to the same buffer. Only a regular object of this user with no group or
// other access and exactly the referenced size is opened, and only while it holds the
// referenced version (read again once the lock is held).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tavmir_shared_pool/buffer_ref.hpp"
#include "tavmir_shared_pool/clock.hpp"

namespace tavmir_shared_pool {

namespace detail {
class SharedMemory;
struct ConsumerState;
}  // namespace detail

class SharedBufferView;

// A cloneable handle; one per main process, shared by the actors that receive packets.
class ConsumerPool {
 public:
  // `clock` defaults to std::chrono::steady_clock.
  explicit ConsumerPool(Clock clock = {});

  // The buffer's view, or nothing when it cannot be opened (warned as "Failed to open shared
  // memory: " and the cause: gone, size 0, a bad name, not this user's) or no longer holds
  // the referenced version. Throws "Buffer <id> is already in use" while this process holds
  // a view of it, "Consumer lock is already held by another process".
  std::optional<SharedBufferView> open(const SharedBufferRef& ref) const;

  // Sweeps the objects of dead pools (sweep.hpp), then releases the cached mappings whose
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
  // The payload, read only.
  std::span<const std::uint8_t> as_slice() const;

 private:
  friend struct detail::ConsumerState;
  SharedBufferView(SharedBufferRef ref, std::unique_ptr<detail::SharedMemory> mapping,
                   std::shared_ptr<detail::ConsumerState> pool);
  void release();

  SharedBufferRef ref_;
  std::unique_ptr<detail::SharedMemory> mapping_;
  std::shared_ptr<detail::ConsumerState> pool_;
};

}  // namespace tavmir_shared_pool
