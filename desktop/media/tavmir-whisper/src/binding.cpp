/*
 * Wraps whisper.cpp's C interface, reached through the function table of detail::api(), in owning
 * C++ types. A context handle is shared by the states made from it, a state is filled by full()
 * and then read by segment and token, and null results or error codes become WhisperError.
 * Callbacks take another path: FullParams points whisper.cpp at fixed entry functions, which look
 * up the current callable in a process-wide slot under its mutex. Exceptions from a callback or
 * from logging stop the process, because they must not unwind through C frames.
 */
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>

#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "whisper_api.hpp"

namespace tavmir_whisper {

namespace {

constexpr std::string_view kWhisperSysLogTarget = "tavmir_whisper::whisper_sys_log";

// A process-wide callback slot: created on first use and never destroyed, since whisper.cpp
// may call a trampoline from its own threads at any time.
template <typename Callable>
struct CallbackSlot {
  // Guards both fields below and is held while the callable runs.
  std::mutex mutex;
  // While set, storing throws and the trampolines return without calling.
  bool failed = false;
  Callable callable;
};

CallbackSlot<FullParams::ProgressCallback>& progress_slot() {
  static auto* slot = new CallbackSlot<FullParams::ProgressCallback>();
  return *slot;
}

CallbackSlot<FullParams::AbortCallback>& abort_slot() {
  static auto* slot = new CallbackSlot<FullParams::AbortCallback>();
  return *slot;
}

template <typename Callable>
void store_in_slot(CallbackSlot<Callable>& slot, Callable callable, const char* what) {
  // Waits for a callback in progress, since the trampolines hold this mutex during the call; on
  // return the old callable is no longer running. For the same reason a callback must not store
  // into its own slot: a std::mutex cannot be locked twice by one thread.
  std::unique_lock lock(slot.mutex);
  if (slot.failed) {
    lock.unlock();
    throw tavmir::Error(std::string("failed to lock ") + what + " callback: PoisonError { .. }");
  }
  Callable old = std::exchange(slot.callable, std::move(callable));
  try {
    old.reset();
  } catch (...) {
    slot.failed = true;
    throw;
  }
}

// The entry functions have the signatures whisper.cpp calls and drop its context, state and user
// data, since what they need sits in the slots.
void whisper_progress_entry(whisper_context*, whisper_state*, int progress, void*) {
  detail::progress_trampoline(progress);
}

bool whisper_abort_entry(void*) { return detail::abort_trampoline(); }

void whisper_log_entry(int level, const char* text, void*) { detail::log_line(level, text); }

// The code points with Unicode's White_Space property; U+200B, the zero width space, is not among
// them.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence at text[i] (length n).
char32_t decode_at(std::string_view text, std::size_t i, std::size_t n) {
  // Masks off each byte's marker bits and joins the rest, without checks, so `n` must be the true
  // length. E2 80 A8 gives 0x2 << 12 | 0x00 << 6 | 0x28 = 0x2028.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (n == 1) return b(0);
  if (n == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (n == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Valid UTF-8 without White_Space at either end.
std::string_view trim_unicode_space(std::string_view text) {
  // Moves by whole sequences, since a space such as U+2028 takes three bytes; stops at the first
  // character that is not a space.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = tavmir::utf8::detail::sequence_length(text, start);
    if (n == 0 || !is_unicode_space(decode_at(text, start, n))) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // From the last byte, steps back over continuation bytes (10xxxxxx) to the lead byte. For "ok"
    // followed by E2 80 A8, `end` is 5 and `k` goes from 4 to 2; the sequence of 3 fills the gap
    // exactly, so `end` becomes 2.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    std::size_t n = tavmir::utf8::detail::sequence_length(text, k);
    if (n != end - k || !is_unicode_space(decode_at(text, k, n))) break;
    end = k;
  }
  return text.substr(start, end - start);
}

}  // namespace

// ---- errors

WhisperError::WhisperError(WhisperErrorKind kind) : kind_(kind) { render(); }

// The constructor has already rendered the text with zeros, so it is rendered again once the
// fields are set; without that what() would report index 0. The two factories below work the same
// way.
WhisperError WhisperError::invalid_utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len) {
  WhisperError e(WhisperErrorKind::InvalidUtf8);
  e.valid_up_to_ = valid_up_to;
  e.error_len_ = error_len;
  e.render();
  return e;
}

WhisperError WhisperError::null_byte(std::size_t index) {
  WhisperError e(WhisperErrorKind::NullByteInString);
  e.index_ = index;
  e.render();
  return e;
}

WhisperError WhisperError::generic(std::int32_t code) {
  WhisperError e(WhisperErrorKind::GenericError);
  e.code_ = code;
  e.render();
  return e;
}

const char* WhisperError::name() const {
  switch (kind_) {
    case WhisperErrorKind::InitError: return "InitError";
    case WhisperErrorKind::SpectrogramNotInitialized: return "SpectrogramNotInitialized";
    case WhisperErrorKind::EncodeNotComplete: return "EncodeNotComplete";
    case WhisperErrorKind::DecodeNotComplete: return "DecodeNotComplete";
    case WhisperErrorKind::UnableToCalculateSpectrogram: return "UnableToCalculateSpectrogram";
    case WhisperErrorKind::UnableToCalculateEvaluation: return "UnableToCalculateEvaluation";
    case WhisperErrorKind::FailedToEncode: return "FailedToEncode";
    case WhisperErrorKind::FailedToDecode: return "FailedToDecode";
    case WhisperErrorKind::InvalidMelBands: return "InvalidMelBands";
    case WhisperErrorKind::InvalidThreadCount: return "InvalidThreadCount";
    case WhisperErrorKind::InvalidUtf8: return "InvalidUtf8";
    case WhisperErrorKind::NullByteInString: return "NullByteInString";
    case WhisperErrorKind::NullPointer: return "NullPointer";
    case WhisperErrorKind::GenericError: return "GenericError";
    case WhisperErrorKind::InvalidText: return "InvalidText";
    case WhisperErrorKind::FailedToCreateState: return "FailedToCreateState";
    case WhisperErrorKind::NoSamples: return "NoSamples";
    case WhisperErrorKind::InputOutputLengthMismatch: return "InputOutputLengthMismatch";
    case WhisperErrorKind::HalfSampleMissing: return "HalfSampleMissing";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

// Builds the text ahead of time so that what() can return a pointer without allocating. It reads
// the fields as they are now, so it has to run after a field changes.
void WhisperError::render() {
  switch (kind_) {
    case WhisperErrorKind::InitError: text_ = "Failed to create a new whisper context."; break;
    case WhisperErrorKind::SpectrogramNotInitialized: text_ = "User didn't initialize spectrogram."; break;
    case WhisperErrorKind::EncodeNotComplete: text_ = "Encode was not called."; break;
    case WhisperErrorKind::DecodeNotComplete: text_ = "Decode was not called."; break;
    case WhisperErrorKind::UnableToCalculateSpectrogram:
      text_ = "Failed to calculate the spectrogram for some reason.";
      break;
    case WhisperErrorKind::UnableToCalculateEvaluation: text_ = "Failed to evaluate model."; break;
    case WhisperErrorKind::FailedToEncode: text_ = "Failed to run the encoder."; break;
    case WhisperErrorKind::FailedToDecode: text_ = "Failed to run the decoder."; break;
    case WhisperErrorKind::InvalidMelBands: text_ = "Invalid number of mel bands."; break;
    case WhisperErrorKind::InvalidThreadCount: text_ = "Invalid thread count."; break;
    case WhisperErrorKind::InvalidUtf8:
      text_ = "Invalid UTF-8 detected in a string from Whisper. Index: " + std::to_string(valid_up_to_);
      // Left out when the text merely ended inside a character, which callers can tell from a
      // broken byte by the empty length.
      if (error_len_) text_ += ", Length: " + std::to_string(*error_len_);
      text_ += ".";
      break;
    case WhisperErrorKind::NullByteInString:
      text_ = "A null byte was detected in a user-provided string. Index: " + std::to_string(index_);
      break;
    case WhisperErrorKind::NullPointer: text_ = "Whisper returned a null pointer."; break;
    case WhisperErrorKind::GenericError:
      text_ = "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code_);
      break;
    case WhisperErrorKind::InvalidText: text_ = "Whisper failed to convert the provided text into tokens."; break;
    case WhisperErrorKind::FailedToCreateState: text_ = "Creating a state pointer failed."; break;
    case WhisperErrorKind::NoSamples: text_ = "Input sample buffer was empty."; break;
    case WhisperErrorKind::InputOutputLengthMismatch:
      text_ = "Input and output slices were not the same length. Input: " + std::to_string(input_len_) +
              ", Output: " + std::to_string(output_len_);
      break;
    case WhisperErrorKind::HalfSampleMissing:
      text_ = "Input slice was not an even number of samples, got " + std::to_string(index_) + ", expected " +
              std::to_string(index_ + 1);
      break;
  }
}

std::string checked_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Zero means no well-formed sequence starts here; otherwise the whole character is skipped, so
    // `i` stays on a character boundary and is the valid length when an error is thrown.
    std::size_t n = tavmir::utf8::detail::sequence_length(bytes, i);
    if (n == 0) {
      // C2 to F4 are the bytes that can begin a longer sequence. "ab" with a lone C3 after it
      // reports index 2 and no length, as more bytes could have completed it; with FF instead the
      // length is 1, as nothing could.
      std::size_t bad = tavmir::utf8::detail::invalid_length(bytes, i);
      // A sequence cut short by the end of the text has no length of its own.
      bool cut_by_end = i + bad == bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0xC2 &&
                        static_cast<unsigned char>(bytes[i]) <= 0xF4;
      throw WhisperError::invalid_utf8(i, cut_by_end ? std::nullopt : std::optional<std::size_t>(bad));
    }
    i += n;
  }
  return std::string(bytes);
}

// ---- log

void detail::log_line(int level, const char* text) {
  // The try covers the whole body, because this runs inside a call from C code.
  try {
    if (text == nullptr) {
      if (tavmir_log::level_enabled(tavmir_log::Level::Error)) {
        tavmir_log::error(kWhisperSysLogTarget, "whisper_cpp_log_trampoline: text is nullptr");
      }
      return;
    }
    // Invalid bytes are replaced first, which gives the trimming the valid UTF-8 it needs.
    // `trimmed` points into `lossy`, so `lossy` must outlive the log calls.
    std::string lossy = tavmir::utf8::to_lossy(text);
    std::string_view trimmed = trim_unicode_space(lossy);
    // A level outside 1 to 4 is kept as a warning that also carries its number.
    tavmir_log::Level mapped = tavmir_log::Level::Warn;
    bool known = true;
    switch (level) {
      case 1: mapped = tavmir_log::Level::Debug; break;
      case 2: mapped = tavmir_log::Level::Info; break;
      case 3: mapped = tavmir_log::Level::Warn; break;
      case 4: mapped = tavmir_log::Level::Error; break;
      default: known = false; break;
    }
    // Asked before formatting, so a line below the current level costs no more than the conversion
    // and trim.
    if (!tavmir_log::level_enabled(mapped)) return;
    if (known) {
      tavmir_log::log(mapped, kWhisperSysLogTarget, "{}", trimmed);
    } else {
      tavmir_log::warn(kWhisperSysLogTarget, "whisper_cpp_log_trampoline: unknown log level {}: message: {}", level,
                       trimmed);
    }
  } catch (...) {
    tavmir::fatal_current("whisper_cpp_log_trampoline failed");
  }
}

void whisper_sys_log::install_log_trampoline() {
  static std::once_flag once;
  // The library is loaded before the once flag is touched, so when loading throws, a later call
  // can try again.
  const detail::Api& a = detail::api();
  std::call_once(once, [&] { a.whisper_log_set(whisper_log_entry, nullptr); });
}

// ---- callbacks

void detail::progress_trampoline(std::int32_t percentage) {
  auto& slot = progress_slot();
  // Only tries the lock: if a setter, another run's callback or a SlotHold has it, this report is
  // skipped and whisper.cpp's thread does not wait. The lock is then kept through the call, so the
  // callable cannot be replaced while it runs.
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock() || slot.failed || !slot.callable) return;
  try {
    (*slot.callable)(percentage);
  } catch (...) {
    tavmir::fatal_current("whisper progress callback failed");
  }
}

bool detail::abort_trampoline() {
  auto& slot = abort_slot();
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  // False lets the run go on, so a busy, marked or empty slot never aborts it; a request missed
  // because the slot was busy is seen at a later poll.
  if (!lock.owns_lock() || slot.failed || !slot.callable) return false;
  try {
    return (*slot.callable)();
  } catch (...) {
    tavmir::fatal_current("whisper abort callback failed");
  }
}

// Locking and unlocking must happen on the same thread, so the object has to be destroyed where it
// was made. While it lives, progress reports are dropped and set_progress_callback waits.
detail::SlotHold::SlotHold() { progress_slot().mutex.lock(); }
detail::SlotHold::~SlotHold() { progress_slot().mutex.unlock(); }

// ---- context and state

struct WhisperContext::Handle {
  whisper_context* ctx = nullptr;
  // Runs when the last shared_ptr goes, be it held by a WhisperContext or by a state made from it.
  ~Handle() {
    if (ctx != nullptr) detail::api().whisper_free(ctx);
  }
};

WhisperContext WhisperContext::new_from_file(const std::string& path, const WhisperContextParams& params) {
  // c_str() would end at the NUL and name a different file. Checked before the library is needed,
  // so this error appears even where none can be loaded.
  if (std::size_t nul = path.find('\0'); nul != std::string::npos) throw WhisperError::null_byte(nul);
  const detail::Api& a = detail::api();
  whisper_context_params cp{};
  cp.use_gpu = params.use_gpu;
  cp.flash_attn = params.flash_attn;
  cp.gpu_device = params.gpu_device;
  cp.dtw_mem_size = params.dtw_mem_size;
  // Declared outside the visitor because `cp` points into it until the context has been created.
  std::vector<whisper_ahead> heads;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        // Stands for every choice except DtwNTopMost, which overwrites it.
        cp.dtw_n_top = -1;
        if constexpr (std::is_same_v<T, DtwOff>) {
          cp.dtw_token_timestamps = false;
          cp.dtw_aheads_preset = 0;
        } else if constexpr (std::is_same_v<T, DtwNTopMost>) {
          cp.dtw_token_timestamps = true;
          cp.dtw_aheads_preset = 1;
          cp.dtw_n_top = d.n_top;
        } else if constexpr (std::is_same_v<T, DtwCustom>) {
          cp.dtw_token_timestamps = true;
          cp.dtw_aheads_preset = 2;
          for (const auto& [layer, head] : d.heads) heads.push_back({layer, head});
        } else {
          cp.dtw_token_timestamps = true;
          // Values 0 to 2 are taken by off, top-most and custom, so model preset 0 becomes 3 and
          // preset 1 becomes 4.
          cp.dtw_aheads_preset = 3 + d.preset;
        }
      },
      params.dtw);
  // The pointer is taken only after the list is complete, since push_back may move its storage.
  cp.dtw_aheads = whisper_aheads{heads.size(), heads.empty() ? nullptr : heads.data()};
  whisper_context* ctx = a.whisper_init_from_file_with_params_no_state(path.c_str(), cp);
  if (ctx == nullptr) throw WhisperError(WhisperErrorKind::InitError);
  auto handle = std::make_shared<Handle>();
  handle->ctx = ctx;
  return WhisperContext(std::move(handle));
}

