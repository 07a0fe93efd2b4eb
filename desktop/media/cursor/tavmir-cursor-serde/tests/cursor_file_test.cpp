// The cursor tracking file on real files: its bytes, round trips, damaged and growing files,
// a writer in another process, and what the writer refuses to open.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <bit>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavmir_base/error.hpp"
#include "tavmir_cursor_serde/cursor.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/file_size_limit.hpp"
#include "tavmir_test_support/process.hpp"
#include "test_events.hpp"

namespace cursor_file_test {

namespace fs = std::filesystem;
using namespace tavmir_cursor_serde;
using cursor_tests::describe;
using cursor_tests::same_bits;
using cursor_tests::test_event;
using tavmir_test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Written out here instead of taken from the library, so that a change of the written version
// makes the tests fail.
const Bytes kVersion = {0, 0, 0, 1};
// The Move at (10.5, 20.25) in 800 x 600 at 250/1000 s with the IBeam shape.
const Bytes kExampleBody = {0x03, 0x41, 0x28, 0x00, 0x00, 0x41, 0xA2, 0x00, 0x00, 0x44, 0x48, 0x00, 0x00, 0x44, 0x16,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x03, 0xE8, 0x03};

// The left side is taken by value and extended, so the constants used as operands stay unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A separate encoder, so expected counts do not come from the code under test.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// A whole record: the count, then the body.
Bytes record(const Bytes& body) { return be32(static_cast<std::uint32_t>(body.size())) + body; }

// The example body with another kind and cursor byte.
Bytes body_with(std::uint8_t kind, std::uint8_t cursor) {
  // Kind and cursor id are the first and last byte of a body, so both can be replaced without
  // touching the fields between.
  Bytes body = kExampleBody;
  body.front() = kind;
  body.back() = cursor;
  return body;
}

// n must not exceed the size of `bytes`; nothing here checks it.
Bytes prefix(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

void write_bytes(const fs::path& path, const Bytes& bytes) {
  // The string is built from iterators, so zero bytes do not end it early.
  tavmir_test_support::write_file(path, std::string(bytes.begin(), bytes.end()));
}

void append_bytes(const fs::path& path, const Bytes& bytes) {
  // Without O_CREAT the file must exist already. O_APPEND puts the bytes at the present end, as a
  // writer that goes on would.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

Bytes file_bytes(const fs::path& path) {
  const std::string text = tavmir_test_support::read_file(path);
  return Bytes(text.begin(), text.end());
}

// Runs f and gives the text of the tavmir::Error it throws. Another exception type passes through
// and fails the test; "no error" makes a missing failure show up in the comparison.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const tavmir::Error& e) {
    return std::string(e.text());
  }
  return "no error";
}

// What reading the file gives, one entry per read_event until the end or an error:
// "kind/shape" of an event, "end", or the error's text.
std::vector<std::string> read_all(const fs::path& path) {
  std::vector<std::string> out;
  try {
    // Inside the try block, so a refused header becomes an entry of the outcome just like a
    // damaged record.
    CursorReader reader = read_header(open_cursor_file(path));
    while (auto event = read_event(reader)) {
      // These are the in-memory values, one below the file's ids: the example body with kind 3 and
      // cursor 3 shows as "2/2".
      out.push_back(std::to_string(int(event->kind)) + "/" + std::to_string(int(event->cursor)));
    }
    out.push_back("end");
  } catch (const tavmir::Error& e) {
    out.push_back(std::string(e.text()));
  }
  return out;
}

// Unlike read_all it catches nothing, so an error while reading fails the test that expected whole
// events.
std::vector<CursorEvent> events_of(const fs::path& path) {
  std::vector<CursorEvent> out;
  CursorReader reader = read_header(open_cursor_file(path));
  while (auto event = read_event(reader)) out.push_back(*event);
  return out;
}

TEST(CursorFile, AnEventIsWrittenAsItsCountAndBody) {
  TempDir dir;
  const fs::path path = dir / "screen.cursor";
  CursorEvent event;
  event.time = {250, 1000};
  event.x = 10.5f;
  event.y = 20.25f;
  event.width = 800;
  event.height = 600;
  event.cursor = CursorShape::IBeam;
  event.kind = CursorEventKind::Move;
  {
    CursorFile file = write_header(path);
    // Checked while the file is still open: the version is there at once because nothing is
    // buffered in the process.
    EXPECT_EQ(file_bytes(path), kVersion);
    write_event(file, event);
  }
  // The expected file is 4 + 4 + 30 = 38 bytes and is compared whole, so a swapped field or byte
  // order is found even if the reader makes the same mistake.
  EXPECT_EQ(file_bytes(path), kVersion + record(kExampleBody));
  const auto read = events_of(path);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(same_bits(read[0], event)) << describe(read[0]);
}

TEST(CursorFile, EveryFieldReadsBackBitForBit) {
  // NaNs are made from bits because their payload and sign are part of what must survive.
  auto nan_with = [](std::uint32_t bits) { return std::bit_cast<float>(bits); };
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<CursorEvent> events;
  // One event for each of the 19 shapes; the shape set by test_event is replaced.
  for (int shape = 0; shape < kCursorShapeCount; ++shape) {
    CursorEvent e = test_event(shape);
    e.cursor = static_cast<CursorShape>(shape);
    events.push_back(e);
  }
  struct Odd {
    float x, y, width, height;
    std::int64_t value;
    std::int32_t timescale;
  };
  // Values that a conversion through numbers could change: NaNs with payloads, negative zero,
  // infinities, a denormal, and the limits of both time fields.
  const Odd odd[] = {
      {nan_with(0x7FC12345), nan_with(0xFFC00001), nan_with(0x7F800001), -0.0f, -1, -1},
      {-0.0f, inf, -inf, 0.0f, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::max(), 1, 1,
       std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int32_t>::max()},
  };
  // Three rows times three kinds give 9 events, 28 together with the shapes above.
  for (const Odd& o : odd) {
    for (auto kind : {CursorEventKind::Down, CursorEventKind::Up, CursorEventKind::Move}) {
      CursorEvent e;
      e.x = o.x;
      e.y = o.y;
      e.width = o.width;
      e.height = o.height;
      e.time = {o.value, o.timescale};
      e.kind = kind;
      e.cursor = CursorShape::SizeNESW;
      events.push_back(e);
    }
  }
  TempDir dir;
  const fs::path path = dir / "odd.cursor";
  {
    CursorFile file = write_header(path);
    for (const auto& e : events) write_event(file, e);
  }
  // Every record: count 30, kind 1 to 3, cursor 1 to 19.
  const Bytes bytes = file_bytes(path);
  // Each record takes 4 count and 30 body bytes, so 28 events make 4 + 34 * 28 = 956 bytes.
  ASSERT_EQ(bytes.size(), 4 + 34 * events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Record i starts here: its count fills the first 4 bytes, its kind is at +4 and its cursor id
    // at +33, the last byte.
    const std::size_t at = 4 + 34 * i;
    EXPECT_EQ(prefix(Bytes(bytes.begin() + at, bytes.end()), 4), be32(30));
    EXPECT_EQ(bytes[at + 4], static_cast<int>(events[i].kind) + 1);
    EXPECT_EQ(bytes[at + 33], static_cast<int>(events[i].cursor) + 1);
  }
  const auto read = events_of(path);
  ASSERT_EQ(read.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Compared by bits, since a NaN is unequal to itself and 0.0 equals -0.0 under ==.
    EXPECT_TRUE(same_bits(read[i], events[i])) << i << ": " << describe(read[i]) << " != " << describe(events[i]);
  }
}

TEST(CursorFile, HeaderAndDamagedRecords) {
  const std::string kParse = "Failed to parse serialized event: ";
  const Bytes whole = record(kExampleBody);
  // `outcome` is the full list read_all must give, so it also fixes how many events come before
  // the end or the error.
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> outcome;
  };
  // A record shorter than its count is the end for now, while a whole record with too small a
  // count is an error. The cut body keeps 16 bytes, 4 of the count and 12 of the body. With a
  // count of 40 the ten extra bytes must be skipped exactly, or the record after them would be
  // read from the wrong place.
  const Case cases[] = {
      {"empty file", {}, {"Failed to read version: the file ends before its 4 version bytes"}},
      {"3 bytes", {0, 0, 0}, {"Failed to read version: the file ends before its 4 version bytes"}},
      {"version 2", {0, 0, 0, 2}, {"Unsupported version: 2"}},
      {"little-endian 1", {1, 0, 0, 0}, {"Unsupported version: 16777216"}},
      {"header only", kVersion, {"end"}},
      {"1 stray byte", kVersion + whole + Bytes{0}, {"2/2", "end"}},
      {"3 stray bytes", kVersion + whole + Bytes{0, 0, 0}, {"2/2", "end"}},
      {"body cut at 12 bytes", kVersion + whole + prefix(whole, 16), {"2/2", "end"}},
      {"count 0", kVersion + be32(0) + whole, {kParse + "the body ends inside `kind`, 1 more byte needed"}},
      {"count 12", kVersion + record(prefix(kExampleBody, 12)),
       {kParse + "the body ends inside `width`, 1 more byte needed"}},
      {"count 40", kVersion + record(kExampleBody + Bytes(10, 0xEE)) + whole, {"2/2", "2/2", "end"}},
      {"kind 0", kVersion + record(body_with(0, 3)), {"Unknown cursor event kind"}},
      {"kind 0 and count 1", kVersion + record({0}), {kParse + "the body ends inside `x`, 4 more bytes needed"}},
      {"kind 4", kVersion + record(body_with(4, 3)),
       {kParse + "Could not match enum variant id = 4 on enum `SerializedCursorEventKind`"}},
      {"kind 4 and count 1", kVersion + record({4}),
       {kParse + "Could not match enum variant id = 4 on enum `SerializedCursorEventKind`"}},
      {"cursors 0, 1 and 19", kVersion + record(body_with(1, 0)) + record(body_with(2, 1)) + record(body_with(3, 19)),
       {"0/0", "1/0", "2/18", "end"}},
      {"cursor 20", kVersion + record(body_with(1, 20)),
       {kParse + "Could not match enum variant id = 20 on enum `SerializedCursor`"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const fs::path path = dir / "damaged.cursor";
    write_bytes(path, c.bytes);
    EXPECT_EQ(read_all(path), c.outcome) << c.name;
  }
}

// A record cut short is the end for now; once the file has grown it reads whole, and the end
// stays the end while nothing is added.
TEST(CursorFile, ARecordCutShortIsReadOnceTheFileGrows) {
  TempDir dir;
  const fs::path path = dir / "growing.cursor";
  const Bytes whole = record(kExampleBody);
  // Two of the count's four bytes: the reader must keep them in its buffer and add to them later.
  write_bytes(path, kVersion + prefix(whole, 2));
  CursorReader reader = read_header(open_cursor_file(path));
  EXPECT_FALSE(read_event(reader));
  // These 18 bytes complete the count and bring 16 of the 30 body bytes, so the next stop is
  // inside the body.
  append_bytes(path, Bytes(whole.begin() + 2, whole.begin() + 20));
  EXPECT_FALSE(read_event(reader));
  // Asked again with nothing added: the bytes gathered so far must be neither lost nor counted
  // twice.
  EXPECT_FALSE(read_event(reader));
  // The last 14 body bytes, and in the same append the first byte of the next count, which must
  // wait for its turn.
  append_bytes(path, Bytes(whole.begin() + 20, whole.end()) + prefix(whole, 1));
  auto event = read_event(reader);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->time, (tavmir_time::Time{250, 1000}));
  EXPECT_FALSE(read_event(reader));
  // Completes the second record, whose first byte the reader has already taken in.
  append_bytes(path, Bytes(whole.begin() + 1, whole.end()));
  EXPECT_TRUE(read_event(reader));
  EXPECT_FALSE(read_event(reader));
}

// The largest count is skipped in the file, not read into memory nor through: a sparse file
// of 4 GiB holds the record and the one after it.
TEST(CursorFile, TheLargestCountCostsNothing) {
  TempDir dir;
  const fs::path path = dir / "huge.cursor";
  const std::uint32_t count = 4294967295u;
  // Only 30 body bytes follow the count, so 4294967265 bytes remain to skip.
  write_bytes(path, kVersion + be32(count) + body_with(1, 5));
  CursorReader reader = read_header(open_cursor_file(path));
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // The file ends inside the skipped part: the end, for now.
  EXPECT_FALSE(read_event(reader));
  // The cast widens the sum: in 32 bits, 8 plus the count would wrap around to 7.
  const off_t after_huge = 4 + 4 + static_cast<off_t>(count);
  // truncate lengthens the file with a hole that takes no space. It stops 100 bytes before the
  // record's end, so the reader must remember what it still has to skip.
  ASSERT_EQ(::truncate(path.c_str(), after_huge - 100), 0);
  EXPECT_FALSE(read_event(reader));
  ASSERT_EQ(::truncate(path.c_str(), after_huge), 0);
  // Put right after the skipped part, so it reads correctly only if the skip ended on the exact
  // byte.
  append_bytes(path, record(body_with(3, 7)));
  auto first = read_event(reader);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, CursorEventKind::Down);
  // Cursor id 5 in the file is shape value 4.
  EXPECT_EQ(first->cursor, CursorShape::Hand);
  auto second = read_event(reader);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cursor, CursorShape::Shape6);
  EXPECT_FALSE(read_event(reader));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is the peak, counted in KiB on Linux, so the bound is 64 MiB of growth: room for
  // noise, but far below the 4 GiB that holding the record would need.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
}

