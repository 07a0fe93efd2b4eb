#pragma once

// Two threads over row bands: the calling thread and one helper thread of the compositor's
// own take chunks of rows in turn until none is left. Small jobs run on the caller alone.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tavmir_render::video::compositor {

class RowBands {
 public:
  RowBands();
  ~RowBands();
  RowBands(const RowBands&) = delete;
  RowBands& operator=(const RowBands&) = delete;

  // Runs `rows(y0, y1)` over [begin, end) in chunks on both threads; returns when all are
  // done. A failure of either thread is rethrown here (rows after it may be left undone).
  void run(int begin, int end, const std::function<void(int, int)>& rows);

 private:
  void helper_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(int, int)>* job_ = nullptr;
  int job_begin_ = 0;
  int job_end_ = 0;
  bool job_pending_ = false;
  bool job_done_ = false;
  bool stop_ = false;
  std::exception_ptr job_error_;
  std::thread helper_;
};

}  // namespace tavmir_render::video::compositor