WhisperState WhisperContext::create_state() const {
  whisper_state* state = detail::api().whisper_init_state(handle_->ctx);
  if (state == nullptr) throw WhisperError(WhisperErrorKind::InitError);
  // The state keeps its own copy of this handle, so the context outlives it even if the caller
  // drops the WhisperContext first.
  return WhisperState(*this, state);
}

WhisperState::WhisperState(WhisperState&& other) noexcept
    : context_(other.context_), state_(std::exchange(other.state_, nullptr)) {}

WhisperState::~WhisperState() {
  // This body runs before the members are destroyed, so the state is freed while its context still
  // exists. A moved-from state holds null and frees nothing.
  if (state_ != nullptr) detail::api().whisper_free_state(static_cast<whisper_state*>(state_));
}

int WhisperState::full(FullParams params, std::span<const float> samples) {
  // Checked here so that an empty run never reaches whisper.cpp.
  if (samples.empty()) throw WhisperError(WhisperErrorKind::NoSamples);
  // whisper.cpp counts samples in 32 bits.
  if (samples.size() > static_cast<std::size_t>(INT32_MAX)) throw tavmir::Error("Audio is too long to transcribe");
  // Copied out of the raw bytes into a real record; the constructor's static_assert guarantees
  // that the sizes agree.
  whisper_full_params p;
  std::memcpy(&p, params.raw(), sizeof p);
  int rc = detail::api().whisper_full_with_state(context_.handle_->ctx, static_cast<whisper_state*>(state_), p,
                                                  samples.data(), static_cast<int>(samples.size()));
  // Codes not listed keep their number: -6 becomes a GenericError whose text ends in "Error code:
  // -6".
  switch (rc) {
    case 0: return 0;
    case -1: throw WhisperError(WhisperErrorKind::UnableToCalculateSpectrogram);
    case 7: throw WhisperError(WhisperErrorKind::FailedToEncode);
    case 8: throw WhisperError(WhisperErrorKind::FailedToDecode);
    default: throw WhisperError::generic(rc);
  }
}

