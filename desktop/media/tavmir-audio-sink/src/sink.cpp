/*
 * Plays pushed samples on the default PulseAudio sink by answering the server's write requests
 * from per-source queues. push() stores converted sound and the time its end is due in
 * SinkSources, behind the mutex; on_write() takes the same mutex on the loop thread and runs
 * fill_output_block, mix_block and read_aligned over it. Sound stays in float until the last step,
 * where it is converted to the stream's format. The constructor's order matters: loop, context,
 * server info, sink info, configuration, queue and then stream, because each step uses what
 * earlier ones stored and on_write can fire before the constructor returns.
 */
#include "tavmir_audio_sink/sink.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <type_traits>

#include "tavmir_async/sync.hpp"
#include "tavmir_audio_buffer/buffer.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_audio_sink {

namespace {

constexpr std::string_view kSinkTarget = "tavmir_audio_sink::sink";
// One budget for the whole constructor: the deadline is computed once and shared by the waits for
// context, server info, sink info and stream.
constexpr auto kConnectWait = std::chrono::seconds(2);
// A short device buffer: the session hands sound up to 0.1 s ahead of its clock.
constexpr std::uint32_t kTargetLatencyUs = 50'000;
// Becomes the stream's minreq, so requests are not split finer than about 10 ms. At 48 kHz stereo
// float that is 480 frames, or 3840 bytes.
constexpr std::uint32_t kMinRequestUs = 10'000;

// Format outranks rate and channels, because choose_output_config tries every pass for one format
// before it moves to the next. A mono F32 range at 48 kHz therefore wins over a stereo I32 range
// at 44.1 kHz.
constexpr OutputSampleFormat kPreference[] = {
    OutputSampleFormat::F32, OutputSampleFormat::I32, OutputSampleFormat::U32, OutputSampleFormat::I16,
    OutputSampleFormat::U16, OutputSampleFormat::I8,  OutputSampleFormat::U8,  OutputSampleFormat::U64,
    OutputSampleFormat::F64, OutputSampleFormat::I64,
};

// Both bounds are inclusive, so a range whose minimum equals its maximum still holds that one
// rate.
bool holds(const ConfigRange& range, std::uint32_t rate) {
  return range.min_sample_rate <= rate && rate <= range.max_sample_rate;
}

// Passes are the outer loop and ranges the inner one, so a better pass on a later range beats a
// worse pass on an earlier range. The list is fetched again for each pass, up to nine times per
// format, and an exception from it goes straight to the caller.
std::optional<OutputStreamConfig> query_output_configs(const RangeLister& list, OutputSampleFormat format) {
  struct Pass {
    int channels;  // 0: any
    std::uint32_t rate;  // 0: the range's maximum
  };
  constexpr Pass kPasses[] = {{2, 44100}, {2, 48000}, {1, 44100}, {1, 48000}, {2, 0},
                              {1, 0},     {0, 44100}, {0, 48000}, {0, 0}};
  for (const Pass& pass : kPasses) {
    for (const ConfigRange& range : list()) {
      if (range.format != format) continue;
      if (pass.channels != 0 && range.channels != pass.channels) continue;
      if (pass.rate != 0 && !holds(range, pass.rate)) continue;
      // A six-channel range of 96000 to 192000 fails every pass with a fixed rate or channel
      // count, and the last pass returns it as six channels at 192000.
      return OutputStreamConfig{range.channels, pass.rate != 0 ? pass.rate : range.max_sample_rate};
    }
  }
  return std::nullopt;
}

template <typename S>
S saturate(float product) {
  // NaN passes neither comparison below, and casting it to an integer is undefined, so it becomes
  // 0 here.
  if (std::isnan(product)) return 0;
  // Compared in double: the float bounds of the wide types round outwards.
  double p = std::trunc(static_cast<double>(product));
  // The limits are returned before the cast, so the cast never sees a value out of range. For 64
  // bits the maximum rounds up to 2^63 as a double, and the inclusive comparison below catches
  // exactly that value, which would overflow.
  if (p <= static_cast<double>(std::numeric_limits<S>::min())) return std::numeric_limits<S>::min();
  if (p >= static_cast<double>(std::numeric_limits<S>::max())) return std::numeric_limits<S>::max();
  return static_cast<S>(p);
}

template <typename S>
S signed_value(float s) {
  // Full scale is 2^(bits-1), which is 128 for 8 bits: -1.0 gives -128, 0.5 gives 64, and 1.0
  // gives 128, which saturate cuts to 127.
  constexpr float scale = static_cast<float>(std::uint64_t{1} << (sizeof(S) * 8 - 1));
  return saturate<S>(s * scale);
}

template <typename S, typename U>
U unsigned_value(float s) {
  // Flipping the top bit moves the signed range up by half. For 8 bits, -1.0 becomes 0, 0.0
  // becomes 128 and 1.0 becomes 255. The outer cast is needed because narrow types are promoted to
  // int by the shift and the xor.
  return static_cast<U>(static_cast<U>(signed_value<S>(s)) ^ (U{1} << (sizeof(U) * 8 - 1)));
}

template <typename T>
void write_all(std::span<const float> values, std::uint8_t* out, T (*convert)(float)) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    T v = convert(values[i]);
    // Copied bytewise because `out` is a plain byte pointer with no promise of alignment for T.
    std::memcpy(out + i * sizeof(T), &v, sizeof(T));
  }
}

