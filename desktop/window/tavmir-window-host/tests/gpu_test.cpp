// The channel registry, the checks of an upload and the frame arithmetic, without a display.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tavmir_test_log/capture.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_window_host/gpu.hpp"

namespace tavmir_window::gpu {
namespace gpu_test {

using tavmir_sample::VideoSamplePlane;

ipc::FramebufferView view(std::string channel, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return ipc::FramebufferView{std::move(channel), x, y, w, h};
}

// A sample whose planes claim what the case says, over a buffer that may be shorter.
struct Planes {
  std::vector<std::uint8_t> bytes;
  // Length and row stride are given apart from the width and height, so a case can make them
  // disagree with the picture's size.
  std::vector<std::pair<std::size_t, std::uint32_t>> planes;  // (length, bytes_per_row)
};

// Planes are laid end to end in one copy of the layout's bytes. Lengths 16 and 4, for example,
// give spans at offsets 0 and 16.
std::shared_ptr<const VideoSample> sample(VideoSampleFormat format, std::uint32_t w, std::uint32_t h,
                                          const Planes& layout) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(layout.bytes);
  std::vector<VideoSamplePlane> planes;
  std::size_t offset = 0;
  for (auto [length, bpr] : layout.planes) {
    planes.push_back({std::span<const std::uint8_t>(bytes->data() + offset, length), bpr});
    offset += length;
  }
  // The vector goes along as the owner, because the plane spans point into its storage and not
  // into `layout`, which is a temporary in most calls.
  return tavmir_sample::make_memory_video_sample(format, w, h, {}, std::move(planes), bytes);
}

// A well-formed frame: tight planes filled with `value`.
std::shared_ptr<const VideoSample> frame(VideoSampleFormat format, std::uint32_t w, std::uint32_t h,
                                         std::uint8_t value = 7) {
  if (format == VideoSampleFormat::NV12) {
    // Widened before multiplying, so the product is taken in size_t and not in 32 bits.
    const std::size_t luma = std::size_t{w} * h;
    // Chroma is rounded up here: 5 x 3 gives rows of 6 bytes and two of them, 12 bytes after 15 of
    // luma. The upload rounds down and keeps fewer, which the registry test relies on.
    const std::size_t chroma = std::size_t{(w + 1) / 2} * 2 * ((h + 1) / 2);
    return sample(format, w, h, {std::vector<std::uint8_t>(luma + chroma, value), {{luma, w}, {chroma, (w + 1) / 2 * 2}}});
  }
  const std::size_t size = std::size_t{w} * 4 * h;
  return sample(format, w, h, {std::vector<std::uint8_t>(size, value), {{size, w * 4}}});
}

// Counts how often its data is opened.
class CountingSample final : public VideoSample {
 public:
  std::uint32_t width() const override { return 4; }
  std::uint32_t height() const override { return 4; }
  tavmir_sample::Time time() const override { return {}; }
  // Returns no data, so this sample only suits pushes that must stop before reading it. The
  // counter is mutable because the overridden method is const.
  std::unique_ptr<tavmir_sample::VideoSampleData> data() const override {
    ++opened;
    return nullptr;
  }
  mutable int opened = 0;
};

// Turns a push into a comparable string: the exception's message, or an empty string when the push
// was accepted. Tables can then list accepted and refused samples side by side.
std::string push_error(GpuContext& context, const std::string& channel, const std::shared_ptr<const VideoSample>& s) {
  try {
    push_texture(context, channel, s);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The view is in logical units and the scale of 2 makes it 400 x 200 pixels at (200, 100) in an
// 800 x 600 frame. In clip space the left edge is 200 / 800 * 2 - 1 = -0.5, and the top is 1 - 100
// / 600 * 2 = 0.667, since y points up there.
TEST(FrameArithmetic, WorkedExampleAndFitting) {
  const std::vector views{view("a", 100, 50, 200, 100)};
  const std::vector<SlotTexture> slots{{1920, 1080, false}};
  auto frame = calculate_frame(views, slots, 800, 600, 2.0, false);
  ASSERT_EQ(frame.vertices.size(), 6u);
  ASSERT_EQ(frame.metadata.size(), 1u);
  const float left = -0.5f, right = 0.5f, bottom = 0.0f, top = 0.6666667f;
  // Two triangles that share the diagonal from top left to bottom right, both wound
  // counter-clockwise. The order is part of what is checked.
  const std::array<std::array<float, 2>, 6> corners{
      {{left, bottom}, {right, bottom}, {left, top}, {left, top}, {right, bottom}, {right, top}}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(frame.vertices[i].position[0], corners[i][0], 1e-5) << i;
    EXPECT_NEAR(frame.vertices[i].position[1], corners[i][1], 1e-5) << i;
    EXPECT_EQ(frame.vertices[i].position[2], 0.0f);
    EXPECT_EQ(frame.vertices[i].position[3], 1.0f);
    EXPECT_EQ(frame.vertices[i].channel, 0u);
    EXPECT_EQ(frame.vertices[i].is_nv12, 0u);
    EXPECT_EQ(frame.vertices[i].is_dark_mode, 0u);
  }
  // Metadata is in pixels from the top left and describes the fitted picture, not the view. A 16:9
  // picture in 400 x 200 is limited by the height: 200 * 16 / 9 = 355.56 wide, and half of the
  // spare 44.44 moves it from 200 to 222.22.
  EXPECT_NEAR(frame.metadata[0].position[0], 222.22f, 0.01);
  EXPECT_NEAR(frame.metadata[0].position[1], 100.0f, 0.01);
  EXPECT_NEAR(frame.metadata[0].size[0], 355.56f, 0.01);
  EXPECT_NEAR(frame.metadata[0].size[1], 200.0f, 0.01);

  // Slot flags reach every vertex of their view; the placeholder's 4 x 4 fits a square.
  const std::vector two{view("a", 0, 0, 100, 50), view("b", 0, 0, 10, 10)};
  const std::vector<SlotTexture> flags{{4, 4, false}, {8, 2, true}};
  frame = calculate_frame(two, flags, 200, 100, 1.0, true);
  ASSERT_EQ(frame.vertices.size(), 12u);
  // Each view owns six vertices in a row, so 6 to 11 belong to the second view and 0 to 5 to the
  // first. The channel is the view's index.
  EXPECT_EQ(frame.vertices[6].channel, 1u);
  EXPECT_EQ(frame.vertices[11].is_nv12, 1u);
  EXPECT_EQ(frame.vertices[0].is_nv12, 0u);
  EXPECT_EQ(frame.vertices[3].is_dark_mode, 1u);
  // A square in a 100 x 50 view becomes 50 x 50 and is centred, (100 - 50) / 2 = 25 from the left.
  EXPECT_FLOAT_EQ(frame.metadata[0].position[0], 25.0f);
  EXPECT_FLOAT_EQ(frame.metadata[0].size[0], 50.0f);
  EXPECT_FLOAT_EQ(frame.metadata[0].size[1], 50.0f);

  // A view of no width gives 0/t = 0 and fits by that; one of no size by neither.
  const std::vector flat{view("a", 10, 10, 0, 40)};
  frame = calculate_frame(flat, std::vector<SlotTexture>{{4, 4, false}}, 100, 100, 1.0, false);
  // The zero width must shrink the height as well. A height of 40 or a NaN here would mean the
  // ratio was taken from the wrong side.
  EXPECT_FLOAT_EQ(frame.metadata[0].size[0], 0.0f);
  EXPECT_FLOAT_EQ(frame.metadata[0].size[1], 0.0f);
}

TEST(FrameArithmetic, NineViewsAreTooMany) {
  std::vector<ipc::FramebufferView> views;
  for (char c = 'a'; c < 'a' + 9; ++c) views.push_back(view(std::string(1, c), 0, 0, 10, 10));
  try {
    calculate_frame(views, {}, 100, 100, 1.0, false);
    FAIL() << "nine views were drawn";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unable to calculate vertices and metadata, too many views");
  }
  // Eight is the largest count accepted: 8 views of 6 vertices make 48. The empty slot list does
  // not stop the views from getting their vertices.
  views.pop_back();
  EXPECT_EQ(calculate_frame(views, {}, 100, 100, 1.0, false).vertices.size(), 48u);
}

TEST(ChannelRegistry, UsersAndTexturesFollowTheViews) {
  tavmir_test_log::Capture capture;
  GpuContext context(16384);
  // The sample returns null data, so the count of 0 shows that the check for users comes before
  // the sample is touched.
  auto counting = std::make_shared<CountingSample>();
  // Nobody shows the channel: skipped, the sample never opened.
  push_texture(context, "cam", counting);
  EXPECT_EQ(counting->opened, 0);
  EXPECT_EQ(context.channel_texture("cam"), nullptr);
  const auto messages = capture.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Skipping push for texture 'cam', as it's not being used by any surface"),
            messages.end());

  const std::string cam_only[] = {"cam"};
  // "cam" is listed twice on purpose: users are a set of surface ids, so surface 1 counts once and
  // a single later call can take it out.
  const std::string cam_and_screen[] = {"cam", "screen", "cam"};
  set_surface_channels(context, 1, cam_and_screen);
  set_surface_channels(context, 2, cam_only);
  EXPECT_EQ(context.channel_users().at("cam"), (std::set<std::uint64_t>{1, 2}));
  push_texture(context, "cam", frame(VideoSampleFormat::RGBA, 6, 4));
  push_texture(context, "screen", frame(VideoSampleFormat::NV12, 5, 3));
  // The id tells whether a record was replaced and the generation how often it was written. The
  // next two pushes need both to tell reuse from a new record.
  const auto first = context.channel_texture("cam")->id;
  EXPECT_EQ(context.channel_texture("cam")->generation, 1u);

  // Same size and format: the record is kept and written again.
  push_texture(context, "cam", frame(VideoSampleFormat::RGBA, 6, 4, 9));
  EXPECT_EQ(context.channel_texture("cam")->id, first);
  EXPECT_EQ(context.channel_texture("cam")->generation, 2u);
  EXPECT_EQ(context.channel_texture("cam")->primary[0], 9);
  // Another format at the same size: a new record.
  push_texture(context, "cam", frame(VideoSampleFormat::NV12, 6, 4));
  EXPECT_NE(context.channel_texture("cam")->id, first);

  // The NV12 5 x 3 frame: luma 5 x 3, chroma 2 x 1 pairs.
  const auto* screen = context.channel_texture("screen");
  ASSERT_NE(screen, nullptr);
  // One byte per pixel for luma, 5 * 3 = 15. Chroma is 5 / 2 = 2 pairs by 3 / 2 = 1 row at two
  // bytes a pair, 4 bytes, although the frame carried 12.
  EXPECT_EQ(screen->primary.size(), 15u);
  EXPECT_EQ(screen->secondary.size(), 4u);

  // Surface 1 goes: "cam" stays for surface 2, "screen" loses its frame at once and its
  // next push is skipped.
  set_surface_channels(context, 1, {});
  // An empty list withdraws surface 1 from every channel it showed. A channel keeps its texture as
  // long as one user is left and loses both texture and user entry with the last.
  EXPECT_NE(context.channel_texture("cam"), nullptr);
  EXPECT_EQ(context.channel_texture("screen"), nullptr);
  EXPECT_FALSE(context.channel_users().contains("screen"));
  push_texture(context, "screen", frame(VideoSampleFormat::NV12, 5, 3));
  EXPECT_EQ(context.channel_texture("screen"), nullptr);
}

TEST(ChannelRegistry, SamplesThatCannotBeHeldOrReadAreRefused) {
  GpuContext context(2048);
  const std::string shown[] = {"c"};
  // The channel needs a user first. Without one each push would be skipped quietly, and the
  // refusals below would come back as empty strings.
  set_surface_channels(context, 0, shown);
  using F = VideoSampleFormat;
  struct Case {
    std::shared_ptr<const VideoSample> sample;
    std::string error;  // empty: accepted
  };
  const std::size_t big = 100000;
  // The order of the checks shows in the messages. A width of 100001 is reported against the
  // general limit although it also exceeds 2048, and before the absent planes are noticed. The
  // padded case needs one full row of 20 bytes and 2 * 4 for the last, 28 in all; the 5 x 3 case
  // needs 4 bytes of chroma though its stride says 6.
  const Case cases[] = {
      // The limits of the sizes and rows, and the GL limit below them.
      {sample(F::RGBA, 100001, 1, {{}, {}}), "Sample width or height is too large. Width: 100001, Height: 1"},
      {sample(F::NV12, 2, 100001, {{}, {}}), "Sample width or height is too large. Width: 2, Height: 100001"},
      {sample(F::RGBA, 2049, 1, {{}, {}}),
       "Sample width or height is too large for the GPU. Width: 2049, Height: 1, Maximum: 2048"},
      {sample(F::RGBA, 2, 2, {std::vector<std::uint8_t>(2 * 100000), {{2 * big, 100000}}}), ""},
      {sample(F::RGBA, 2, 2, {std::vector<std::uint8_t>(2 * 100001), {{2 * 100001, 100001}}}),
       "Bytes per row is too large. Bytes per row: 100001"},
      {sample(F::NV12, 2, 2, {std::vector<std::uint8_t>(3 * big), {{2 * big, 100001}, {big, 2}}}),
       "Bytes per row is too large for luminance plane. Bytes per row: 100001"},
      {sample(F::NV12, 2, 2, {std::vector<std::uint8_t>(3 * big), {{2 * big, 2}, {big, 100001}}}),
       "Bytes per row is too large for chroma plane. Bytes per row: 100001"},
      // What a hostile producer may claim.
      {sample(F::RGBA, 0, 3, {{}, {{0, 0}}}), "Sample has no pixels. Width: 0, Height: 3"},
      {sample(F::NV12, 1, 4, {std::vector<std::uint8_t>(8), {{4, 1}, {4, 2}}}),
       "NV12 sample is too small for its chroma plane. Width: 1, Height: 4"},
      {sample(F::NV12, 4, 4, {std::vector<std::uint8_t>(16), {{16, 4}}}), "Sample has too few planes. Planes: 1, needed: 2"},
      {sample(F::BGRA, 4, 4, {{}, {}}), "Sample has too few planes. Planes: 0, needed: 1"},
      {sample(F::RGBA, 4, 2, {std::vector<std::uint8_t>(32), {{32, 15}}}),
       "Rows of the colour plane are shorter than the sample's width. Bytes per row: 15, needed: 16"},
      {sample(F::RGBA, 4, 2, {std::vector<std::uint8_t>(31), {{31, 16}}}),
       "The colour plane holds too little data. Bytes: 31, needed: 32"},
      {sample(F::NV12, 4, 4, {std::vector<std::uint8_t>(20), {{16, 4}, {4, 4}}}),
       "The chroma plane holds too little data. Bytes: 4, needed: 8"},
      {sample(F::NV12, 4, 4, {std::vector<std::uint8_t>(24), {{16, 3}, {8, 4}}}),
       "Rows of the luminance plane are shorter than the sample's width. Bytes per row: 3, needed: 4"},
      // The last row need not be padded; the chroma of odd sizes is rounded down.
      {sample(F::RGBA, 2, 2, {std::vector<std::uint8_t>(28), {{28, 20}}}), ""},
      {sample(F::NV12, 5, 3, {std::vector<std::uint8_t>(19), {{15, 5}, {4, 6}}}), ""},
  };
  for (const auto& c : cases) {
    // Names the sample in a failure, since all cases run through the same expectation.
    SCOPED_TRACE(c.sample->debug_text());
    EXPECT_EQ(push_error(context, "c", c.sample), c.error);
  }
}

TEST(ChannelRegistry, AFailedPushLeavesTheChannelAsItWas) {
  GpuContext context(64);
  const std::string shown[] = {"c"};
  set_surface_channels(context, 0, shown);
  push_texture(context, "c", frame(VideoSampleFormat::RGBA, 2, 2, 5));
  // A copy, not the pointer: the record may be written in place, and a pointer would then show the
  // new state on both sides of the comparison.
  const ChannelTexture before = *context.channel_texture("c");
  // A new size whose rows are short: refused before anything is made for it.
  EXPECT_NE(push_error(context, "c", sample(VideoSampleFormat::RGBA, 3, 1, {std::vector<std::uint8_t>(12), {{12, 11}}})),
            "");
  const auto* now = context.channel_texture("c");
  EXPECT_EQ(now->id, before.id);
  EXPECT_EQ(now->generation, before.generation);
  // Id and generation alone would not show a texture that had been partly overwritten, so the
  // bytes are compared too.
  EXPECT_EQ(now->primary, before.primary);
}

}  // namespace gpu_test
}  // namespace tavmir_window::gpu
