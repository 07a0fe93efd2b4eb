// The binding against real FFmpeg objects and real files: decoding's Again and Eof, the
// scaler's refusals, filter graphs, channel layout descriptions, header options, and the
// files it refuses to read or write through.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "effempeg/effempeg.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/partial_files.hpp"
#include "tavmir_test_support/process.hpp"

namespace binding_test {

using tavmir_test_support::error_of;

namespace fs = std::filesystem;
using effempeg::EffempegError;
using Kind = EffempegError::Kind;
using tavmir_test_support::TempDir;

// The kind of the EffempegError that `f` throws.
Kind kind_thrown(const std::function<void()>& f) {
  // Only the catch branch returns a real kind. An exception of another type passes through and
  // fails the calling test by itself.
  try {
    f();
  } catch (const EffempegError& e) {
    return e.kind();
  }
  // ADD_FAILURE does not return, so it can be used in a function with a result. The test fails
  // here even where the caller happens to compare with Other.
  ADD_FAILURE() << "no EffempegError";
  return Kind::Other;
}

// Directory order is unspecified, so the names are sorted to compare as whole lists. Hidden files
// are included, and since '.' sorts before letters and digits, a hidden file comes to the front,
// which later tests rely on when they take front().
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Decoding, AgainBeforeInputAndEofAfterDraining) {
  TempDir dir;
  const auto file = dir / "clip.mp4";
  tavmir_test_support::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "3", "-c:v", "mpeg4", file.string()});

  auto input = effempeg::format::input(file);
  // The optional is dereferenced below, hence the ASSERT. The clip has a picture stream only, so
  // asking for sound has to give an empty result, not an error.
  const auto stream = input.best_stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(input.best_stream(AVMEDIA_TYPE_AUDIO));
  auto codec = effempeg::CodecContext::from_stream(*stream);
  EXPECT_EQ(codec.get()->time_base.den, stream->time_base().den);
  codec.open_video_decoder();

  effempeg::Frame frame;
  // The decoder is open but has been given no packet: it wants input, which is Again and not Eof.
  EXPECT_EQ(kind_thrown([&] { codec.receive_frame(frame); }), Kind::Again);
  int frames = 0;
  // receive_frame throws when no frame is ready, so the count goes up only for a frame that really
  // came out. The one frame object is emptied after each use and serves again.
  auto take = [&] {
    codec.receive_frame(frame);
    ++frames;
    frame.unref();
  };
  while (auto packet = effempeg::Packet::read(input)) {
    codec.send_packet(*packet);
    // A decoder may hold a frame back after a packet, so Again is accepted here and nothing else
    // is. What is held back comes out in the draining loop below.
    try {
      take();
    } catch (const EffempegError& e) {
      ASSERT_EQ(e.kind(), Kind::Again);
    }
  }
  // After the end of input the decoder hands out what it still holds and then reports Eof. The
  // loop stops at the first error of whatever kind, so a wrong kind fails the check without
  // looping forever.
  codec.send_eof();
  for (;;) {
    try {
      take();
    } catch (const EffempegError& e) {
      EXPECT_EQ(e.kind(), Kind::Eof);
      break;
    }
  }
  // The sum over both loops is what counts: it is 3 however the decoder splits the frames between
  // them.
  EXPECT_EQ(frames, 3);
}

TEST(Scaling, FramesOfAnotherSizeOrFormatAreRefused) {
  effempeg::SwsContext scaler(AV_PIX_FMT_RGBA, 4, 4, AV_PIX_FMT_RGB24, 2, 2, SWS_POINT);
  // Format and size must be set before av_frame_get_buffer, which works out the buffer's size from
  // them. The pixels are never filled in, since the checks look at format and size only.
  auto picture = [](int format, int width, int height) {
    effempeg::Frame frame;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    effempeg::check(av_frame_get_buffer(frame.get(), 32));
    return frame;
  };

  effempeg::Frame out;
  // The first frame differs from the scaler's 4x4 input in width alone. The second has the right
  // size and also four bytes per pixel, so only a comparison of the format itself can tell it
  // apart.
  EXPECT_EQ(kind_thrown([&] { scaler.run(picture(AV_PIX_FMT_RGBA, 8, 4), out); }), Kind::InputChanged);
  EXPECT_EQ(kind_thrown([&] { scaler.run(picture(AV_PIX_FMT_BGRA, 4, 4), out); }), Kind::InputChanged);
  // This output already has buffers, 3 wide where the scaler makes 2, so it is refused and not
  // reallocated. The input is right, which leaves the output as the only cause.
  auto wrong_out = picture(AV_PIX_FMT_RGB24, 3, 2);
  EXPECT_EQ(kind_thrown([&] { scaler.run(picture(AV_PIX_FMT_RGBA, 4, 4), wrong_out); }), Kind::OutputChanged);

  // An output frame without buffers is accepted and comes back with the scaler's own output format
  // and size.
  scaler.run(picture(AV_PIX_FMT_RGBA, 4, 4), out);
  EXPECT_EQ(out->format, AV_PIX_FMT_RGB24);
  EXPECT_EQ(out->width, 2);
  EXPECT_EQ(out->height, 2);
}

