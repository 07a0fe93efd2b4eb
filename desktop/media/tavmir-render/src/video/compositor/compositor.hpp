#pragma once

// Our own compositor of premultiplied BGRA pixels on the CPU:
// - pictures are sampled bilinearly with transparent (decal) edges; a picture reduced more
//   than twice is sampled from a mip chain (2 x 2 box levels), blended linearly between
//   the two levels around log2(reduction) - 1;
// - shapes are anti-aliased by their exact pixel coverage (rounded rectangles);
// - the drop shadow is a Gaussian of sigma 20 of the drawn content's alpha, offset
//   (0, 20), black at 100/255, drawn under the content;
// - the motion blur averages the drawn content at 20 points along each pixel's motion and
//   covers the bounding box of the current and the previous rectangle;
// - a drawing with a rotation renders the layer (content and effects) unrotated, then
//   places it rotated about its pivot;
// - everything is source-over and clipped to the surface: the work of one drawing is
//   bounded by the surface, whatever its rectangles say.
//
// How a frame stays cheap (the sources of detail.hpp say the details):
// - the blurs and the sampling of a row's inside run in fixed point: source rows blended at
//   weights of 1/256 into halved 16-bit values (the motion blur of a change of size at 1/127
//   into whole ones), column taps at 1/256 into 32-bit sums (a move's merged taps at
//   1/16 384, two taps a pass; the two levels of a reduction each sampled so and then
//   weighed), through SSE2 (pmaddwd) and, where __builtin_cpu_supports("avx2") says so, AVX2
//   functions (target("avx2"), pmaddubsw for the blur's rows) that take four columns at once,
//   neighbouring ones with one load; both paths give the same pixels;
// - the motion blur of a move without a change of size is one kernel of merged taps over
//   whole rows; other moves work each sample's taps out once per column and per row, blend
//   each sample's two source rows once per row and take the columns' two taps from the
//   blend. A move under 20 pixels takes only as many samples as keep them 0.4 pixel apart,
//   over the same stretch as the twenty: the reference tolerance still holds on sharp
//   stripes, where half a pixel apart comes close to failing;
// - the shadow is blurred on a grid of 4 x 4 pixel cells and blended a pixel's four channels
//   at a time (SSE2), in the same single-precision steps; mip levels are boxed eight pixels at
//   a time (AVX2) or four (SSE2), and a reduction by a power of two makes no level past the
//   one it samples;
// - the fully covered inside of a row is sampled as a whole (two source rows blended once,
//   then two taps a column); edges and corners go pixel by pixel; opaque runs are copied
//   whole. A layer that covers the surface with opaque pixels is copied (its shadow could
//   not show); a blurred one is blurred over the surface first, and over the shadow's margin
//   only when the shadow can show: then, for a layer over the whole surface, only where
//   its see-through pixels read the shadow, whose grid is made only for those cells;
// - `cover` copies a full-surface picture while it checks its opacity (eight pixels at a
//   time with AVX2, written past the caches, four with SSE2), and the frame then draws
//   neither the background nor the layers under it. Where `covers_as_is`, a video source's
//   picture that was not read yet is converted by libswscale straight onto the frame
//   (DeferredPicture): no picture of its own and no copy;
// - the work is shared by the calling thread and one helper thread (RowBands), which take
//   chunks of rows in turn, so that a thread held up on its core leaves more to the other;
// - kept across drawings: the corner coverage of rounded rectangles (by size, radius and
//   place within the first pixel, radii up to 256), the blurred shadow grids (by the cell
//   grid of what casts them: a layer that holds still reuses its shadow, and any change of
//   size, radius or opacity makes a new one), the diagonal gradient (per size), the mip
//   chains and the layer buffers.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "video/compositor/bands.hpp"