// Silence goes through convert_samples instead of being zeroed bytes, since the unsigned formats
// rest at their midpoint. The zeros are reused in pieces: 10000 samples are written as 4096, 4096
// and 1808.
void write_silence(OutputSampleFormat format, std::uint8_t* out, std::size_t samples) {
  std::vector<float> zero(std::min<std::size_t>(samples, 4096), 0.0f);
  for (std::size_t done = 0; done < samples;) {
    std::size_t n = std::min(zero.size(), samples - done);
    convert_samples(format, std::span<const float>(zero.data(), n), out + done * format_bytes(format));
    done += n;
  }
}

// The converted sound of one source and when it is due.
struct SinkQueue {
  SinkQueue(std::uint32_t rate, std::uint32_t channels) : buffer(rate, channels) {}
  tavmir_audio_buffer::AudioBuffer buffer;
  // When the frame after the last one pushed is due; none for sound pushed without a time.
  std::optional<std::chrono::steady_clock::time_point> end_due;
};

// Every source's sound, by the name its pushes carry.
struct SinkSources {
  SinkSources(std::uint32_t r, std::uint32_t c) : rate(r), channels(c) {}
  // A queue is built on the first push under its name and found again afterwards. Map nodes do not
  // move, so the returned reference survives later insertions, but it may be used only while the
  // mutex is held.
  SinkQueue& of(const std::string& name) { return sources.try_emplace(name, rate, channels).first->second; }
  std::uint32_t rate;
  std::uint32_t channels;
  std::map<std::string, SinkQueue> sources;
};

// Reads and forgets up to `frames` frames of the oldest sound, through `scratch`.
// The count dropped: frames still waiting in the graph for a whole block stay.
std::uint64_t discard_frames(tavmir_audio_buffer::AudioBuffer& buffer, std::uint64_t frames, std::span<float> scratch) {
  // Counted in interleaved values because that is what read() returns. Dropping 4800 stereo frames
  // means 9600 values, which a scratch of 2000 takes in five reads.
  const std::uint64_t wanted = frames * buffer.channels();
  std::uint64_t values = wanted;
  while (values > 0 && !scratch.empty()) {
    std::size_t n = buffer.read(scratch.first(static_cast<std::size_t>(std::min<std::uint64_t>(values, scratch.size()))));
    // read() can run dry before the wanted count is reached. Without this break the loop would
    // spin forever on the loop thread.
    if (n == 0) break;
    values -= n;
  }
  return (wanted - values) / buffer.channels();
}