TEST(Filters, TheSinkCutsSoundIntoBlocksOfItsFrameSize) {
  effempeg::filter::Graph graph;
  // With a time base of 1/48000 at 48000 samples a second, one tick is one sample, so the
  // timestamps below can be read as sample positions.
  graph.add(effempeg::filter::find("abuffer"), "in",
            "time_base=1/48000:sample_rate=48000:sample_fmt=flt:channel_layout=mono");
  AVFilterContext* sink = graph.add(effempeg::filter::find("abuffersink"), "out", "");
  // An end named after a filter that is not in the graph is refused before parsing.
  EXPECT_EQ(kind_thrown([&] { graph.output("missing", 0); }), Kind::InvalidData);
  // The source end is valid here, so the refusal comes from the unknown sink name.
  EXPECT_EQ(kind_thrown([&] { graph.output("in", 0).input("absent", 0); }), Kind::InvalidData);

  // The two ends tie the parsed text between the filters already added, so sound runs from "in"
  // through anull to "out". The block size is set after the graph is validated and before any
  // sound goes in.
  graph.output("in", 0).input("out", 0).parse("anull");
  graph.validate();
  effempeg::filter::sink_set_frame_size(sink, 1024);

  effempeg::Frame block;
  // Format, sample count and channel layout have to be in place before av_frame_get_buffer, which
  // sizes the sound buffer from them.
  block->format = AV_SAMPLE_FMT_FLT;
  block->sample_rate = 48000;
  block->nb_samples = 1500;
  av_channel_layout_default(&block->ch_layout, 1);
  effempeg::check(av_frame_get_buffer(block.get(), 0));
  block->pts = 0;
  effempeg::filter::source_add(graph.get("in"), block);

  effempeg::Frame out;
  effempeg::filter::sink_frame(sink, out);
  EXPECT_EQ(out->nb_samples, 1024);
  EXPECT_EQ(out->pts, 0);
  out.unref();
  // Of the 1500 samples 1024 are gone and 476 remain, fewer than a block. Until the source is
  // flushed more could follow, so the sink keeps them and reports Again.
  EXPECT_EQ(kind_thrown([&] { effempeg::filter::sink_frame(sink, out); }), Kind::Again);
  effempeg::filter::source_flush(graph.get("in"));
  effempeg::filter::sink_frame(sink, out);
  // The flush releases the short last block: 1500 - 1024 = 476 samples, starting at tick 1024.
  EXPECT_EQ(out->nb_samples, 476);
  EXPECT_EQ(out->pts, 1024);
  out.unref();
  // Once the source is flushed, an empty sink means Eof, where before the flush it meant Again.
  EXPECT_EQ(kind_thrown([&] { effempeg::filter::sink_frame(sink, out); }), Kind::Eof);
}

