#pragma once

// The cursor tracking file (".cursor") beside a screen recording: every cursor event of the
// source in the order it happened. Big-endian throughout: the version 1 as four bytes, then
// one record per event, a 4-byte body length (30 when written) and the 30-byte body (kind id
// 1 to 3, x, y, width, height as float bits, the time's value and timescale, shape id 1 to
// 19: the shape's value plus one, 0 read as unknown). No count,
// no trailer: the file ends after its last whole record, so a file whose writer died is
// valid up to there.
//
// One writer (write_header, then write_event per event, unbuffered) and any number of
// readers (open_cursor_file, read_header, then read_event until it yields no event). A
// reader may follow a file that is still written: a record cut short reads as the end for
// now and is read whole once the file has grown.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "tavmir_time/time.hpp"

namespace tavmir_cursor_serde {

// The shape of the cursor: one byte, 0 to 18. The capture makes 13 of them; the ShapeN
// values are carried but never made on this platform.
enum class CursorShape : std::uint8_t {
  Arrow = 0,
  Shape1 = 1,
  IBeam = 2,
  Crosshair = 3,
  Hand = 4,
  Shape5 = 5,
  Shape6 = 6,
  SizeAll = 7,
  NotAllowed = 8,
  Shape9 = 9,
  Wait = 10,
  AppStarting = 11,
  Help = 12,
  Shape13 = 13,
  Shape14 = 14,
  SizeWE = 15,
  SizeNS = 16,
  SizeNWSE = 17,
  SizeNESW = 18,
};

inline constexpr std::uint8_t kCursorShapeCount = 19;

enum class CursorEventKind : std::uint8_t { Down = 0, Up = 1, Move = 2 };

// One cursor event of a screen source. x and y are taken from the captured region's top-left
// corner, in the units of its width and height; `time` is on the recording's time line.
struct CursorEvent {
  tavmir_time::Time time;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  CursorShape cursor = CursorShape::Arrow;
  CursorEventKind kind = CursorEventKind::Move;
};

// An open cursor tracking file; closed when dropped.
class CursorFile {
 public:
  CursorFile() = default;
  explicit CursorFile(int fd) noexcept : fd_(fd) {}
  CursorFile(CursorFile&& other) noexcept : fd_(other.release()) {}
  CursorFile& operator=(CursorFile&& other) noexcept;
  CursorFile(const CursorFile&) = delete;
  CursorFile& operator=(const CursorFile&) = delete;
  ~CursorFile();

  int fd() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Creates the file at `path`, or empties the regular file there, and writes the version. A
// link at `path` is not followed and anything but a regular file is refused, untouched:
// "<path>: not a regular file", or "<path>: <system error>" when it cannot be opened.
// A failed write: "Failed to write version: " and the cause (the file is closed).
CursorFile write_header(const std::filesystem::path& path);

// Appends the event's record: the count, then the body, two complete writes. Fails with
// "Failed to serialize event: " (a shape or kind out of range), "Failed to write serialized
// count: " or "Failed to write serialized bytes: " and the cause; write nothing after a
// failure (an incomplete record then ends the file).
void write_event(CursorFile& file, const CursorEvent& event);

// Opens a cursor tracking file for reading, without blocking: a FIFO, a device or a folder
// fails at once with "<path>: not a regular file"; "<path>: <system error>" otherwise.
CursorFile open_cursor_file(const std::filesystem::path& path);

// A file being read: an 8192-byte input buffer and the record in progress. It allocates
// nothing: at most 30 body bytes are held, the rest of a longer record is skipped.
class CursorReader {
 public:
  explicit CursorReader(CursorFile file) noexcept : file_(std::move(file)) {}

 private:
  friend std::optional<CursorEvent> read_event(CursorReader& reader);

  bool fill();                       // more bytes into the buffer; false at the end of the file
  bool skip_rest();                  // past the skipped part of a long record; false at the end

  CursorFile file_;
  std::array<std::uint8_t, 8192> buffer_{};
  std::size_t begin_ = 0;            // unread bytes: buffer_[begin_, end_)
  std::size_t end_ = 0;
  // The record in progress: its count once read, the body bytes gathered so far and what
  // remains to skip beyond the 30th.
  std::optional<std::uint32_t> count_;
  std::array<std::uint8_t, 30> body_{};
  std::size_t body_size_ = 0;
  std::uint64_t skip_ = 0;
};

// Reads and checks the 4 version bytes straight from the file: "Failed to read version: "
// and the cause (the end of the file included), or "Unsupported version: " and the value.
// The file is closed on failure.
CursorReader read_header(CursorFile file);

// The next event, or none at the end of the file, a record cut short included (it is read
// whole on a later call once the file has grown). Errors: "Failed to read serialized count: "
// and "Failed to read from reader: " with the system's cause, "Failed to parse serialized
// event: " with what was wrong, "Unknown cursor event kind". Stop reading after an error.
std::optional<CursorEvent> read_event(CursorReader& reader);

}  // namespace tavmir_cursor_serde
