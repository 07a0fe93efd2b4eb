#pragma once

// The recordings the render bench's timelines play, shared by the benches and tools that
// replay those timelines: screen and camera pictures that change every frame, and a cursor
// that wanders over the screen and clicks now and then.

#include <cmath>
#include <filesystem>
#include <string>

#include "tavmir_cursor_serde/cursor.hpp"
#include "tavmir_test_support/media.hpp"

namespace tavmir_bench {

// screen.mp4 (1080p) and camera.mp4 (720p) in `dir`, `duration` seconds at 30 fps.
inline void make_screen_and_camera(const std::filesystem::path& dir, const std::string& duration) {
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=" + duration, "-c:v",
                               "libx264", "-preset", "veryfast", "-b:v", "12M", "-pix_fmt", "yuv420p",
                               (dir / "screen.mp4").string()});
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30:duration=" + duration, "-c:v",
                               "libx264", "-preset", "veryfast", "-b:v", "5M", "-pix_fmt", "yuv420p",
                               (dir / "camera.mp4").string()});
}

// A cursor track of `seconds` at 30 events a second over a 1080p screen.
inline void write_wandering_cursor(const std::filesystem::path& path, double seconds) {
  auto cursor = tavmir_cursor_serde::write_header(path);
  for (int i = 0; i <= static_cast<int>(seconds * 30); ++i) {
    tavmir_cursor_serde::CursorEvent event;
    event.time = tavmir_time::Time{i, 30};
    event.width = 1920;
    event.height = 1080;
    const double t = i / 30.0;
    event.x = static_cast<float>(960 + 700 * std::sin(t * 0.7));
    event.y = static_cast<float>(540 + 400 * std::sin(t * 1.1));
    event.kind = i % 90 == 45   ? tavmir_cursor_serde::CursorEventKind::Down
                 : i % 90 == 50 ? tavmir_cursor_serde::CursorEventKind::Up
                                : tavmir_cursor_serde::CursorEventKind::Move;
    tavmir_cursor_serde::write_event(cursor, event);
  }
}

}  // namespace tavmir_bench
