/*
 * Runs a recording through voice detection and whisper.cpp and puts the words back where they were
 * spoken. Transcriber::transcribe takes the detector's segments, grows them, and has cut_speech
 * join that audio into one buffer; the model sees only this buffer, and map_segments then moves
 * the times it gives back to the recording. Two range lists tie the steps together: entry k of the
 * grown list and entry k of the retimed list describe the same stretch, on the recording and on
 * the buffer, so they must keep the same length and order. Times are held as ticks of 1/10000 s
 * between the steps.
 */
#include "tavmir_transcribe/whisper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_interval_utils/grow_segments.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_vad/silero.hpp"
#include "tavmir_whisper/whisper.hpp"

namespace tavmir_transcribe::whisper {

namespace {

using tavmir_interval_utils::seconds_to_ticks;
using tavmir_interval_utils::TickRange;
using tavmir_interval_utils::Ticks;

constexpr std::string_view kTranscribeTarget = "tavmir_transcribe::whisper";

// Truncates a position to a whole sample. Casting NaN, a negative number or one of 2^64 and more
// to an unsigned integer is undefined, so those are settled first; the literal rounds to exactly
// 2^64 as a double.
std::uint64_t sample_index(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

// Matches by prefix, so "[_END_]x" counts as a marker, while "[_T" and "[_" are too short and stay
// ordinary text.
bool is_marker(std::string_view text) {
  if (text.size() >= 4 && text.substr(0, 4) == "[_TT") return true;
  if (text.size() >= 7 && (text.substr(0, 7) == "[_BEG_]" || text.substr(0, 7) == "[_END_]")) return true;
  return false;
}

// The whisper model is opened by whisper.cpp, whose loader would hang on a FIFO.
void check_model_file(const std::filesystem::path& path) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // whisper.cpp reports what it cannot open
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) throw tavmir::Error("Speech-to-text model is not a regular file: " + path.string());
}

// Empties both process-wide slots when the run is over, on every path, so that nothing the
// callables hold outlives the run.
struct SlotsCleared {
  // An exception that left a destructor would end the program, so a failure here is only logged.
  // Fresh params will do, since the slots belong to the process and not to the params object.
  ~SlotsCleared() {
    try {
      tavmir_whisper::FullParams params(tavmir_whisper::Greedy{1});
      params.set_progress_callback(nullptr);
      params.set_abort_callback(nullptr);
    } catch (const std::exception& e) {
      tavmir_log::error(kTranscribeTarget, "Failed to empty the whisper callbacks: {}", e.what());
    }
  }
};

}  // namespace

SpeechCut cut_speech(std::span<const float> samples, const std::vector<TickRange>& grown) {
  SpeechCut cut;
  cut.samples.reserve(samples.size());
  cut.retimed.reserve(grown.size());
  const std::uint64_t n = samples.size();
  std::uint64_t c = 0;
  for (const TickRange& g : grown) {
    // 9500 ticks are 0.95 s, which is sample 15200.
    std::uint64_t a = sample_index(static_cast<double>(g.start) / 10000.0 * kSampleRate);
    double end = static_cast<double>(g.end) / 10000.0 * kSampleRate;
    // The end is compared as a double before any cast. A segment grown past the recording stops at
    // its last sample: 10500 ticks would be sample 16800, but a recording of 16000 samples gives
    // 16000.
    std::uint64_t b = std::isnan(end) || end > static_cast<double>(n) ? n : sample_index(end);
    // From here a <= b <= n holds, so the iterators below stay inside the samples and b - a cannot
    // wrap.
    a = std::min(a, n);
    b = std::max(a, b);
    cut.samples.insert(cut.samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(a),
                       samples.begin() + static_cast<std::ptrdiff_t>(b));
    // Buffer times come from the running sample count, not from summed durations, so rounding does
    // not pile up and each range starts exactly where the one before ended. After 17600 samples
    // that is tick 11000.
    Ticks start = seconds_to_ticks(static_cast<double>(c) / kSampleRate);
    c += b - a;
    // Pushed even when nothing was cut, which keeps the indexes in step with the grown list.
    cut.retimed.push_back({start, seconds_to_ticks(static_cast<double>(c) / kSampleRate)});
  }
  return cut;
}

std::vector<TranscribedSegment> map_segments(const std::vector<RawSegment>& raw, const std::vector<TickRange>& grown,
                                             const std::vector<TickRange>& retimed) {
  struct Word {
    std::string bytes;
    double start;
    double end;
  };
  std::vector<TranscribedSegment> result;
  result.reserve(raw.size());
  for (const RawSegment& segment : raw) {
    std::vector<Word> words;
    for (const RawToken& token : segment.tokens) {
      if (is_marker(token.bytes)) continue;
      // 10-ms units go to ticks by way of seconds: 50 is 0.5 s, or 5000 ticks.
      Ticks t0 = seconds_to_ticks(static_cast<double>(token.t0) / 100.0);
      Ticks t1 = seconds_to_ticks(static_cast<double>(token.t1) / 100.0);
      if (retimed.empty()) throw tavmir::Error("retimed_time is not in any retimed_vad segment");
      // whisper.cpp's times may reach the buffer's end: such a token belongs to the last one.
      std::size_t k = retimed.size() - 1;
      // The ranges are half-open, so a token on the border of two belongs to the later one.
      for (std::size_t i = 0; i < retimed.size(); ++i) {
        if (retimed[i].start <= t0 && t0 < retimed[i].end) {
          k = i;
          break;
        }
      }
      // The end moves by the offset of the start's range, even if it lies beyond that range. With
      // grown {29500, 40500} and retimed {11000, 22000} the offset is 18500, and a token at 110
      // lands at 29500 ticks, 2.95 s.
      Ticks d = grown[k].start - retimed[k].start;
      double start = static_cast<double>(t0 + d) / 10000.0;
      double end = static_cast<double>(t1 + d) / 10000.0;
      // A leading space opens a new word; a piece without one continues the last word, unless the
      // segment has none yet.
      bool starts_word = !token.bytes.empty() && token.bytes[0] == ' ';
      if (starts_word || words.empty()) {
        words.push_back({token.bytes, start, end});
      } else if (start - words.back().end > 0.5) {
        continue;
      } else {
        words.back().bytes += token.bytes;
        words.back().end = end;
      }
    }
    TranscribedSegment out;
    std::string text = tavmir::utf8::to_lossy(segment.bytes);
    // A text of nothing but spaces gives npos, which substr would refuse by throwing; the minimum
    // turns it into an empty text.
    out.text = text.substr(std::min(text.find_first_not_of(' '), text.size()));
    for (const Word& w : words) {
      std::string lossy = tavmir::utf8::to_lossy(w.bytes);
      out.tokens.push_back({std::string(tavmir::utf8::trim(lossy)), w.start, w.end});
    }
    result.push_back(std::move(out));
  }
  return result;
}

