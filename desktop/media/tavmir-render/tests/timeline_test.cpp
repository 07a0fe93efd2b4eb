// The render timeline's developer form as text, and its queries by layer and time.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "tavmir_render/timeline.hpp"
#include "tavmir_test_log/capture.hpp"

namespace timeline_test {

using namespace tavmir_render;

// Builds the timeline that both tests start from. It is returned by value, so a test can change
// its own copy. Optional fields appear both filled and empty, so that the text form is checked for
// each case.
RenderTimeline sample_timeline() {
  RenderTimeline t;
  // The three numbers of a video segment are media start, segment start and segment end: this clip
  // covers 0 to 1.5 on the timeline and begins 2.5 into its file. The second layer leaves both the
  // image path and the content kind empty, which print as null.
  t.video = {VideoLayer{"Screen:0",
                        {VideoSegment{VideoSegmentKind::Video{"/rec/screen.mp4", "/rec/screen.cursor", true}, 2.5, 0, 1.5}},
                        ContentKind::Screen},
             VideoLayer{"Unknown:0", {VideoSegment{VideoSegmentKind::Image{std::nullopt}, 0, 1.5, 2}}, std::nullopt}};
  // -3.5 and 0.5 are exact in binary, so the float fields have short decimal forms to compare
  // with.
  t.audio = {AudioLayer{"Microphone:0",
                        {AudioSegment{"/rec/mic.wav", 0.25, 0, 2, AudioFilters{-3.5f, NoiseCancellingMode::Speed, 0.5f}}}}};
  // A layout with named layers, one with a list of placed sources, and one with no kind at all.
  // The last flag is the transition, given both as true and as false.
  t.layout = {LayoutSegment{RenderLayoutKind::CornerOverlay{"Screen:0", "Camera:0", Corner::BottomRight}, 0, 1, true},
              LayoutSegment{RenderLayoutKind::Custom{{{"Camera:0", -10, 20, 300, 200, 12, false}}}, 1, 2, false},
              LayoutSegment{std::nullopt, 2, 3, true}};
  t.background = {BackgroundSegment{BackgroundKind::Solid{Rgb{1, 2, 3}}, 0, 1},
                  BackgroundSegment{BackgroundKind::Gradient{Rgb{117, 58, 136}, Rgb{204, 43, 90}}, 1, 2}};
  // Start, end, zoom factor and focus point; the second segment has no focus point and prints
  // null.
  t.screen_zoom = {ScreenZoomSegment{0.5, 1, 1.5f, ManualFocusPoint{0.25f, 0.75f}}, ScreenZoomSegment{1, 2, 2, std::nullopt}};
  return t;
}

TEST(RenderTimeline, DeveloperForm) {
  // The whole text is compared, so key order, two-space indents and the ".0" on whole-number times
  // all count, while pixel and colour values print as integers. The sections follow the order
  // layout, background, video, audio, screen_zoom, not the order in which the fixture fills them.
  EXPECT_EQ(to_developer_json(sample_timeline()), R"({
  "layout": [
    {
      "kind": {
        "CornerOverlay": {
          "main_layer": "Screen:0",
          "overlay_layer": "Camera:0",
          "corner": "BottomRight"
        }
      },
      "segment_start_time": 0.0,
      "segment_end_time": 1.0,
      "transition": true
    },
    {
      "kind": {
        "Custom": {
          "sources": [
            {
              "id": "Camera:0",
              "x": -10,
              "y": 20,
              "width": 300,
              "height": 200,
              "border_radius": 12,
              "hide_on_cursor_overlap": false
            }
          ]
        }
      },
      "segment_start_time": 1.0,
      "segment_end_time": 2.0,
      "transition": false
    },
    {
      "kind": null,
      "segment_start_time": 2.0,
      "segment_end_time": 3.0,
      "transition": true
    }
  ],
  "background": [
    {
      "kind": {
        "Solid": {
          "r": 1,
          "g": 2,
          "b": 3
        }
      },
      "segment_start_time": 0.0,
      "segment_end_time": 1.0
    },
    {
      "kind": {
        "Gradient": {
          "start": {
            "r": 117,
            "g": 58,
            "b": 136
          },
          "end": {
            "r": 204,
            "g": 43,
            "b": 90
          }
        }
      },
      "segment_start_time": 1.0,
      "segment_end_time": 2.0
    }
  ],
  "video": [
    {
      "id": "Screen:0",
      "segments": [
        {
          "kind": {
            "Video": {
              "path": "/rec/screen.mp4",
              "cursor_path": "/rec/screen.cursor",
              "requires_synthetic_cursor": true
            }
          },
          "media_start_time": 2.5,
          "segment_start_time": 0.0,
          "segment_end_time": 1.5
        }
      ],
      "content_kind": "Screen"
    },
    {
      "id": "Unknown:0",
      "segments": [
        {
          "kind": {
            "Image": {
              "path": null
            }
          },
          "media_start_time": 0.0,
          "segment_start_time": 1.5,
          "segment_end_time": 2.0
        }
      ],
      "content_kind": null
    }
  ],
  "audio": [
    {
      "id": "Microphone:0",
      "segments": [
        {
          "path": "/rec/mic.wav",
          "media_start_time": 0.25,
          "segment_start_time": 0.0,
          "segment_end_time": 2.0,
          "filters": {
            "volume": -3.5,
            "noise_cancelling_mode": "Speed",
            "noise_cancelling_strength": 0.5
          }
        }
      ]
    }
  ],
  "screen_zoom": [
    {
      "segment_start_time": 0.5,
      "segment_end_time": 1.0,
      "zoom_factor": 1.5,
      "manual_focus_point": {
        "x_ratio": 0.25,
        "y_ratio": 0.75
      }
    },
    {
      "segment_start_time": 1.0,
      "segment_end_time": 2.0,
      "zoom_factor": 2.0,
      "manual_focus_point": null
    }
  ]
})");
  // The byte 0xff never occurs in valid UTF-8, so this path cannot be written as JSON text. If the
  // call did not throw, error_of would return "" and the comparison would fail.
  RenderTimeline bad = sample_timeline();
  bad.audio[0].segments[0].path = std::string("/rec/\xff.wav");
  EXPECT_EQ(tavmir_render_tests::error_of([&] { to_developer_json(bad); }), "path contains invalid UTF-8 characters");
  // An empty timeline still prints all five keys, each with [] on the same line.
  EXPECT_EQ(to_developer_json(empty_timeline()),
            "{\n  \"layout\": [],\n  \"background\": [],\n  \"video\": [],\n  \"audio\": [],\n  \"screen_zoom\": []\n}");
}

