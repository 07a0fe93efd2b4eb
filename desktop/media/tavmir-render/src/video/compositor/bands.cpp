#include "video/compositor/bands.hpp"

#include <algorithm>
#include <atomic>

#include "tavmir_base/thread.hpp"

namespace tavmir_render::video::compositor {

namespace {
// Fewer rows than this are not worth a hand-over.
constexpr int kMinRowsToSplit = 16;
// Chunks of rows a job is cut into.
constexpr int kChunks = 16;
}  // namespace

RowBands::RowBands() {
  helper_ = std::thread([this] {
    tavmir::thread::set_current_name("render-compositor");
    helper_loop();
  });
}

RowBands::~RowBands() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  helper_.join();
}

void RowBands::helper_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || job_pending_; });
    if (stop_) return;
    job_pending_ = false;
    const auto* job = job_;
    const int begin = job_begin_;
    const int end = job_end_;
    lock.unlock();
    std::exception_ptr error;
    try {
      (*job)(begin, end);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    job_error_ = error;
    job_done_ = true;
    done_.notify_all();
  }
}

void RowBands::run(int begin, int end, const std::function<void(int, int)>& rows) {
  if (end - begin < kMinRowsToSplit) {
    if (end > begin) rows(begin, end);
    return;
  }
  // Both threads take chunks of rows until none is left: when one of them is held up (a
  // decoder or another program on its core), the other does more of the work.
  const int chunk = std::max(kMinRowsToSplit / 2, (end - begin + kChunks - 1) / kChunks);
  std::atomic<int> next{begin};
  const std::function<void(int, int)> take = [&](int, int) {
    for (;;) {
      const int first = next.fetch_add(chunk, std::memory_order_relaxed);
      if (first >= end) return;
      rows(first, std::min(end, first + chunk));
    }
  };
  {
    std::lock_guard lock(mutex_);
    job_ = &take;
    job_begin_ = begin;
    job_end_ = end;
    job_pending_ = true;
    job_done_ = false;
    job_error_ = nullptr;
  }
  wake_.notify_one();
  std::exception_ptr mine;
  try {
    take(begin, end);
  } catch (...) {
    // The helper finds no rows left after this.
    next.store(end, std::memory_order_relaxed);
    mine = std::current_exception();
  }
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return job_done_; });
  job_ = nullptr;
  if (mine) std::rethrow_exception(mine);
  if (job_error_) std::rethrow_exception(job_error_);
}

}  // namespace tavmir_render::video::compositor
