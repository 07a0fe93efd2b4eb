#pragma once

// The frame sources of a video pipeline, made on first use and shared: one entry per
// distinct segment kind (equal kinds share it, so every clip of one media file uses one
// decoder), and one still source per cursor picture.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tavmir_async/sync.hpp"
#include "tavmir_cursor_analyzer/analysis.hpp"
#include "tavmir_render/timeline.hpp"
#include "video/pipeline/source/source.hpp"
#include "video/pipeline/source/video.hpp"

namespace tavmir_render::video::pipeline {

struct SourceEntry {
  std::shared_ptr<source::FrameSource> source;
  // A video source's cursor analysis, when its segment names a readable cursor file.
  std::shared_ptr<const tavmir_cursor_analyzer::CursorAnalysis> cursor;
  bool requires_synthetic_cursor = false;
  bool is_video = false;
};

class SourceManager {
 public:
  // `width` and `height` are the output size; `source_scale` divides the pictures' sizes;
  // `convert_ahead` is the video decoders' (tavmir_decode::VideoDecoderOptions).
  SourceManager(std::uint32_t width, std::uint32_t height, float source_scale, bool convert_ahead = true);

  // The entry of a segment kind, made now when there is none: a video source, a decoded
  // picture, or a 1 x 1 black picture for a segment without a path. Fails with the
  // picture's error; a cursor file that cannot be read leaves the source without cursor
  // information (one warning per source).
  tavmir_async::Task<std::shared_ptr<const SourceEntry>> source_for(const VideoSegmentKind& kind);
  // The still source of cursor picture `index` (0 arrow, 1 text I-beam, 2 hand).
  tavmir_async::Task<std::shared_ptr<source::StillSource>> cursor_image(std::uint8_t index);

  // Releases the video sources whose kind no video segment of `timeline` names.
  void retain_named(const RenderTimeline& timeline);
  std::size_t video_source_count();

  const std::shared_ptr<source::StillSource>& black() const { return black_; }

 private:
  struct Entries {
    std::vector<std::pair<VideoSegmentKind, std::shared_ptr<const SourceEntry>>> sources;
    std::map<std::uint8_t, std::shared_ptr<source::StillSource>> cursors;
  };
  std::shared_ptr<const SourceEntry> make_entry(const VideoSegmentKind& kind) const;

  std::uint32_t width_;
  std::uint32_t height_;
  float source_scale_;
  bool convert_ahead_;
  std::shared_ptr<source::StillSource> black_;
  tavmir_async::Mutex<Entries> entries_;
};

}  // namespace tavmir_render::video::pipeline