Transcriber::Transcriber(const std::filesystem::path& whisper_model, const std::filesystem::path& vad_model) {
  try {
    tavmir_whisper::whisper_sys_log::install_log_trampoline();
    check_model_file(whisper_model);
    tavmir_whisper::WhisperContextParams params;
    params.use_gpu = true;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw = tavmir_whisper::DtwOff{};
    params.dtw_mem_size = 134217728;
    auto context = tavmir_whisper::WhisperContext::new_from_file(tavmir::utf8::to_lossy(whisper_model.string()), params);
    state_ = std::make_unique<tavmir_whisper::WhisperState>(context.create_state());
    vad_ = std::make_unique<tavmir_vad::SileroVad>(vad_model);
  } catch (const tavmir_whisper::WhisperError&) {
    throw tavmir::Error::from_current();
  }
}

// Defined here, where SileroVad and WhisperState are complete types; the header only declares
// them, and unique_ptr cannot delete an incomplete type.
Transcriber::~Transcriber() = default;

std::vector<TranscribedSegment> Transcriber::transcribe(std::span<const float> samples, Progress progress,
                                                        Abort abort) {
  // Polled once before any work. A stop asked for later comes out of the run below as
  // whisper.cpp's error instead.
  if (abort && abort()) throw tavmir::Error("Transcription aborted");
  // whisper.cpp counts samples in an int.
  if (samples.size() > static_cast<std::size_t>(INT32_MAX)) throw tavmir::Error("Audio is too long to transcribe");
  std::vector<TickRange> speech;
  for (const auto& s : vad_->speech_segments(samples)) speech.push_back({s.start, s.end});
  const std::vector<TickRange> grown =
      tavmir_interval_utils::grow_segments(speech, tavmir_interval_utils::duration_to_ticks(0, 50000000));
  SpeechCut cut = cut_speech(samples, grown);
  // Nothing to hear is no failure: whisper.cpp would refuse the empty buffer.
  if (cut.samples.empty()) return {};

  tavmir_whisper::FullParams params(tavmir_whisper::Greedy{1});
  // Without this whisper.cpp does not work out the token times that map_segments relies on.
  params.set_token_timestamps(true);
  params.set_language(std::nullopt);
  // Declared before the callbacks are set, so its destructor runs on every way out from here, a
  // throw included.
  SlotsCleared cleared;
  try {
    // whisper.cpp counts past 100 on a buffer shorter than its 30-s window.
    auto wrapper = std::make_shared<std::function<void(std::int32_t)>>(
        [progress = std::move(progress)](std::int32_t p) {
          if (progress) progress(std::min(1.0f, static_cast<float>(p) / 100.0f));
        });
    params.set_progress_callback(std::move(wrapper));
  } catch (const std::exception& e) {
    tavmir_log::error(kTranscribeTarget, "Failed to set whisper progress callback: {}", e.what());
  }
  try {
    params.set_abort_callback(abort ? std::make_shared<std::function<bool()>>(std::move(abort)) : nullptr);
  } catch (const std::exception& e) {
    tavmir_log::error(kTranscribeTarget, "Failed to set whisper abort callback: {}", e.what());
  }

  std::vector<RawSegment> raw;
  try {
    state_->full(std::move(params), cut.samples);
    const std::int32_t n_segments = state_->full_n_segments();
    // A negative count cast to size_t would ask for an enormous reserve.
    raw.reserve(static_cast<std::size_t>(std::max(n_segments, 0)));
    for (std::int32_t i = 0; i < n_segments; ++i) {
      RawSegment segment;
      segment.bytes = state_->full_get_segment_bytes(i);
      const std::int32_t n_tokens = state_->full_n_tokens(i);
      for (std::int32_t j = 0; j < n_tokens; ++j) {
        RawToken token;
        token.bytes = state_->full_get_token_bytes(i, j);
        // A marker's times stay 0, since map_segments drops the token before it looks at them.
        if (!is_marker(token.bytes)) {
          tavmir_whisper::TokenData data = state_->full_get_token_data(i, j);
          token.t0 = data.t0;
          token.t1 = data.t1;
        }
        segment.tokens.push_back(std::move(token));
      }
      raw.push_back(std::move(segment));
    }
  } catch (const tavmir_whisper::WhisperError&) {
    throw tavmir::Error::from_current();
  }
  return map_segments(raw, grown, cut.retimed);
}

}  // namespace tavmir_transcribe::whisper
