#pragma once

// What the renderer's tests share: running a task to its end, media made with ffmpeg whose
// frames carry their index in their pixels, error texts, and small timelines.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_render/timeline.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_test_support/media.hpp"

namespace tavmir_render_tests {

// Runs `task` on a runtime of the calling thread.
template <typename T>
T run(tavmir_async::Task<T> task) {
  auto runtime = tavmir_async::Runtime::current_thread();
  if constexpr (std::is_void_v<T>) {
    runtime.block_on(std::move(task));
  } else {
    return runtime.block_on(std::move(task));
  }
}

// The failure of `f` with its causes ("outer: inner: ..."), or "" when it did not fail.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return tavmir::Error::from_current().alternate_form();
  }
  return "";
}

// A lossless RGB video whose frame n is the grey 4 n (n below 64), at `fps` frames per
// second (a rate below 1 spreads the frames out), w x h pixels.
inline void indexed_video(const std::filesystem::path& path, double fps, int frames, int w = 32, int h = 18,
                          const std::string& codec = "ffv1") {
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i",
                               "color=black:s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=" +
                                   std::to_string(fps),
                               "-frames:v", std::to_string(frames), "-vf", "format=rgb24,geq=r='N*4':g='N*4':b='N*4'",
                               "-c:v", codec, "-pix_fmt", codec == "png" ? "rgb24" : "bgr0", path.string()});
}

// The index that an indexed frame's first pixel carries.
int frame_index_of(const tavmir_sample::VideoSample& sample);

}  // namespace tavmir_render_tests