TEST(ChannelLayouts, DescriptionsComeWholeHoweverLong) {
  EXPECT_EQ(effempeg::ChannelLayout::default_for(1).description(), "mono");
  EXPECT_EQ(effempeg::ChannelLayout::default_for(2).description(), "stereo");

  AVChannelLayout wide{};
  // The low eighteen bits and the five named channels do not overlap, so this layout has 23
  // channels and a description that lists far more than a short name.
  ASSERT_EQ(av_channel_layout_from_mask(&wide, 0x3FFFFULL | AV_CH_LOW_FREQUENCY_2 | AV_CH_STEREO_LEFT |
                                                   AV_CH_STEREO_RIGHT | AV_CH_WIDE_LEFT | AV_CH_WIDE_RIGHT),
            0);
  char expected[512];
  // The result counts the bytes needed with the closing NUL, so more than 64 proves that the text
  // would not fit a 64-byte buffer. That makes the comparison below a real test of length.
  ASSERT_GT(av_channel_layout_describe(&wide, expected, sizeof expected), 64);
  const effempeg::ChannelLayout layout(wide);
  EXPECT_EQ(layout.description(), expected);
  // A buffer of 64 bytes holds at most 63 characters, so a description cut to that size would fail
  // here.
  EXPECT_GT(layout.description().size(), 63u);
  av_channel_layout_uninit(&wide);
}

// A WAV output with one stream of 32-bit float sound.
effempeg::FormatContext wav_output(const fs::path& path, effempeg::format::Placement placement) {
  // No encoder is involved, so the stream's parameters are filled in by hand. The header is left
  // to the caller, because some tests pass options with it or look at the folder first.
  auto output = effempeg::format::output(path, placement);
  AVCodecParameters* par = output.add_stream().get()->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_PCM_F32LE;
  par->format = AV_SAMPLE_FMT_FLT;
  par->sample_rate = 48000;
  av_channel_layout_default(&par->ch_layout, 1);
  par->bits_per_coded_sample = 32;
  // One channel of 32 bits takes 4 bytes per sample; a change of channels or format has to change
  // this too.
  par->block_align = 4;
  return output;
}

TEST(Output, WriteHeaderWithReturnsTheOptionsTheMuxerLeft) {
  TempDir dir;
  using Entries = std::vector<std::pair<std::string, std::string>>;
  {
    // The WAV muxer knows rf64 and takes it out of the dictionary. movflags belongs to another
    // muxer, so it comes back unchanged and a caller can tell that it had no effect.
    auto output = wav_output(dir / "a.wav", effempeg::format::Placement::Replace);
    effempeg::Dictionary options;
    options.set("rf64", "auto");
    options.set("movflags", "frag_keyframe+empty_moov");
    EXPECT_EQ(output.write_header_with(std::move(options)).entries(),
              (Entries{{"movflags", "frag_keyframe+empty_moov"}}));
  }
  auto output = wav_output(dir / "b.wav", effempeg::format::Placement::Replace);
  effempeg::Dictionary options;
  options.set("rf64", "auto");
  // When the muxer takes every option, the returned dictionary is empty.
  EXPECT_TRUE(output.write_header_with(std::move(options)).empty());
}

TEST(Encoding, AContextOfAnotherMediaTypeIsRefused) {
  const AVCodec* h264 = effempeg::encoder::find(AV_CODEC_ID_H264);
  // The ASSERT stops the test if this FFmpeg has no H.264 encoder, before a context is created
  // from it.
  ASSERT_TRUE(effempeg::encoder::is_encoder(h264));
  auto context = effempeg::CodecContext::create(h264);
  // The refusal must leave the context usable: the same one is opened as a video encoder on the
  // next line.
  EXPECT_EQ(kind_thrown([&] { context.as_audio_encoder(); }), Kind::InvalidData);
  EXPECT_NO_THROW(context.as_video_encoder());
}

TEST(Inputs, OnlyRegularFilesOfPlainMediaFormatsAreRead) {
  TempDir dir;
  const auto media = dir / "media.mp4";
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=1", "-frames:v", "1", media.string()});
  // A plain open of a FIFO for reading waits until a writer comes. Nobody writes to this one, so
  // an input that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  fs::create_directory(dir / "folder");
  // Both lists name a media file that exists and can be read, so they are refused for their format
  // and not for a missing target.
  const std::string playlist =
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1,\n" + media.string() + "\n#EXT-X-ENDLIST\n";
  tavmir_test_support::write_file(dir / "list.m3u8", playlist);
  tavmir_test_support::write_file(dir / "concat.txt", "ffconcat version 1.0\nfile '" + media.string() + "'\n");

  // The "concat:" entry must be taken as a plain file name that does not exist, not as an FFmpeg
  // protocol. The path with a NUL is built with its length of 7, as otherwise the string would end
  // after "a". The invalid byte shows up escaped in the message, which keeps the text itself valid
  // UTF-8.
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir / "missing.mp4", "Input file does not exist"},
      {dir / "concat:a.mp4|b.mp4", "Input file does not exist"},
      {dir / "folder", "Input file is not a regular file"},
      {dir / "fifo", "Input file is not a regular file"},
      {dir / "link-to-fifo", "Input file is not a regular file"},
      {"/dev/zero", "Input file is not a regular file"},
      {dir / "list.m3u8", "Unsupported input format: hls"},
      {dir / "concat.txt", "Unsupported input format: concat"},
      {fs::path(std::string("a\0b.mp4", 7)), "Path holds a NUL character"},
      {dir / "\xff.mp4", "Path is not valid UTF-8: \"" + dir.path().string() + "/\\xFF.mp4\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { effempeg::format::input(c.path); }), c.error) << c.path;
  }
  // The file that both lists point to opens when it is named directly.
  EXPECT_EQ(effempeg::format::input(media).stream_count(), 1u);
}

