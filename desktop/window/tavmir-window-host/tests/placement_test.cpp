// Window placement on given displays: corners, top centre, points on and off the displays,
// and a primary display that does not start at the origin.

#include <gtest/gtest.h>

#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_window_host/placement.hpp"

namespace tavmir_window::window {
namespace placement_test {

using P = WindowPosition;

TEST(Placement, OnOneFullHdDisplay) {
  const DisplayRect hd{0, 0, 1920, 1080};
  const std::vector<DisplayRect> one{hd};
  struct Case {
    P position;
    int width, height;
    Placement expected;
  };
  const Case cases[] = {
      {{P::Corner{WindowCorner::TopLeft}}, 400, 300, {40, 40}},
      {{P::Corner{WindowCorner::TopRight}}, 400, 300, {1480, 40}},
      {{P::Corner{WindowCorner::BottomLeft}}, 400, 300, {40, 740}},
      {{P::Corner{WindowCorner::BottomRight}}, 400, 300, {1480, 740}},
      {{P::Corner{WindowCorner::Center}}, 400, 300, {760, 390}},
      {{P::Corner{WindowCorner::Center}}, 401, 300, {760, 390}},  // halves taken apart
      {{P::TopCenter{}}, 400, 300, {760, 0}},
      {{P::Corner{WindowCorner::BottomRight}}, 3000, 2000, {-1120, -960}},  // not corrected
      {{P::Absolute{1920, 0}}, 400, 300, {1920, 0}},                        // the edge is inside
      {{P::Absolute{1921, 0}}, 400, 300, {760, 390, true}},
      {{P::Absolute{0, 1081}}, 400, 300, {760, 390, true}},
  };
  for (const auto& c : cases) {
    auto got = place_window(c.position, hd, one, c.width, c.height);
    EXPECT_EQ(got.x, c.expected.x) << c.position.value.index();
    EXPECT_EQ(got.y, c.expected.y) << c.position.value.index();
    EXPECT_EQ(got.outside, c.expected.outside) << c.position.value.index();
  }
}

TEST(Placement, PrimaryDisplayAwayFromTheOrigin) {
  // A display on the left, the primary one to its right.
  const DisplayRect left{0, 0, 1280, 1024};
  const DisplayRect primary{1280, 100, 1920, 1080};
  const std::vector<DisplayRect> both{left, primary};
  auto corner = place_window({P::Corner{WindowCorner::TopLeft}}, primary, both, 400, 300);
  EXPECT_EQ(corner.x, 1320);
  EXPECT_EQ(corner.y, 140);
  auto centre = place_window({P::Absolute{5000, 0}}, primary, both, 400, 300);
  EXPECT_EQ(centre.x, 1280 + 760);
  EXPECT_EQ(centre.y, 100 + 390);
  // A point on the other display stays, also left of the origin.
  const std::vector<DisplayRect> negative{{-1280, 0, 1280, 1024}, {0, 0, 1920, 1080}};
  auto point = place_window({P::Absolute{-600, 20}}, negative[1], negative, 400, 300);
  EXPECT_EQ(point.x, -600);
  EXPECT_FALSE(point.outside);
}

TEST(Placement, NoPrimaryDisplay) {
  try {
    place_window({P::TopCenter{}}, std::nullopt, {}, 400, 300);
    ADD_FAILURE();
  } catch (const tavmir::Error& e) {
    EXPECT_STREQ(e.what(), "Failed to get primary monitor");
  }
  // A point on a display needs no primary one.
  const std::vector<DisplayRect> one{{0, 0, 800, 600}};
  EXPECT_EQ(place_window({P::Absolute{10, 10}}, std::nullopt, one, 400, 300).x, 10);
}

}  // namespace placement_test
}  // namespace tavmir_window::window
