#pragma once

// The "export_video" request's work: a renderer on a thread of its own ("renderer") draws
// the project's render timeline frame by frame and block by block, in time order, and hands
// each sample over a channel of two places to the encoder, which the body runs on a
// blocking thread from its creation to its finish and which writes the MP4 file beside its
// path until it is whole. A stop request goes to the renderer through the renderer token,
// tested between steps, and to the encoder through the request's cancel, looked at before
// each sample and each piece written: on the slowest drive a Cancel waits for one piece,
// also while the file is finished.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>

#include "shared/timeline/render/provider.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_render/renderer.hpp"
#include "tavmir_render/timeline.hpp"
#include "tavmir_store/project.hpp"

namespace tavmir::tasks::export_video {

inline constexpr const char* kExportVideoTarget = "tavmir::tasks::export_video";
inline constexpr std::uint32_t kExportFrameRate = 60;
inline constexpr std::uint32_t kExportSampleRate = 48000;
inline constexpr std::int32_t kLargestRenderSide = 16384;

// Video first (index 0), audio second (index 1).
using RenderedSample = std::variant<tavmir_render::VideoSamplePtr, tavmir_render::AudioSamplePtr>;
using SampleSender = tavmir_async::mpsc::Sender<RenderedSample>;
using SampleReceiver = tavmir_async::mpsc::Receiver<RenderedSample>;
using TimelineSender = tavmir_async::mpsc::Sender<tavmir_render::RenderTimeline>;
using TimelineReceiver = tavmir_async::mpsc::Receiver<tavmir_render::RenderTimeline>;

// The renderer as an export sets it up for the project's render target: both halves, 60
// frames and 48 kHz mono at the full size, noise cancelling with the given model files, the
// pictures converted where they are drawn (no head start for real time is needed).
// Throws "Project render target size WxH is not supported" outside 1 to 16 384 a side.
tavmir_render::RendererOptions export_renderer_options(const tavmir_store::Project& project);

// Makes the renderer, waits for one timeline, then renders whichever stream is behind (video
// on a tie) and sends it, until the timeline ends, the token is cancelled (tested before each
// step) or the channel's other end is gone (the send's error). Without a timeline it logs
// "Failed to receive timeline, terminating renderer" and returns.
tavmir_async::Task<void> renderer_loop(tavmir_render::RendererOptions options, SampleSender samples,
                                       TimelineReceiver timelines, tavmir_async::CancellationToken token);

// The thread's body: the loop on a current-thread runtime of its own. A failure is logged
// "Failed to run renderer: " with the error and ends the thread in failure (its join throws).
void renderer_thread(tavmir_render::RendererOptions options, SampleSender samples, TimelineReceiver timelines,
                     tavmir_async::CancellationToken token);

// Refuses an output that is one of the files the project's export reads, its media and
// cursor files, whatever path names it (the same device and inode): written, it would
// replace a recording with its own export. Throws "Output file is one of the project's media
// files: <path>".
void refuse_output_over_input(const std::filesystem::path& output, const tavmir_store::Project& project);

namespace detail {
// The body with its model lookup given (the kind's body uses the worker's resource folder).
tavmir_async::Task<ExportVideoTaskResult> export_video(
    std::shared_ptr<TaskContext> context, const ExportVideoTaskArgs& args,
    std::function<tavmir::shared::timeline::render::provider::ModelResources()> resolve_models);
}  // namespace detail

}  // namespace tavmir::tasks::export_video