TEST(Outputs, NothingIsWrittenThroughALinkOrASpecialFile) {
  TempDir dir;
  tavmir_test_support::write_file(dir / "elsewhere.wav", "keep");
  fs::create_symlink(dir / "elsewhere.wav", dir / "link.wav");
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.wav");

  // Both placements must refuse alike, though only Replace goes through a hidden file.
  for (const auto placement : {effempeg::format::Placement::Replace, effempeg::format::Placement::InPlace}) {
    const struct {
      fs::path path;
      std::string error;
    } cases[] = {
        {dir / "link.wav", "Output file is a symbolic link"},
        {dir / "fifo.wav", "Output file is not a regular file"},
        {dir / "folder.wav", "Output file is not a regular file"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(error_of([&] { effempeg::format::output(c.path, placement); }), c.error) << c.path;
    }
  }
  // The link's target keeps its text, and the folder holds just the four entries made above, so a
  // refused output leaves no hidden file either.
  EXPECT_EQ(tavmir_test_support::read_file(dir / "elsewhere.wav"), "keep");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"elsewhere.wav", "fifo.wav", "folder.wav", "link.wav"}));
}

TEST(Outputs, AReplacingOutputReachesItsPathOnlyWhenFinished) {
  TempDir dir;
  const auto path = dir / "sound.wav";
  tavmir_test_support::write_file(path, "older");
  {
    // This output is destroyed at the end of the block without finish(), which has to remove the
    // hidden file and leave the older one alone.
    auto abandoned = wav_output(path, effempeg::format::Placement::Replace);
    abandoned.write_header();
    ASSERT_EQ(entries(dir.path()).size(), 2u);
    // rfind with position 0 matches at the start only, so a result of 0 means that the name begins
    // with this prefix.
    EXPECT_EQ(entries(dir.path()).front().rfind(".sound.wav.", 0), 0u);
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"sound.wav"});
  EXPECT_EQ(tavmir_test_support::read_file(path), "older");

  auto output = wav_output(path, effempeg::format::Placement::Replace);
  output.write_header();
  // The order matters: the trailer completes the file, and finish() then puts it at its path in
  // place of the older one.
  output.write_trailer();
  output.finish();
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"sound.wav"});
  EXPECT_EQ(tavmir_test_support::read_file(path).substr(0, 4), "RIFF");
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The finished file has the usual permissions under the user's mask: 0644 with a mask of 022,
  // 0600 with 077.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  // In place, the file is there from the start.
  auto in_place = wav_output(dir / "recording.wav", effempeg::format::Placement::InPlace);
  // No header has been written yet; creating the output is enough for the file to exist.
  EXPECT_TRUE(fs::is_regular_file(dir / "recording.wav"));
}