// Reads one source for a block of `frames` frames heard at `heard` into `out`: late sound
// dropped, early sound led by silence. The count of values written, the silence included.
std::size_t read_aligned(SinkQueue& queue, std::optional<std::chrono::steady_clock::time_point> heard,
                         std::uint64_t frames, std::uint32_t rate, std::span<float> out) {
  auto& buffer = queue.buffer;
  std::uint64_t lead = 0;
  const std::uint64_t held = buffer.held_frames();
  // Without a known hearing time, a due time or buffered sound there is nothing to line up, and
  // the source plays as it is.
  if (heard && queue.end_due && held > 0) {
    // The head's time is counted back from the end. With the end due at 10.0 s and 24000 frames
    // held at 48 kHz, the head is due at 9.5 s; a block heard at 9.6 s is 0.1 s late and 4800
    // frames go. Normal reads shrink `held` and so advance the head without any update to end_due.
    const auto head_due = *queue.end_due - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::duration<double>(static_cast<double>(held) / rate));
    const double late = std::chrono::duration<double>(*heard - head_due).count();
    const auto alignment = align_output(late, held, frames, rate);
    if (alignment.drop > 0) {
      // `out` doubles as scratch here. What the discarded sound leaves in it is overwritten below
      // or lies past the returned count.
      const auto dropped = discard_frames(buffer, alignment.drop, out);
      if (dropped > 0) tavmir_log::debug(kSinkTarget, "Dropped {} ms of late sound", dropped * 1000 / rate);
    }
    lead = alignment.lead;
  }
  // align_output limits the lead to `frames`, so the subspan below stays valid as long as `out`
  // holds that many whole frames. A lead of the full block leaves the buffer untouched until the
  // next request.
  const std::size_t lead_values = static_cast<std::size_t>(lead) * buffer.channels();
  std::fill_n(out.begin(), lead_values, 0.0f);
  return lead_values + buffer.read(out.subspan(lead_values));
}

}  // namespace

OutputAlignment align_output(double late, std::uint64_t held, std::uint64_t requested, std::uint32_t rate) {
  // The finite check comes first because llround has no defined result for NaN or infinity.
  if (!std::isfinite(late) || std::abs(late) <= kAlignmentTolerance) return {};
  // An hour bounds the product; no stream is that far off.
  const auto frames = static_cast<std::uint64_t>(std::llround(std::min(std::abs(late), 3600.0) * rate));
  // At 48 kHz, 0.1 s late asks for 4800 frames to be dropped; with 3000 held, all 3000 go and none
  // are owed later.
  if (late > 0) return OutputAlignment{std::min(frames, held), 0};
  // Early by 0.02 s at 48 kHz means 960 frames of silence. A request for 480 is filled with
  // silence entirely, and the next block is measured afresh.
  return OutputAlignment{0, std::min(frames, requested)};
}

const char* format_name(OutputSampleFormat format) {
  // Indexed by the enum's value, so this table and the one in format_bytes must keep the order of
  // OutputSampleFormat.
  static constexpr const char* kNames[] = {"I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64"};
  return kNames[static_cast<int>(format)];
}

std::size_t format_bytes(OutputSampleFormat format) {
  static constexpr std::size_t kBytes[] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
  return kBytes[static_cast<int>(format)];
}

ChosenConfig choose_output_config(const RangeLister& list) {
  for (OutputSampleFormat format : kPreference) {
    if (auto config = query_output_configs(list, format)) return ChosenConfig{*config, format};
  }
  tavmir_log::warn(kSinkTarget, "No suitable audio output configuration found. Dumping supported configs:");
  for (const ConfigRange& range : list()) {
    std::string buffer = range.buffer_size ? fmt::format("{}..{}", range.buffer_size->first, range.buffer_size->second)
                                           : std::string("unknown");
    tavmir_log::warn(kSinkTarget, "Supported config: channels {}, sample rate {}..{}, buffer size {}, format {}",
                     range.channels, range.min_sample_rate, range.max_sample_rate, buffer, format_name(range.format));
  }
  throw tavmir::Error("No suitable audio output configuration found");
}