// The getters below pass segment and token numbers on unchecked, so callers keep them from 0 to
// one below the counts given here and by full_n_tokens.
std::int32_t WhisperState::full_n_segments() const {
  return detail::api().whisper_full_n_segments_from_state(static_cast<whisper_state*>(state_));
}

std::int32_t WhisperState::full_n_tokens(std::int32_t segment) const {
  return detail::api().whisper_full_n_tokens_from_state(static_cast<whisper_state*>(state_), segment);
}

std::string WhisperState::full_get_segment_bytes(std::int32_t segment) const {
  const char* text = detail::api().whisper_full_get_segment_text_from_state(static_cast<whisper_state*>(state_), segment);
  if (text == nullptr) throw WhisperError(WhisperErrorKind::NullPointer);
  // Copies up to the NUL, so the result does not depend on the state's later runs or its end.
  return std::string(text);
}

std::string WhisperState::full_get_segment_text(std::int32_t segment) const {
  return checked_utf8(full_get_segment_bytes(segment));
}

std::string WhisperState::full_get_token_bytes(std::int32_t segment, std::int32_t token) const {
  // Unlike the segment text this also needs the context, which holds the model's vocabulary.
  const char* text = detail::api().whisper_full_get_token_text_from_state(
      context_.handle_->ctx, static_cast<whisper_state*>(state_), segment, token);
  if (text == nullptr) throw WhisperError(WhisperErrorKind::NullPointer);
  return std::string(text);
}