// The MP4 muxer reads its own output back to move the index first: a replacing output
// opens itself again, for reading only, under its own name, while the hidden file is still
// the one it writes. Every other open stays refused, and an in-place output has none.
TEST(Outputs, AReplacingOutputReopensOnlyItselfAndOnlyForReading) {
  TempDir dir;
  const auto path = dir / "sound.wav";
  auto output = wav_output(path, effempeg::format::Placement::Replace);
  output.write_header();
  // The header could still sit in the I/O buffer. It has to be in the file before the test reads
  // it through the folder and through the second context.
  output.flush_packets();
  AVFormatContext* context = output.get();
  // Nothing exists at the path yet, so the hidden file is the folder's only entry.
  const auto hidden = dir / entries(dir.path()).front();
  const std::string written = tavmir_test_support::read_file(hidden);
  ASSERT_FALSE(written.empty());

  AVIOContext* reader = nullptr;
  ASSERT_EQ(context->io_open(context, &reader, context->url, AVIO_FLAG_READ, nullptr), 0);
  // The 16 spare bytes let a read that returns too much show up as a difference. A failed read
  // gives a negative count, which becomes an empty string below and fails the comparison.
  std::string read(written.size() + 16, '\0');
  const int n = avio_read(reader, reinterpret_cast<unsigned char*>(read.data()), static_cast<int>(read.size()));
  EXPECT_EQ(read.substr(0, static_cast<std::size_t>(std::max(n, 0))), written);
  // The muxer needs to move about in what it reads, so seeking and the size are checked as well as
  // reading from the start.
  EXPECT_EQ(avio_seek(reader, 4, SEEK_SET), 4);
  EXPECT_EQ(avio_r8(reader), static_cast<unsigned char>(written[4]));
  EXPECT_EQ(avio_size(reader), static_cast<std::int64_t>(written.size()));
  EXPECT_EQ(context->io_close2(context, reader), 0);

  AVIOContext* refused = nullptr;
  EXPECT_EQ(context->io_open(context, &refused, context->url, AVIO_FLAG_WRITE, nullptr), AVERROR(EPERM));
  EXPECT_EQ(context->io_open(context, &refused, context->url, AVIO_FLAG_READ_WRITE, nullptr), AVERROR(EPERM));
  // Even the hidden file's real path is refused: only the context's own url leads back to it.
  EXPECT_EQ(context->io_open(context, &refused, hidden.c_str(), AVIO_FLAG_READ, nullptr), AVERROR(EPERM));
  EXPECT_EQ(context->io_open(context, &refused, "/etc/passwd", AVIO_FLAG_READ, nullptr), AVERROR(EPERM));
  // Another file put at the hidden name is not ours.
  fs::rename(hidden, dir / "moved");
  // The url is the same as in the open that worked, but another file now stands at the hidden
  // name. The name alone is therefore not enough to be let in.
  tavmir_test_support::write_file(hidden, "someone else's");
  EXPECT_EQ(context->io_open(context, &refused, context->url, AVIO_FLAG_READ, nullptr), AVERROR(EPERM));
  // None of the refused opens above may leave a context behind in the pointer.
  EXPECT_EQ(refused, nullptr);

  auto in_place = wav_output(dir / "recording.wav", effempeg::format::Placement::InPlace);
  AVFormatContext* direct = in_place.get();
  EXPECT_EQ(direct->io_open(direct, &refused, direct->url, AVIO_FLAG_READ, nullptr), AVERROR(EPERM));
}