// A writer in another process: the reader sees the whole records, a record half written as
// the end, and everything the writer wrote before it was killed.
TEST(CursorFile, AReaderFollowsAFileAnotherProcessWrites) {
  TempDir dir;
  const fs::path path = dir / "followed.cursor";
  // Commands go to the child's input one line each, and the test relies on one answer line for
  // each.
  tavmir_test_support::Child writer({TAVMIR_CURSOR_WRITER_HELPER, path.string()});
  std::size_t answers = 0;
  // Waits until the output holds as many line ends as commands sent. Going on earlier would let
  // the reader look at the file before the writer has finished the step.
  auto command = [&](const std::string& line) {
    writer.write_stdin(line + "\n");
    ++answers;
    ASSERT_TRUE(writer.wait_until([&](const std::string& out, const std::string&) {
      std::size_t n = 0;
      for (std::size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1)) ++n;
      return n >= answers;
    })) << writer.out() << writer.err();
    ASSERT_EQ(writer.out().find("error"), std::string::npos) << writer.out();
  };
  command("header");
  command("events 0 2");
  // Opened after the header was answered; before that the file may be missing or too short for
  // read_header.
  CursorReader reader = read_header(open_cursor_file(path));
  std::vector<CursorEvent> seen;
  auto drain = [&] {
    while (auto event = read_event(reader)) seen.push_back(*event);
  };
  drain();
  EXPECT_EQ(seen.size(), 2u);

  // The third event in two parts: its count and 12 body bytes, then the rest.
  Bytes third;
  {
    const fs::path scratch = dir / "scratch.cursor";
    CursorFile file = write_header(scratch);
    write_event(file, test_event(2));
    // Taken from a scratch file and freed of the 4 version bytes, which leaves the 34 bytes of the
    // record as write_event makes them.
    third = file_bytes(scratch);
    third.erase(third.begin(), third.begin() + 4);
  }
  std::string first_part, second_part;
  for (std::size_t i = 0; i < third.size(); ++i) {
    // Two hex digits and the terminating zero.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", third[i]);
    (i < 16 ? first_part : second_part) += digits;
  }
  command("bytes " + first_part);
  drain();
  // The count and 12 body bytes are in the file by now, yet no event may come out and no error
  // either.
  EXPECT_EQ(seen.size(), 2u);
  command("bytes " + second_part);
  command("events 3 3");
  // SIGKILL gives the process no chance to flush or close, so what is read below was in the file
  // when each command was answered.
  writer.kill(SIGKILL);
  writer.wait();
  drain();
  // Two events from the start, one sent in two parts and three more.
  ASSERT_EQ(seen.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(same_bits(seen[i], test_event(i))) << i << ": " << describe(seen[i]);
}

