/*
 * Keeps one source per distinct segment kind and one still picture per cursor index, each made at
 * its first request and handed out as a shared pointer. Lookup and creation happen under one lock,
 * so two requests for the same kind get the same source. When the timeline changes, retain_named
 * drops the video sources that no segment names any more.
 */
#include "video/pipeline/source/manager.hpp"

#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "video/images.hpp"

namespace tavmir_render::video::pipeline {

namespace {

constexpr const char* kManagerTarget = "tavmir_render::video::pipeline::source::manager";

}  // namespace

SourceManager::SourceManager(std::uint32_t width, std::uint32_t height, float source_scale, bool convert_ahead)
    : width_(width), height_(height), source_scale_(source_scale), convert_ahead_(convert_ahead),
      black_(source::make_black_source(width, height)) {}

// Errors in opening a video or decoding an image pass to the caller, while an unreadable cursor
// file costs just the cursor. A segment without a path gets a one-pixel black source.
std::shared_ptr<const SourceEntry> SourceManager::make_entry(const VideoSegmentKind& kind) const {
  auto entry = std::make_shared<SourceEntry>();
  if (const auto* video = std::get_if<VideoSegmentKind::Video>(&kind.value)) {
    if (!video->path) {
      entry->source = source::make_black_source(1, 1);
      return entry;
    }
    tavmir_decode::DecoderOptions options;
    options.path = *video->path;
    options.video.formats = {tavmir_sample::VideoSampleFormat::BGRA, tavmir_sample::VideoSampleFormat::RGBA};
    options.video.scale = source_scale_;
    // The drawing converts each picture where it lands: a covering one straight onto the frame.
    options.video.convert_on_read = true;
    options.video.convert_ahead = convert_ahead_;
    entry->source = source::VideoSource::create(std::move(options));
    entry->requires_synthetic_cursor = video->requires_synthetic_cursor;
    entry->is_video = true;
    if (video->cursor_path) {
      // A cut or unreadable cursor file (an interrupted recording) must not fail every
      // frame of its layer: the layer shows without a drawn cursor.
      try {
        entry->cursor =
            std::make_shared<const tavmir_cursor_analyzer::CursorAnalysis>(tavmir_cursor_analyzer::analyze(*video->cursor_path));
      } catch (const std::exception&) {
        tavmir_log::warn(kManagerTarget, "Unable to read the cursor tracking file {}, the cursor is not drawn: {:#}",
                         video->cursor_path->string(), tavmir::Error::from_current());
      }
    }
    return entry;
  }
  // Throws std::bad_variant_access for a kind that is neither video nor image.
  const auto& image = std::get<VideoSegmentKind::Image>(kind.value);
  if (!image.path) {
    entry->source = source::make_black_source(1, 1);
    return entry;
  }
  entry->source = std::make_shared<source::StillSource>(images::decode_picture_file(*image.path));
  return entry;
}

tavmir_async::Task<std::shared_ptr<const SourceEntry>> SourceManager::source_for(const VideoSegmentKind& kind) {
  auto entries = co_await entries_.lock();
  for (const auto& [known, entry] : entries->sources) {
    if (known == kind) co_return entry;
  }
  // A throw here comes before the list is changed, so a failed source is not remembered and the
  // next request tries again.
  auto entry = make_entry(kind);
  entries->sources.emplace_back(kind, entry);
  co_return entry;
}

tavmir_async::Task<std::shared_ptr<source::StillSource>> SourceManager::cursor_image(std::uint8_t index) {
  auto entries = co_await entries_.lock();
  auto& slot = entries->cursors[index];
  // When decoding throws, the slot stays null and the next call decodes again.
  if (!slot) slot = std::make_shared<source::StillSource>(images::cursor_picture(index));
  co_return slot;
}

void SourceManager::retain_named(const RenderTimeline& timeline) {
  std::vector<std::shared_ptr<const SourceEntry>> released;  // dropped outside the lock
  {
    auto entries = entries_.blocking_lock();
    auto& sources = entries->sources;
    for (auto it = sources.begin(); it != sources.end();) {
      // Entries that are not videos start as named and so are kept whatever the timeline holds.
      bool named = !it->second->is_video;
      for (const VideoLayer& layer : timeline.video) {
        for (const VideoSegment& segment : layer.segments) named = named || segment.kind == it->first;
      }
      if (named) {
        ++it;
      } else {
        // Moved out before the erase, which then destroys an empty pointer. A source that someone
        // else still holds lives on until they let go of it.
        released.push_back(std::move(it->second));
        it = sources.erase(it);
      }
    }
  }
}

// Counts exactly the entries that retain_named may drop.
std::size_t SourceManager::video_source_count() {
  auto entries = entries_.blocking_lock();
  std::size_t count = 0;
  for (const auto& [kind, entry] : entries->sources) count += entry->is_video ? 1 : 0;
  return count;
}

}  // namespace tavmir_render::video::pipeline