// What a killed writer left beside its path goes at the next replacing output in the folder:
// only hidden files of that form that carry this program's mark, are regular, this user's and
// held by no writer. A user's file of the very same form stays.
TEST(Outputs, WhatAKilledWriterLeftGoesAtTheNextOutputInItsFolder) {
  TempDir dir;
  // The mark that tells this program's leftovers from a user's files is kept in extended
  // attributes, which not every file system has.
  if (!tavmir_test_support::keeps_marks(dir.path())) GTEST_SKIP() << "No extended attributes here";
  const std::string digits = "0123456789abcdef";
  for (const char* name : {"cut.mp4", "recovery-rec.mp4"}) {
    tavmir_test_support::leave_killed_writer(dir / name, "left by a killed writer");
  }
  const std::vector<std::string> kept_files = {
      ".cut.mp4." + digits + ".part",               // a user's, of the very form
      "." + digits + ".part",                       // no name
      "cut.mp4." + digits + ".part",                // not hidden
      ".cut.mp4.0123456789ABCDEF.part",             // not our digits
      ".cut.mp4." + digits + ".part.mp4",           // another ending
  };
  for (const auto& name : kept_files) tavmir_test_support::write_file(dir / name, "a user's");
  tavmir_test_support::write_file(dir / "elsewhere", "keep");
  // These three have names of the right form but are a link, a folder and a FIFO, so the form
  // alone must not get them removed.
  fs::create_symlink(dir / "elsewhere", dir / (".link.mp4." + digits + ".part"));
  fs::create_directory(dir / (".folder.mp4." + digits + ".part"));
  ASSERT_EQ(::mkfifo((dir / (".fifo.mp4." + digits + ".part")).c_str(), 0600), 0);
  std::vector<std::string> kept = kept_files;
  kept.insert(kept.end(), {"elsewhere", ".link.mp4." + digits + ".part", ".folder.mp4." + digits + ".part",
                           ".fifo.mp4." + digits + ".part"});
  // Only root can give a file to another user, so this case is added only then. The file carries
  // the mark, and its owner is what keeps it.
  if (::geteuid() == 0) {
    const fs::path foreign = tavmir_test_support::leave_killed_writer(dir / "foreign.mp4", "another user's");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back(foreign.filename());
  }
  std::sort(kept.begin(), kept.end());
  // A living writer's hidden file stays while it writes.
  auto living = wav_output(dir / "living.wav", effempeg::format::Placement::Replace);
  // This is itself a replacing output in the folder, so the two leftovers are already due to go
  // when it opens. The next output then shows that a file still being written is spared.
  living.write_header();
  std::vector<std::string> before = entries(dir.path());
  std::string living_hidden;
  // The hidden name has a part that is not known beforehand, so it is found by its prefix, which
  // no other file here shares.
  for (const auto& name : before) {
    if (name.rfind(".living.wav.", 0) == 0) living_hidden = name;
  }
  ASSERT_FALSE(living_hidden.empty());

  auto next = wav_output(dir / "next.wav", effempeg::format::Placement::Replace);
  next.write_header();
  next.write_trailer();
  next.finish();
  // The names left for cut.mp4 and recovery-rec.mp4 are not in this list, so the comparison fails
  // if either is still there.
  std::vector<std::string> expected = kept;
  expected.push_back(living_hidden);
  expected.push_back("next.wav");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir.path()), expected);
  EXPECT_EQ(tavmir_test_support::read_file(dir / "elsewhere"), "keep");

  // Finished, the writer's file is its path; a sweep alone removes what no writer holds.
  living.write_trailer();
  living.finish();
  // The result is the number of files removed: 0 while only kept files are there, then 1 after a
  // new leftover. A folder that does not exist counts as 0 and is no error.
  EXPECT_EQ(effempeg::format::remove_abandoned_outputs(dir.path()), 0u);
  tavmir_test_support::leave_killed_writer(dir / "cut.mp4", "left again");
  EXPECT_EQ(effempeg::format::remove_abandoned_outputs(dir.path()), 1u);
  EXPECT_EQ(effempeg::format::remove_abandoned_outputs(dir / "missing"), 0u);
}

// A name near the file system's limit still has room for its hidden file: that one is cut, on
// a character's boundary, and the output reaches the whole name; a name past the limit is
// refused at once.
TEST(Outputs, ANameNearTheLimitIsWrittenThroughAShortenedHiddenFile) {
  TempDir dir;
  // Each é takes two bytes, so 120 of them make 240 and ".wav" brings the name to 244. A hidden
  // name with the leading dot, a further dot, 16 digits and ".part" would need 267 bytes, over the
  // limit of 255, so the name inside it must be shortened.
  std::string name;
  while (name.size() < 240) name += "\xC3\xA9";  // é
  name += ".wav";
  ASSERT_EQ(name.size(), 244u);
  auto output = wav_output(dir / name, effempeg::format::Placement::Replace);
  output.write_header();
  const auto hidden = entries(dir.path());
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_LE(hidden.front().size(), 255u);
  EXPECT_EQ(hidden.front().front(), '.');
  // A cut in the middle of an é would leave half a character and make the name invalid UTF-8.
  EXPECT_TRUE(tavmir::utf8::is_valid(hidden.front())) << hidden.front();
  output.write_trailer();
  output.finish();
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name});

  // One the folder cannot hold is refused before anything is written.
  int error = 0;
  // The name has 304 bytes. The error number stays 0 if nothing is thrown, so a missing refusal
  // fails the check below as well.
  try {
    effempeg::format::output(dir / (std::string(300, 'n') + ".wav"), effempeg::format::Placement::Replace);
  } catch (const EffempegError& e) {
    error = e.os_error();
  }
  EXPECT_EQ(error, ENAMETOOLONG);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name});
}

}  // namespace binding_test