// The size of `out` is not checked: it must have room for values.size() times format_bytes(format)
// bytes.
void convert_samples(OutputSampleFormat format, std::span<const float> values, std::uint8_t* out) {
  switch (format) {
    case OutputSampleFormat::I8: return write_all<std::int8_t>(values, out, signed_value<std::int8_t>);
    case OutputSampleFormat::I16: return write_all<std::int16_t>(values, out, signed_value<std::int16_t>);
    case OutputSampleFormat::I32: return write_all<std::int32_t>(values, out, signed_value<std::int32_t>);
    case OutputSampleFormat::I64: return write_all<std::int64_t>(values, out, signed_value<std::int64_t>);
    case OutputSampleFormat::U8: return write_all<std::uint8_t>(values, out, unsigned_value<std::int8_t, std::uint8_t>);
    case OutputSampleFormat::U16:
      return write_all<std::uint16_t>(values, out, unsigned_value<std::int16_t, std::uint16_t>);
    case OutputSampleFormat::U32:
      return write_all<std::uint32_t>(values, out, unsigned_value<std::int32_t, std::uint32_t>);
    case OutputSampleFormat::U64:
      return write_all<std::uint64_t>(values, out, unsigned_value<std::int64_t, std::uint64_t>);
    // Float output is not clipped, unlike the integer formats, so values beyond full scale reach
    // the server unchanged.
    case OutputSampleFormat::F32:
      return write_all<float>(values, out, [](float s) { return s; });
    case OutputSampleFormat::F64:
      return write_all<double>(values, out, [](float s) { return static_cast<double>(s); });
  }
}

void fill_output_block(OutputSampleFormat format, std::uint8_t* out, std::size_t samples, std::vector<float>& scratch,
                       const std::function<std::size_t(std::span<float>)>& read) {
  // The whole block is silenced before reading, so a short read, an empty one or an exception
  // leaves defined sound in the rest.
  write_silence(format, out, samples);
  // Grows but never shrinks, so once the largest block has been seen there are no more allocations
  // here.
  if (scratch.size() < samples) scratch.assign(samples, 0.0f);
  std::size_t got = 0;
  // This runs beneath a C callback of the sound library, which an exception must not unwind
  // through. A failed read costs one silent block and the stream goes on.
  try {
    got = read(std::span<float>(scratch.data(), samples));
  } catch (const std::exception&) {
    tavmir_log::error(kSinkTarget, "error while reading samples for audio playback: {}",
                      tavmir::Error::from_current().what());
    return;
  }
  if (got == 0) return;
  convert_samples(format, std::span<const float>(scratch.data(), got), out);
}

std::size_t mix_block(std::span<float> out, std::span<float> part, std::size_t sources,
                      const std::function<std::size_t(std::size_t, std::span<float>)>& read) {
  std::fill(out.begin(), out.end(), 0.0f);
  std::size_t written = 0;
  std::size_t sounding = 0;
  for (std::size_t i = 0; i < sources; ++i) {
    // `part` is overwritten by each source in turn. The count is cut to both spans so that a
    // reader reporting too much cannot lead the sum out of bounds.
    const std::size_t n = std::min(read(i, part), std::min(part.size(), out.size()));
    if (n == 0) continue;
    for (std::size_t v = 0; v < n; ++v) out[v] += part[v];
    written = std::max(written, n);
    ++sounding;
  }
  // Two parts of 0.8 and 0.5 sum to 1.3 and are cut to 1.0, while a lone part at 1.2 stays 1.2.
  // Leading silence counts as a part that sounds.
  if (sounding > 1) {
    for (std::size_t v = 0; v < written; ++v) out[v] = std::clamp(out[v], -1.0f, 1.0f);
  }
  return written;
}

