#include "service/services/local_capture/memory_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "service/recording_errors.hpp"
#include "service/services/local_capture/handler.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_shared_pool/producer.hpp"

namespace tavmir::service::services::local_capture {
namespace {

// The frames of all of a session's sources together: their pages cannot be reclaimed while
// they are held, so that they take at most a quarter of the memory the program is given,
// and what is left of the room beside its codecs and an eighth of it for the rest of the
// program: a share of the room, so that a program near its limit still records.
constexpr std::uint64_t kFramesShare = 4;
constexpr std::uint64_t kRestShare = 8;
// A camera's or a window's pictures where nothing here says their size.
constexpr std::uint32_t kUnknownWidth = 1920, kUnknownHeight = 1080;

std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string left_out_text(const Pictures& p, std::uint64_t codec, std::uint64_t room,
                          const tavmir_machine::Memory& memory) {
  return fmt::format(
      "{} {} is left out of the recording: its {} frames of {} and its encoder's {} do not fit in the {} of memory "
      "that the program can still get. {}",
      p.screen ? "Screen" : "Camera", p.name, kFewestFrames, tavmir_machine::size_text(p.frame()),
      tavmir_machine::size_text(codec), tavmir_machine::size_text(room), memory_words(memory));
}

}  // namespace

Budget per_source_budget(const LocalCaptureQueueConfiguration& configuration) {
  constexpr std::uint64_t kMiB = 1 << 20;
  if (configuration == LocalCaptureQueueConfiguration::HighQuality) return {384 * kMiB, 96 * kMiB};
  if (configuration == LocalCaptureQueueConfiguration::LowMemory) return {128 * kMiB, 32 * kMiB};
  return {256 * kMiB, 64 * kMiB};
}

std::uint64_t Pictures::frame() const {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  return tavmir_shared_pool::size_class(screen ? pixels * 4 : pixels * 3 / 2);
}

std::vector<Pictures> pictures_of(const std::vector<SelectedCaptureSource>& selected) {
  std::vector<Pictures> out;
  for (const auto& entry : selected) {
    if (!entry.authorized) continue;
    const auto kind = entry.source->kind().tag;
    if (kind == tavmir_capture::SourceKind::Tag::Microphone) continue;
    Pictures p{entry.source->id(), entry.source->name(), kUnknownWidth, kUnknownHeight,
               kind == tavmir_capture::SourceKind::Tag::Screen};
    bool sized = false;
    auto size = [&](std::int64_t width, std::int64_t height) {
      if (width <= 0 || height <= 0) return;
      p.width = static_cast<std::uint32_t>(width);
      p.height = static_cast<std::uint32_t>(height);
      sized = true;
    };
    if (entry.configuration) {
      if (const auto* c = std::get_if<LocalCaptureSourceConfiguration::Camera>(&entry.configuration->value)) {
        size(c->resolution.first, c->resolution.second);
      } else if (const auto* r = std::get_if<LocalCaptureSourceConfiguration::Screen>(&entry.configuration->value)) {
        if (r->region) size(r->region->width, r->region->height);
      }
    }
    // A display's whole picture; a window's is not known without asking the X server.
    const auto* screen = dynamic_cast<const tavmir_capture::screen::NativeScreenSource*>(entry.source.get());
    if (p.screen && !sized && screen != nullptr) {
      if (const auto* d = std::get_if<tavmir_capture::screen::NativeScreenSource::Display>(&screen->value())) {
        size(d->width, d->height);
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

MemoryPlan memory_plan(const std::vector<Pictures>& all, LocalCaptureQueueConfiguration queue,
                       const tavmir_machine::Machine& machine, std::uint64_t frames_held) {
  MemoryPlan plan;
  const std::uint64_t limit = machine.memory.limit();
  if (limit == 0) {
    for (const Pictures& p : all) plan.codec_memory[p.id] = 0;
    return plan;
  }
  // What the program could still get if it asked: the session's own frames are in the
  // group's use, and are theirs again.
  const std::optional<std::uint64_t> asked = machine.memory.room();
  const std::uint64_t used = machine.memory.group ? less(machine.memory.group_used.value_or(0), frames_held) : 0;
  const std::uint64_t room = asked ? std::min(*asked + frames_held, limit) : less(limit, used);
  // The rest of the program keeps its share even of the fewest: a source that would take it
  // has the kernel kill a process of the group, another program's as well as ours.
  const std::uint64_t free = less(room, room / kRestShare);
  std::vector<Pictures> pictures;
  std::uint64_t taken = 0;
  for (const Pictures& p : all) {
    const std::uint64_t codec = tavmir_encode::recording_codec_bytes(p.width, p.height, 0);
    const std::uint64_t need = kFewestFrames * p.frame() + codec;
    if (need <= less(free, taken)) {
      taken += need;
      pictures.push_back(p);
    } else {
      plan.left_out.push_back({p.id, left_out_text(p, codec, less(free, taken), machine.memory)});
    }
  }
  const std::uint32_t threads = tavmir_encode::recording_frame_threads(machine.processors.usable());
  std::uint64_t full = 0, sliced = 0, minimums = 0, fewest = 0, own = 0;
  const Budget budget = per_source_budget(queue);
  for (const Pictures& p : pictures) {
    full += tavmir_encode::recording_codec_bytes(p.width, p.height, threads);
    sliced += tavmir_encode::recording_codec_bytes(p.width, p.height, 0);
    minimums += kMinimumFrames * p.frame();
    fewest += kFewestFrames * p.frame();
    own += std::max(p.screen ? budget.screen : budget.camera, kBudgetFrames * p.frame());
  }
  const bool fits = full + minimums <= free;
  for (const Pictures& p : pictures) {
    plan.codec_memory[p.id] = fits ? 0 : tavmir_encode::recording_codec_bytes(p.width, p.height, 0);
  }
  // The quarter never takes the sources below the minimum found to fit: a large screen's
  // frames and its codec fit where its frames are more than a quarter of the limit. Their
  // fewest frames fit beside the rest, as found above.
  const std::uint64_t kept = fits ? minimums : fewest;
  const std::uint64_t share = std::min(std::max(limit / kFramesShare, kept), less(free, fits ? full : sliced));
  plan.session_budget_bytes = std::max(share, fewest);
  plan.minimum_frames = fits ? kMinimumFrames : kFewestFrames;
  plan.short_of_memory = *plan.session_budget_bytes < own;
  return plan;
}

MemoryPlan memory_plan(const std::vector<SelectedCaptureSource>& selected, const LocalCaptureArgs& args,
                       const tavmir_machine::Machine& machine, std::uint64_t frames_held) {
  return memory_plan(pictures_of(selected), args.queue_configuration, machine, frames_held);
}

}  // namespace tavmir::service::services::local_capture