namespace tavmir_render::video::compositor {

// An allocator whose bytes start as they are: a buffer it holds grows without being cleared,
// for layers whose every pixel is written before it is read.
template <typename T>
struct Unwritten : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = Unwritten<U>;
  };
  Unwritten() = default;
  template <typename U>
  Unwritten(const Unwritten<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using PixelBuffer = std::vector<std::uint8_t, Unwritten<std::uint8_t>>;

// Left, top, right, bottom.
struct RectF {
  float l = 0;
  float t = 0;
  float r = 0;
  float b = 0;
  float width() const { return r - l; }
  float height() const { return b - t; }
};

struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

// A picture to draw: premultiplied, 4 bytes per pixel.
struct Image {
  const std::uint8_t* data = nullptr;
  std::size_t bytes_per_row = 0;
  int width = 0;
  int height = 0;
  bool bgra = false;  // else RGBA
  // Keeps the pixels alive while the compositor caches what it made of them.
  std::shared_ptr<const void> owner;
};

struct DrawOptions {
  RectF src;
  RectF dst;
  float radius = 0;
  float opacity = 1;
  bool shadow = false;
  std::optional<RectF> motion_blur_previous;
  float rotation_degrees = 0;
  float pivot_x = 0;
  float pivot_y = 0;
};

inline constexpr float kShadowSigma = 20.0f;
inline constexpr float kShadowOffsetY = 20.0f;
inline constexpr float kShadowAlpha = 100.0f / 255.0f;
inline constexpr int kMotionBlurSamples = 20;
inline constexpr float kMotionBlurZoom = 0.75f;

// A shadow grid of a recent drawing: the cell averages of what cast it, and the blurred
// cells.
struct ShadowMemo {
  int x0 = 0;
  int y0 = 0;
  int width = 0;
  int height = 0;
  std::vector<float> cast;
  std::vector<float> blurred;
};

// The coverage of a rounded rectangle's corner pixels, for a rectangle whose left and top
// lie at (fx, fy) within their pixel: pixel (x, y) of the rectangle's pixel bounds, counted
// from their top-left corner. A corner block is `side` pixels square.
struct CornerMask {
  float fx = 0;
  float fy = 0;
  float width = 0;
  float height = 0;
  float radius = 0;
  int columns = 0;  // of the pixel bounds
  int rows = 0;
  int side = 0;
  std::vector<float> blocks[4];  // top left, top right, bottom left, bottom right

  float coverage(int x, int y) const;
};

// Whole pixels from (x0, y0) up to, not including, (x1, y1).
struct PixelBox {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

namespace compositor_detail {
struct Box;
struct LevelTaps;
}  // namespace compositor_detail

class Compositor {
 public:
  Compositor() = default;
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // `pixels` holds width x height BGRA pixels, rows of width x 4 bytes.
  void fill_solid(std::uint8_t* pixels, int width, int height, Color color);
  // From `start` at the top-left corner to `end` at the bottom-right one.
  void fill_gradient(std::uint8_t* pixels, int width, int height, Color start, Color end);
  // The fill of fill_solid (no `end`) or fill_gradient, made when a drawing on that surface
  // first needs what lies under it, or at `settle`: a drawing that covers the whole surface
  // with opaque pixels replaces it, and it is never made. The surface must stay until then.
  void fill_later(std::uint8_t* pixels, int width, int height, Color start, std::optional<Color> end);
  void settle();
  // Nothing is drawn for a rectangle, radius or opacity that is not finite, or an empty one.
  void draw(std::uint8_t* pixels, int width, int height, const Image& image, const DrawOptions& options);
  // A picture that would give every pixel of the surface by itself (drawn at its own size
  // over the whole surface, opaque, with no rounded corners, opacity, motion or rotation)
  // is copied onto it, exactly what `draw` would leave there: true. Otherwise false, and
  // the surface may hold part of the picture, to be drawn over in full.
  bool cover(std::uint8_t* pixels, int width, int height, const Image& image, const DrawOptions& options);
  // Whether `cover` would copy the whole of a picture of that size, unmoved, onto the
  // surface if it were opaque: written there by other means, it leaves what `draw` would.
  static bool covers_as_is(int width, int height, int image_width, int image_height, const DrawOptions& options);
  // A box of the surface that holds every pixel `draw` with these options may change there
  // (with its shadow, motion blur and rotation), whatever the picture; within the surface.
  static PixelBox reach_of(int width, int height, const DrawOptions& options);
  // Whether the motion blur and copies may use AVX2 where the processor has it (the
  // default); the plain path gives the same pixels.
  void set_wide_vectors(bool on) { wide_blur_ = on; }

 private:
  struct Level {
    std::vector<std::uint8_t> pixels;  // tight rows
    int width = 0;
    int height = 0;
  };
  struct Chain {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::shared_ptr<const void> owner;
    std::vector<Level> levels;  // from level 1
    std::vector<Level> spare;   // buffers of an evicted chain, for the levels to come
  };
  const Chain& chain_for(const Image& image, int levels);
  // The levels a drawing samples over `needed` (the picture, or one or two of its chain's),
  // with their weights and taps.
  std::vector<compositor_detail::LevelTaps> levels_for(const Image& image, const DrawOptions& options,
                                                       const compositor_detail::Box& needed);
  bool wide_vectors() const;
  // Null for a radius too large to keep.
  const CornerMask* corners_for(const RectF& dst, float radius);

  struct Gradient {
    int width = 0;
    int height = 0;
    Color start;
    Color end;
    std::vector<std::uint8_t> pixels;
  };

  struct Fill {
    std::uint8_t* pixels;
    int width;
    int height;
    Color start;
    std::optional<Color> end;
  };
  // Made before a drawing onto `pixels` shows what lies under it; dropped when one covers it.
  void settle_under(const std::uint8_t* pixels);
  void drop_fill(const std::uint8_t* pixels);

  RowBands bands_;
  std::optional<Fill> fill_;
  std::optional<Gradient> gradient_;
  std::list<Chain> chains_;  // most recent first
  std::list<ShadowMemo> shadows_;  // most recent first
  std::list<CornerMask> corners_;  // most recent first
  PixelBuffer spare_[3];  // the layer buffers of the last drawing, for the next
  bool wide_blur_ = true;
};

}  // namespace tavmir_render::video::compositor
