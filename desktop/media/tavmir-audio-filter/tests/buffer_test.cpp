/*
 * Drives FilterSourceBuffer with ScriptedSource, whose samples encode their own position and
 * channel, so a frame that is lost, repeated or moved shows up as a wrong value. One table-driven
 * test covers the splitting and joining of blocks; the others cover seeks, refused reads and
 * source errors. The source's counters show how often it was really asked, which tells a
 * remembered end from a repeated question.
 */
#include "tavmir_audio_filter/buffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavmir_audio_filter_testing/sources.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_log/capture.hpp"

namespace buffer_test {

using tavmir_audio_filter::Block;
using tavmir_audio_filter::FilterSourceBuffer;
using tavmir_audio_filter::ReadResult;
using tavmir_audio_filter_testing::ScriptedSource;
using Step = ScriptedSource::Step;

// A run of frames expected in the caller's buffer: `count` frames from `position` on.
struct FrameRun {
  std::int64_t position;
  std::uint64_t count;
};

struct ExpectedRead {
  std::size_t frames;                  // asked for
  std::optional<Block> result;         // nullopt: end of stream
  std::vector<FrameRun> content = {};  // defaults to one run from result's position
};

// source_reads is the total over all reads of the case, and warnings is the full list expected, so
// an unexpected warning fails the case too.
struct Case {
  std::string name;
  std::vector<Step> script;
  std::size_t channels;
  std::vector<ExpectedRead> reads;
  std::size_t source_reads;
  std::vector<std::string> warnings = {};
};

// Each copy moves on by position_step: data(1000, 1) repeated with a step of 1 gives one-frame
// blocks at 1000, 1001, 1002 and so on. A step of 0 repeats the same block.
std::vector<Step> repeat(Step step, std::size_t times, std::int64_t position_step = 0) {
  std::vector<Step> out;
  for (std::size_t i = 0; i < times; ++i) {
    out.push_back(step);
    step.position += position_step;
  }
  return out;
}

std::vector<Step> concat(std::vector<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(FilterSourceBuffer, HandsOutExactlyTheFramesAskedFor) {
  // In the case with 1152-frame packets, the first read takes 1024 frames and leaves 128; the
  // second takes those and 896 of the next packet, so two source reads are enough. In the case
  // that ends early, the second source read finds the end and the later requests do not reach the
  // source.
  const std::vector<Case> cases = {
      {"one frame per source read", repeat(ScriptedSource::data(1000, 1), 480, 1), 1, {{480, Block{1000, 480}}}, 480},
      {"packets of 1152 frames keep the rest for the next read",
       {ScriptedSource::data(0, 1152), ScriptedSource::data(1152, 1152)},
       1,
       {{1024, Block{0, 1024}}, {1024, Block{1024, 1024}}},
       2},
      {"the end of the stream in the middle of a request",
       {ScriptedSource::data(7, 100)},
       1,
       {{480, Block{7, 100}}, {480, std::nullopt}, {480, std::nullopt}},
       2},
      {"a jump inside one request is used as delivered",
       {ScriptedSource::data(0, 300), ScriptedSource::data(780, 300)},
       1,
       {{480, Block{0, 480}, {{0, 300}, {780, 180}}}, {120, Block{960, 120}}},
       2,
       {"Buffered audio is not contiguous. Expected 300 but got 780"}},
      {"two channels: a source block holds at most 2048 frames",
       {ScriptedSource::data(0, 2048), ScriptedSource::data(2048, 2048)},
       2,
       {{2048, Block{0, 2048}}, {100, Block{2048, 100}}},
       2},
      {"blocks of zero frames before data are skipped quietly",
       concat({repeat(ScriptedSource::data(0, 0), 5), {ScriptedSource::data(0, 480)}}),
       1,
       {{480, Block{0, 480}}},
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavmir_test_log::Capture log;
    auto source = std::make_shared<ScriptedSource>(c.script);
    FilterSourceBuffer buffer(source);
    for (const ExpectedRead& expected : c.reads) {
      // The scripts use no negative positions, so -1 never matches an expected sample and a frame
      // left unwritten is noticed.
      std::vector<float> out(expected.frames * c.channels, -1.0f);
      ReadResult result = buffer.read(expected.frames, c.channels, out);
      ASSERT_EQ(result, expected.result);
      if (!result) continue;
      std::vector<FrameRun> runs = expected.content;
      // Without explicit runs the content must be contiguous from the reported position. The case
      // with a jump lists two runs, because its block reports only the position of the first.
      if (runs.empty()) runs = {{result->position, result->frames}};
      std::size_t frame = 0;
      for (const FrameRun& run : runs) {
        for (std::uint64_t i = 0; i < run.count; ++i, ++frame) {
          for (std::size_t ch = 0; ch < c.channels; ++ch) {
            ASSERT_EQ(out[frame * c.channels + ch],
                      ScriptedSource::value(run.position + static_cast<std::int64_t>(i), ch))
                << "frame " << frame << " channel " << ch;
          }
        }
      }
      // Catches an expected content list that covers fewer or more frames than the block reports.
      EXPECT_EQ(frame, result->frames);
    }
    EXPECT_EQ(source->reads, c.source_reads);
    std::vector<std::string> warnings;
    for (const auto& line : log.records()) {
      if (line.target == "tavmir_audio_filter::buffer") warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The first read takes 480 of 600 frames, so 120 are still held when the failing seek comes.
TEST(FilterSourceBuffer, ASeekStartsAfreshOnlyWhenTheSourceAccepts) {
  auto source = std::make_shared<ScriptedSource>(
      std::vector<Step>{ScriptedSource::data(0, 600), ScriptedSource::end(), ScriptedSource::data(50, 480)});
  FilterSourceBuffer buffer(source);
  std::vector<float> out(480);
  ASSERT_EQ(buffer.read(480, 1, out), (Block{0, 480}));

  // A failing seek keeps the held block: the next read goes on from frame 480.
  source->seek_error = "cannot seek";
  EXPECT_THROW(buffer.seek(0), tavmir::Error);
  ASSERT_EQ(buffer.read(480, 1, out), (Block{480, 120}));
  EXPECT_EQ(out[0], ScriptedSource::value(480, 0));
  // The end was already met while filling the short block, so this answer comes from the
  // remembered mark. The script's next step is still unused for the read after the seek.
  EXPECT_EQ(buffer.read(480, 1, out), std::nullopt);

  // At the end, reads stay at the end until a seek succeeds.
  source->seek_error.reset();
  buffer.seek(50);
  // ScriptedSource records a position before it throws, so the refused seek to 0 is listed as
  // well.
  EXPECT_EQ(source->seeks, (std::vector<std::int64_t>{0, 50}));
  ASSERT_EQ(buffer.read(480, 1, out), (Block{50, 480}));
  EXPECT_EQ(out[479], ScriptedSource::value(529, 0));
}

TEST(FilterSourceBuffer, RefusesWhatItCannotHold) {
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const tavmir::Error& e) {
      return std::string(e.text());
    }
    return std::string("no error");
  };

  // The caller's buffer, checked before anything else, at the end of the stream too.
  auto source = std::make_shared<ScriptedSource>(std::vector<Step>{ScriptedSource::data(0, 10)});
  FilterSourceBuffer buffer(source);
  // One sample short: 480 frames of 2 channels need 960. The message gives the frame count, 480,
  // as the requested amount.
  std::vector<float> small(959);
  EXPECT_EQ(message([&] { buffer.read(480, 2, small); }),
            "Buffer is too small. Requested 480 samples, but buffer only has size 959");
  EXPECT_EQ(source->reads, 0u);
  std::vector<float> out(960);
  ASSERT_EQ(buffer.read(480, 1, out), (Block{0, 10}));
  ASSERT_EQ(buffer.read(480, 1, out), std::nullopt);
  EXPECT_EQ(message([&] { buffer.read(480, 2, small); }),
            "Buffer is too small. Requested 480 samples, but buffer only has size 959");

  // A block claiming more frames than the storage it was given is refused, never copied.
  auto liar = std::make_shared<ScriptedSource>(std::vector<Step>{ScriptedSource::data(0, 2049)});
  // With two channels the 4096-sample storage holds 2048 frames, so a claim of 2049 is one too
  // many.
  FilterSourceBuffer lied_to(liar);
  EXPECT_EQ(message([&] { lied_to.read(480, 2, out); }),
            "Audio source returned 2049 frames of 2 channels, more than its buffer of 4096 samples holds");

  // A source that only ever answers empty blocks fails the read instead of hanging it.
  auto silent =
      std::make_shared<ScriptedSource>(repeat(ScriptedSource::data(0, 0), FilterSourceBuffer::MAX_EMPTY_BLOCKS + 5));
  FilterSourceBuffer waiting(silent);
  EXPECT_EQ(message([&] { waiting.read(480, 1, out); }), "Audio source returned no frames");
  // The script has five steps to spare, so the count shows that the read gave up by itself at the
  // limit and not because the script ran out.
  EXPECT_EQ(silent->reads, FilterSourceBuffer::MAX_EMPTY_BLOCKS);
}

// The first read copies 300 frames and then needs 180 more, and the source throws on that second
// request. The error reaches the caller without a block, and the buffer stays usable afterwards.
TEST(FilterSourceBuffer, ASourceErrorLosesTheFramesOfThatReadOnly) {
  auto source = std::make_shared<ScriptedSource>(std::vector<Step>{
      ScriptedSource::data(0, 300), ScriptedSource::fail("decoder broke"), ScriptedSource::data(300, 480)});
  FilterSourceBuffer buffer(source);
  std::vector<float> out(480);
  try {
    buffer.read(480, 1, out);
    FAIL() << "no error";
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(e.text(), "decoder broke");
  }
  // The 300 frames of the failed read are gone; the next read asks the source again.
  ASSERT_EQ(buffer.read(480, 1, out), (Block{300, 480}));
  // Had the lost frames been kept, the first sample would belong to position 0.
  EXPECT_EQ(out[0], ScriptedSource::value(300, 0));
}

}  // namespace buffer_test