// The callbacks receive a raw pointer to this object, so it must stay at one address, which the
// unique_ptr in AudioSink ensures. The fields filled by callbacks are read with the loop locked;
// `scratch` and `part` are used by the write callback alone.
struct AudioSink::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  ChosenConfig chosen;
  std::shared_ptr<tavmir_async::Mutex<SinkSources>> queue;
  std::vector<float> scratch = std::vector<float>(1024, 0.0f);
  // One source's part of a block, before it is added to the mix.
  std::vector<float> part;
  // Filled by the introspection callbacks.
  std::optional<std::string> default_sink;
  std::optional<pa_sample_spec> sink_spec;
  // Shared by both queries in the constructor, so it must be cleared before each one; otherwise
  // the second wait would end on the first answer.
  bool answered = false;

  ~Impl() {
    // The loop thread is stopped first, so no callback runs during the teardown; the caller must
    // not hold the loop's lock, or the join would hang. The null checks cover a constructor that
    // threw halfway.
    if (loop != nullptr) pa_threaded_mainloop_stop(loop);
    if (stream != nullptr) {
      // Callbacks are cleared before disconnecting, since disconnecting changes the state and
      // could call back into an object being destroyed. The stream goes before its context, and
      // the loop both rely on is freed last.
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context != nullptr) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop != nullptr) pa_threaded_mainloop_free(loop);
  }

  // Waits (the loop locked) until `done` holds or the time is up.
  template <typename Pred>
  bool wait_for(Pred done, std::chrono::steady_clock::time_point deadline) {
    // The condition is tested before the clock, so one that already holds succeeds even past the
    // deadline. Unlocking lets the loop thread run the callbacks that change it, which is why the
    // lock may be held only once here.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pa_threaded_mainloop_unlock(loop);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pa_threaded_mainloop_lock(loop);
    }
    return true;
  }

  static void on_context_state(pa_context* c, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto state = pa_context_get_state(c);
    // Before a stream exists, a failed context is reported by the constructor's exception, so it
    // is logged only afterwards.
    if (state == PA_CONTEXT_FAILED && self->stream != nullptr) {
      tavmir_log::error(kSinkTarget, "Error building output sound stream: {}", pa_strerror(pa_context_errno(c)));
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void on_stream_state(pa_stream* s, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) {
      tavmir_log::error(kSinkTarget, "Error building output sound stream: {}",
                        pa_strerror(pa_context_errno(self->context)));
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  // The server asks for `bytes`: exactly that many are written. Sound pushed with a time
  // is placed by when this block is heard (now plus the stream's latency): a server that
  // asked for nothing for a while (a null sink starts seconds ahead) leaves late sound in
  // the buffer, which is dropped instead of delaying everything after it.
  static void on_write(pa_stream* s, std::size_t bytes, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t sample_bytes = format_bytes(self->chosen.format);
    const std::uint32_t channels = self->chosen.config.channels;
    const std::uint32_t rate = self->chosen.config.sample_rate;
    void* data = nullptr;
    std::size_t size = bytes;
    // `size` goes in as the request and comes back as the room actually granted, which can be
    // smaller. All counts below follow from it.
    if (pa_stream_begin_write(s, &data, &size) < 0 || data == nullptr) return;
    const std::size_t frames = size / (sample_bytes * channels);
    const std::size_t samples = frames * channels;
    std::optional<std::chrono::steady_clock::time_point> heard;
    pa_usec_t latency = 0;
    int negative = 0;
    // This fails until the first timing data has arrived; `heard` then stays empty and sound plays
    // unaligned. The latency is read before this block is written, so it covers what is queued
    // ahead of the block's first frame.
    if (pa_stream_get_latency(s, &latency, &negative) == 0) {
      const auto delay = std::chrono::microseconds(static_cast<std::int64_t>(latency));
      heard = std::chrono::steady_clock::now() + (negative != 0 ? -delay : delay);
    }
    auto queue = self->queue;
    fill_output_block(self->chosen.format, static_cast<std::uint8_t*>(data), samples, self->scratch,
                      [&](std::span<float> out) -> std::size_t {
                        // Held for the whole block, which keeps the map iterator below valid and
                        // makes a push wait until the block has been read.
                        auto guard = queue->blocking_lock();
                        if (self->part.size() < out.size()) self->part.assign(out.size(), 0.0f);
                        auto source = guard->sources.begin();
                        return mix_block(out, std::span<float>(self->part.data(), out.size()), guard->sources.size(),
                                         [&](std::size_t, std::span<float> part) {
                                           // mix_block calls this once per source in index order,
                                           // so the iterator advances in step with its index and
                                           // stops at the end of the map.
                                           return read_aligned((source++)->second, heard, frames, rate, part);
                                         });
                      });
    // Written even when the block is pure silence, so the stream keeps running while nothing is
    // queued.
    pa_stream_write(s, data, samples * sample_bytes, nullptr, 0, PA_SEEK_RELATIVE);
  }
};

namespace {

// Covers exactly the formats the constructor offers; any other becomes invalid, and no stream
// could be created with it.
pa_sample_format_t pulse_format(OutputSampleFormat format) {
  switch (format) {
    case OutputSampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    case OutputSampleFormat::I32: return PA_SAMPLE_S32LE;
    case OutputSampleFormat::I16: return PA_SAMPLE_S16LE;
    case OutputSampleFormat::U8: return PA_SAMPLE_U8;
    default: return PA_SAMPLE_INVALID;
  }
}

[[noreturn]] void unavailable() { throw tavmir::Error("Default output device is not available"); }

}  // namespace

AudioSink::AudioSink() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.loop = pa_threaded_mainloop_new();
  if (s.loop == nullptr) throw tavmir::Error("Failed to create the sound server's main loop");
  if (pa_threaded_mainloop_start(s.loop) < 0) throw tavmir::Error("Failed to start the sound server's main loop");
  pa_threaded_mainloop_lock(s.loop);
  // A local, so on a throw it releases the lock before impl_ is destroyed, as the stop in ~Impl
  // requires.
  struct Unlock {
    pa_threaded_mainloop* loop;
    ~Unlock() { pa_threaded_mainloop_unlock(loop); }
  } unlock{s.loop};
  const auto deadline = std::chrono::steady_clock::now() + kConnectWait;

  s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "tavmir");
  if (s.context == nullptr) throw tavmir::Error("Failed to create a sound server context");
  pa_context_set_state_callback(s.context, &Impl::on_context_state, &s);
  if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) unavailable();
  // The wait also ends on a failed state, so a refused connection does not use up the whole time
  // limit. That is why the state is checked again below.
  bool ready = s.wait_for(
      [&] {
        auto state = pa_context_get_state(s.context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      deadline);
  if (!ready || pa_context_get_state(s.context) != PA_CONTEXT_READY) unavailable();

  // The server's default sink and its own format.
  s.answered = false;
  pa_operation* op = pa_context_get_server_info(
      s.context,
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* self = static_cast<Impl*>(user);
        // Copied into a string because the server info is valid only during the callback.
        if (info != nullptr && info->default_sink_name != nullptr) self->default_sink = info->default_sink_name;
        self->answered = true;
      },
      &s);
  // Gives up only this reference; the query itself goes on. If no operation was created, no answer
  // comes and the wait below runs out.
  if (op != nullptr) pa_operation_unref(op);
  if (!s.wait_for([&] { return s.answered; }, deadline) || !s.default_sink) unavailable();
  s.answered = false;
  op = pa_context_get_sink_info_by_name(
      s.context, s.default_sink->c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (eol == 0 && info != nullptr) self->sink_spec = info->sample_spec;
        // The callback comes once with the sink and again with `eol` set at the end of the list,
        // or with an error. Waiting for the end lets an unknown sink show up as a missing spec.
        if (eol != 0) self->answered = true;
      },
      &s);
  if (op != nullptr) pa_operation_unref(op);
  if (!s.wait_for([&] { return s.answered; }, deadline) || !s.sink_spec) unavailable();

  // The sink's own channel count and rate in each format the server takes: nothing is
  // converted on the way.
  const auto spec = *s.sink_spec;
  RangeLister ranges = [spec] {
    std::vector<ConfigRange> out;
    for (auto format : {OutputSampleFormat::F32, OutputSampleFormat::I32, OutputSampleFormat::I16, OutputSampleFormat::U8}) {
      out.push_back(ConfigRange{spec.channels, spec.rate, spec.rate, std::nullopt, format});
    }
    return out;
  };
  // F32 is first in the preference order and is in this list, and the last pass accepts any rate
  // and channel count, so the choice here is F32 at the sink's own spec.
  s.chosen = choose_output_config(ranges);
  tavmir_log::info(kSinkTarget, "Using audio output configuration: channels {}, sample rate {}, buffer size default with format: {}",
                   s.chosen.config.channels, s.chosen.config.sample_rate, format_name(s.chosen.format));
  s.queue = std::make_shared<tavmir_async::Mutex<SinkSources>>(s.chosen.config.sample_rate,
                                                              static_cast<std::uint32_t>(s.chosen.config.channels));

  pa_sample_spec stream_spec{pulse_format(s.chosen.format), s.chosen.config.sample_rate,
                             static_cast<std::uint8_t>(s.chosen.config.channels)};
  s.stream = pa_stream_new(s.context, "tavmir playback", &stream_spec, nullptr);
  if (s.stream == nullptr) throw tavmir::Error(pa_strerror(pa_context_errno(s.context)));
  pa_stream_set_state_callback(s.stream, &Impl::on_stream_state, &s);
  // Set before connecting so that the first request is not missed. The queue and the chosen
  // configuration already exist at this point, as on_write needs both.
  pa_stream_set_write_callback(s.stream, &Impl::on_write, &s);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // At 48 kHz stereo float, 50 ms is 2400 frames or 19200 bytes. Fields set to -1 are left to the
  // server.
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &stream_spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kMinRequestUs, &stream_spec));
  attr.fragsize = static_cast<std::uint32_t>(-1);
  // The two timing flags keep the latency up to date and interpolated between updates; on_write
  // depends on that to place sound. ADJUST_LATENCY makes the target cover the sink's own latency
  // too.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                              PA_STREAM_INTERPOLATE_TIMING);
  if (pa_stream_connect_playback(s.stream, s.default_sink->c_str(), &attr, flags, nullptr, nullptr) < 0) {
    throw tavmir::Error(pa_strerror(pa_context_errno(s.context)));
  }
  bool started = s.wait_for(
      [&] {
        auto state = pa_stream_get_state(s.stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      deadline);
  if (!started || pa_stream_get_state(s.stream) != PA_STREAM_READY) {
    throw tavmir::Error(std::string("Failed to start the output stream: ") + pa_strerror(pa_context_errno(s.context)));
  }
}

// Defined here because Impl is incomplete in the header, where unique_ptr could not delete it.
AudioSink::~AudioSink() = default;

tavmir_async::Task<void> AudioSink::push(std::shared_ptr<const tavmir_sample::AudioSample> sample,
                                         std::optional<std::chrono::steady_clock::time_point> due, std::string source) {
  // A copy of the pointer, so the queue outlives the sink if that is destroyed while this task
  // waits for the lock.
  auto queue = impl_->queue;
  auto guard = co_await queue->lock();
  SinkQueue& q = guard->of(source);
  // Done before the due time is touched: if the conversion throws, end_due keeps its old value.
  q.buffer.push(sample);
  if (due && sample->sample_rate() > 0) {
    const double seconds = static_cast<double>(sample->samples()) / sample->sample_rate();
    // Uses the sample's own rate, not the device's. A sample of 24000 at 48000 due at 10.0 s puts
    // the end at 10.5 s.
    q.end_due = *due + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  } else {
    // Clears the time for the whole queue, so timed sound still waiting in it also plays unaligned
    // until a push with a time follows.
    q.end_due.reset();
  }
}

const OutputStreamConfig& AudioSink::config() const { return impl_->chosen.config; }

std::optional<std::uint64_t> AudioSink::latency_us() const {
  // The stream belongs to the loop thread, so its lock is needed here; this must not be called
  // from one of that loop's callbacks.
  pa_threaded_mainloop_lock(impl_->loop);
  pa_usec_t latency = 0;
  int negative = 0;
  int r = pa_stream_get_latency(impl_->stream, &latency, &negative);
  pa_threaded_mainloop_unlock(impl_->loop);
  if (r < 0) return std::nullopt;
  // The result is unsigned, so a negative latency is reported as 0.
  return negative != 0 ? 0 : latency;
}

}  // namespace tavmir_audio_sink