TEST(CursorFile, WriteHeaderOpensOnlyARegularFileOfItsOwn) {
  TempDir dir;
  const fs::path target = dir / "target";
  tavmir_test_support::write_file(target, "keep me");
  // A link, even to a regular file, is not followed; its target stays as it was.
  fs::create_symlink(target, dir / "link.cursor");
  // O_NOFOLLOW makes the open itself fail with ELOOP, before the file could be emptied.
  EXPECT_EQ(failure([&] { write_header(dir / "link.cursor"); }),
            (dir / "link.cursor").string() + ": Too many levels of symbolic links");
  fs::create_symlink(dir / "missing", dir / "dangling.cursor");
  EXPECT_NE(failure([&] { write_header(dir / "dangling.cursor"); }), "no error");
  // O_CREAT through a followed link would have created this target.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(tavmir_test_support::read_file(target), "keep me");
  // A FIFO fails at once, with or without a reader, and stays a FIFO.
  const fs::path fifo = dir / "fifo.cursor";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // ENXIO, the answer to a non-blocking open for writing while no process has the FIFO open for
  // reading.
  EXPECT_EQ(failure([&] { write_header(fifo); }), fifo.string() + ": No such device or address");
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // With a reader present the open succeeds, so here the check on the descriptor has to refuse it.
  EXPECT_EQ(failure([&] { write_header(fifo); }), fifo.string() + ": not a regular file");
  char byte;
  // 0 means that nothing was written and that the refused descriptor is closed; a writer still
  // open would give -1 with EAGAIN.
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
  // The system refuses a folder opened for writing, so the message is its own and not that of the
  // regular file check.
  EXPECT_EQ(failure([&] { write_header(dir.path()); }), dir.path().string() + ": Is a directory");
  // A regular file is emptied.
  const fs::path old = dir / "old.cursor";
  tavmir_test_support::write_file(old, std::string(100, 'x'));
  // The returned file is dropped at once; the version must be on disk without a further call.
  write_header(old);
  EXPECT_EQ(file_bytes(old), kVersion);
  // Reading refuses the same.
  EXPECT_EQ(failure([&] { open_cursor_file(fifo); }), fifo.string() + ": not a regular file");
  // Reading opens without O_CREAT, so a missing file is an error and is not created.
  EXPECT_EQ(failure([&] { open_cursor_file(dir / "none.cursor"); }),
            (dir / "none.cursor").string() + ": No such file or directory");
}