TEST(RenderTimeline, QueriesByLayerAndTime) {
  RenderTimeline t = sample_timeline();
  // The microphone layer now has three touching segments: 0 to 2, 2 to 3 and 3 to 4. They are
  // added before any segment address is taken, because push_back may move the elements.
  t.audio[0].segments.push_back(AudioSegment{std::nullopt, 0, 2, 3, AudioFilters{}});
  t.audio[0].segments.push_back(AudioSegment{std::nullopt, 0, 3, 4, AudioFilters{}});
  // The addresses are compared, so the result must point into the timeline itself and not at a
  // copy. Time 0 also shows that a segment includes its start.
  EXPECT_EQ(cursor::clip_at(t.video, "Screen:0", 0), &t.video[0].segments[0]);
  EXPECT_EQ(cursor::clip_at(t.video, "Screen:0", 1.5), nullptr);  // the end is not in the segment
  EXPECT_EQ(cursor::clip_at(t.video, "Unknown:0", 1.5), &t.video[1].segments[0]);
  // Segments that start before the window's end and end after its start.
  EXPECT_EQ(cursor::clips_in_window(t.audio, "Microphone:0", 2, 3),
            (std::vector<const AudioSegment*>{&t.audio[0].segments[1]}));
  // This window overlaps all three segments. The window 2 to 3 above only touches the first at 2
  // and the third at 3, and touching does not count.
  EXPECT_EQ(cursor::clips_in_window(t.audio, "Microphone:0", 1.5, 3.5).size(), 3u);
  // Capturing starts here, so the list checked at the end covers only the two lookups that follow.
  tavmir_test_log::Capture log;
  // Camera:0 is named in the layouts but has no video layer, and Unknown:0 below is a video layer
  // but not an audio one. A lookup thus sees only the list it is given, and a missing layer gives
  // null or an empty result plus one log message.
  EXPECT_EQ(cursor::clip_at(t.video, "Camera:0", 0), nullptr);
  EXPECT_TRUE(cursor::clips_in_window(t.audio, "Unknown:0", 0, 1).empty());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Layer Camera:0 not found", "Layer Unknown:0 not found"}));
}

}  // namespace timeline_test