std::string WhisperState::full_get_token_text(std::int32_t segment, std::int32_t token) const {
  // A token may hold only part of a character and then throws InvalidUtf8; to join such pieces,
  // take full_get_token_bytes and check the joined text.
  return checked_utf8(full_get_token_bytes(segment, token));
}

TokenData WhisperState::full_get_token_data(std::int32_t segment, std::int32_t token) const {
  return detail::api().whisper_full_get_token_data_from_state(static_cast<whisper_state*>(state_), segment, token);
}

// ---- parameters

namespace {
// Views the byte array as the record, so setters change it in place; this relies on the array's
// 8-byte alignment and on its size matching.
whisper_full_params& record_of(unsigned char* raw) { return *reinterpret_cast<whisper_full_params*>(raw); }
}  // namespace

FullParams::FullParams(Sampling sampling) {
  // The header fixes the array's size without seeing the record, so a record of another size stops
  // the build here rather than being cut or overrun.
  static_assert(sizeof(raw_) == sizeof(whisper_full_params));
  const detail::Api& a = detail::api();
  // 0 selects greedy and 1 beam search. The library's defaults come first, and only the chosen
  // strategy's numbers are written over them.
  whisper_full_params p = a.whisper_full_default_params(std::holds_alternative<Greedy>(sampling) ? 0 : 1);
  if (const auto* g = std::get_if<Greedy>(&sampling)) {
    p.greedy.best_of = g->best_of;
  } else {
    const auto& b = std::get<BeamSearch>(sampling);
    p.beam_search.beam_size = b.beam_size;
    p.beam_search.patience = b.patience;
  }
  // Set in each record, whether or not a callable is stored; with an empty slot the trampolines do
  // nothing.
  p.progress_callback = whisper_progress_entry;
  p.progress_callback_user_data = nullptr;
  p.abort_callback = whisper_abort_entry;
  p.abort_callback_user_data = nullptr;
  std::memcpy(raw_, &p, sizeof p);
}

void FullParams::set_token_timestamps(bool on) { record_of(raw_).token_timestamps = on; }

void FullParams::set_language(const std::optional<std::string>& language) {
  if (!language) {
    record_of(raw_).language = nullptr;
    return;
  }
  if (language->find('\0') != std::string::npos) tavmir::fatal("Language contains null byte");
  // whisper.cpp keeps the pointer: the text lives as long as the process.
  static std::mutex mutex;
  // A deque's push_back leaves existing elements in place, so pointers handed out earlier stay
  // valid; a vector could move its strings and, with them, short texts stored inside. Entries are
  // never removed, and a repeated language adds another one.
  static auto* kept = new std::deque<std::string>();
  std::lock_guard lock(mutex);
  kept->push_back(*language);
  record_of(raw_).language = kept->back().c_str();
}

void FullParams::set_progress_callback(ProgressCallback callback) {
  // The slot belongs to the process, not to this object: the new callable also serves runs already
  // going and those started from other FullParams. The abort setter below does likewise.
  store_in_slot(progress_slot(), std::move(callback), "progress");
}

void FullParams::set_abort_callback(AbortCallback callback) { store_in_slot(abort_slot(), std::move(callback), "abort"); }

}  // namespace tavmir_whisper