// Writes that fail half way (the file may not grow further) end with their message and leave
// a file that reads up to its last whole record.
TEST(CursorFile, FailedWritesNameWhatFailed) {
  struct Case {
    rlim_t limit;
    int events_written;
    std::string message;
  };
  // Each limit falls inside a different write: after 2 version bytes, after 2 bytes of the second
  // count (40), and after 10 bytes of the second body (52). The write that crosses it is cut
  // short, and the retry of the rest fails with EFBIG.
  const Case cases[] = {
      {2, 0, "Failed to write version: File too large"},
      {4 + 34 + 2, 1, "Failed to write serialized count: File too large"},
      {4 + 34 + 4 + 10, 1, "Failed to write serialized bytes: File too large"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const fs::path path = dir / "limited.cursor";
    fs::remove(path);
    std::string message;
    {
      // Confined to this block, as is the file written in the lambda, so the checks below come
      // after both are gone.
      tavmir_test_support::FileSizeLimit limit(c.limit);
      message = failure([&] {
        CursorFile file = write_header(path);
        for (int i = 0; i < 3; ++i) write_event(file, test_event(i));
      });
    }
    EXPECT_EQ(message, c.message);
    // The bytes of the cut write stay in the file, which therefore ends exactly at the limit.
    EXPECT_EQ(fs::file_size(path), c.limit);
    // With 2 version bytes there is no valid header, and events_of would throw.
    if (c.events_written > 0) {
      EXPECT_EQ(events_of(path).size(), static_cast<std::size_t>(c.events_written));
    }
  }
  // An event out of range writes nothing.
  const fs::path path = dir / "bad.cursor";
  CursorFile file = write_header(path);
  CursorEvent bad = test_event(1);
  // 19 is the first value past SizeNESW, just as 3 below is the first past Move.
  bad.cursor = static_cast<CursorShape>(19);
  EXPECT_EQ(failure([&] { write_event(file, bad); }), "Failed to serialize event: no cursor shape has the value 19");
  bad = test_event(1);
  bad.kind = static_cast<CursorEventKind>(3);
  EXPECT_EQ(failure([&] { write_event(file, bad); }),
            "Failed to serialize event: no cursor event kind has the value 3");
  // Both events are refused before their count is written, so the file still holds nothing but its
  // version.
  EXPECT_EQ(file_bytes(path), kVersion);
}

// Input errors other than the end, in the count and in the body: a pipe with nothing in it,
// read without blocking.
TEST(CursorFile, ReadErrorsNameWhereTheyHappened) {
  struct Case {
    Bytes after_version;
    std::string message;
  };
  // The first pipe runs dry where a count is due. The second gives a whole record, then a count
  // and 5 body bytes, so it runs dry inside a body.
  const Case cases[] = {
      {{}, "Failed to read serialized count: Resource temporarily unavailable"},
      {record(kExampleBody) + be32(30) + prefix(kExampleBody, 5),
       "Failed to read from reader: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    int fds[2];
    // Non-blocking, so an empty pipe answers EAGAIN where it would otherwise wait forever.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    const Bytes bytes = kVersion + c.after_version;
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The reader takes over the read end and closes it. The write end has to stay open until
    // reading is over, because an empty pipe without a writer reports the end of the file instead
    // of an error.
    CursorReader reader = read_header(CursorFile(fds[0]));
    EXPECT_EQ(failure([&] {
                // Runs past the whole records to the error; a plain end would leave the loop and
                // give "no error".
                while (read_event(reader)) {
                }
              }),
              c.message);
    ::close(fds[1]);
  }
  EXPECT_EQ(failure([] {
              TempDir dir;
              // The descriptor is wrapped directly because open_cursor_file would refuse a folder.
              // Opening one for reading works, and the first read fails with EISDIR.
              read_header(CursorFile(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)));
            }),
            "Failed to read version: Is a directory");
}

}  // namespace cursor_file_test
