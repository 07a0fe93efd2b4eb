#pragma once

// whisper.cpp, loaded at run time: the library is looked for at a configured path, then as
// lib/libwhisper-addon.node beside the executable (the copy the build bundles, checked by
// its SHA-256), then as the system's libwhisper.so.1. Only whisper.cpp 1.9.3-dev whose
// default parameters are the ones these declarations expect is accepted; anything else
// fails with a "Speech-to-text library ..." error and leaves the rest of the program alone.
//
// A context is opened from a model file without a decoding state; states are made from it;
// a run fills its state with segments and tokens. Progress and abort reach the program
// through two process-wide slots, and whisper.cpp's and ggml's log lines reach our log.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavmir_whisper {

// The bundled library: its name under lib/ and its SHA-256.
inline constexpr const char* BUNDLED_LIBRARY = "libwhisper-addon.node";
inline constexpr const char* BUNDLED_SHA256 = "e32b5b898033b5cfe1f23eed2394c7aae41e1ad15855abf3d3e2c454edd55455";
inline constexpr const char* SYSTEM_LIBRARY = "libwhisper.so.1";
inline constexpr const char* REQUIRED_VERSION = "1.9.3-dev";

struct LibraryOptions {
  // Looked at first when set (checked by version and defaults, not by digest).
  std::optional<std::filesystem::path> library;
  // The folder of the bundled copy; by default lib/ beside the executable.
  std::optional<std::filesystem::path> bundled_dir;
  std::string bundled_sha256 = BUNDLED_SHA256;
  // Whether the system's library is tried last.
  bool system = true;
};

// The options of the process-wide library; takes effect if it is not loaded yet.
void configure(LibraryOptions options);

// Loads the library if it is not loaded yet. Throws tavmir::Error "Speech-to-text library
// could not be loaded. Looked at ..." naming every place and why it was refused; the next
// call looks again.
void load_library();

// The file the library was loaded from (loads it first).
std::filesystem::path library_path();

// Where a library would be found with `options`, found and checked as above (the
// process-wide library is left alone); throws the same error.
std::filesystem::path probe_library(const LibraryOptions& options);

// whisper.cpp's token record, as its 1.9.3-dev interface lays it out.
struct TokenData {
  std::int32_t id;
  std::int32_t tid;
  float p;
  float plog;
  float pt;
  float ptsum;
  std::int64_t t0;  // start, in 10 ms from the first sample of the run
  std::int64_t t1;  // end
  std::int64_t t_dtw;
  float vlen;
};

enum class WhisperErrorKind {
  InitError,
  SpectrogramNotInitialized,
  EncodeNotComplete,
  DecodeNotComplete,
  UnableToCalculateSpectrogram,
  UnableToCalculateEvaluation,
  FailedToEncode,
  FailedToDecode,
  InvalidMelBands,
  InvalidThreadCount,
  InvalidUtf8,
  NullByteInString,
  NullPointer,
  GenericError,
  InvalidText,
  FailedToCreateState,
  NoSamples,
  InputOutputLengthMismatch,
  HalfSampleMissing,
};

// Every failure of a whisper.cpp call. The values that some kinds carry sit in the fields:
// InvalidUtf8 (valid_up_to, error_len), NullByteInString (index), GenericError (code),
// InputOutputLengthMismatch (input_len, output_len), HalfSampleMissing (index = n).
class WhisperError : public std::exception {
 public:
  explicit WhisperError(WhisperErrorKind kind);
  static WhisperError invalid_utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len);
  static WhisperError null_byte(std::size_t index);
  static WhisperError generic(std::int32_t code);

  WhisperErrorKind kind() const { return kind_; }
  std::size_t valid_up_to() const { return valid_up_to_; }
  std::optional<std::size_t> error_len() const { return error_len_; }
  std::size_t index() const { return index_; }
  std::int32_t code() const { return code_; }
  std::size_t input_len() const { return input_len_; }
  std::size_t output_len() const { return output_len_; }
  // The variant's name, as debug output shows it.
  const char* name() const;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  void render();

  WhisperErrorKind kind_;
  std::size_t valid_up_to_ = 0;
  std::optional<std::size_t> error_len_;
  std::size_t index_ = 0;
  std::int32_t code_ = 0;
  std::size_t input_len_ = 0;
  std::size_t output_len_ = 0;
  std::string text_;
};

// The heads whose attention gives token times by dynamic time warping.
struct DtwOff {};
struct DtwNTopMost {
  std::int32_t n_top;
};
struct DtwCustom {
  std::vector<std::pair<std::int32_t, std::int32_t>> heads;  // (text layer, head)
};
struct DtwPreset {
  std::int32_t preset;  // whisper.cpp's model preset, from 0
};
using DtwHeads = std::variant<DtwOff, DtwNTopMost, DtwCustom, DtwPreset>;

struct WhisperContextParams {
  bool use_gpu = true;
  bool flash_attn = false;
  std::int32_t gpu_device = 0;
  DtwHeads dtw = DtwOff{};
  std::uint64_t dtw_mem_size = 134217728;
};

struct Greedy {
  std::int32_t best_of;
};
struct BeamSearch {
  std::int32_t beam_size;
  float patience;
};
using Sampling = std::variant<Greedy, BeamSearch>;

class WhisperState;

// A shared handle on a context opened without a decoding state; the last handle frees it.
class WhisperContext {
 public:
  // Throws WhisperError (NullByteInString, InitError) or tavmir::Error when the library
  // cannot be loaded.
  static WhisperContext new_from_file(const std::string& path, const WhisperContextParams& params);
  WhisperState create_state() const;

 private:
  friend class WhisperState;
  struct Handle;
  explicit WhisperContext(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

// One run's parameters: whisper.cpp's defaults for the strategy, with the strategy's numbers,
// the progress and abort trampolines, and what the setters write.
class FullParams {
 public:
  explicit FullParams(Sampling sampling);
  void set_token_timestamps(bool on);
  // None lets the run detect the language. A text with a NUL byte stops the process.
  void set_language(const std::optional<std::string>& language);
  // Store the callable in the process-wide slot (an empty pointer empties it). Throws
  // tavmir::Error "failed to lock progress callback: PoisonError { .. }" (or abort) when the
  // slot carries the failed mark.
  using ProgressCallback = std::shared_ptr<const std::function<void(std::int32_t)>>;
  using AbortCallback = std::shared_ptr<const std::function<bool()>>;
  void set_progress_callback(ProgressCallback callback);
  void set_abort_callback(AbortCallback callback);

  // The record, as whisper.cpp's full parameters lay it out.
  const unsigned char* raw() const { return raw_; }

 private:
  alignas(8) unsigned char raw_[304];
};

class WhisperState {
 public:
  ~WhisperState();
  WhisperState(WhisperState&& other) noexcept;
  WhisperState& operator=(WhisperState&&) = delete;
  WhisperState(const WhisperState&) = delete;

  // One full run over mono 16 kHz samples. Throws WhisperError (NoSamples without
  // whisper.cpp; the code mapped otherwise) or tavmir::Error "Audio is too long to
  // transcribe" beyond a 32-bit count.
  int full(FullParams params, std::span<const float> samples);

  std::int32_t full_n_segments() const;
  std::int32_t full_n_tokens(std::int32_t segment) const;
  // Strict UTF-8: WhisperError NullPointer or InvalidUtf8.
  std::string full_get_segment_text(std::int32_t segment) const;
  std::string full_get_segment_bytes(std::int32_t segment) const;
  std::string full_get_token_text(std::int32_t segment, std::int32_t token) const;
  // The token's bytes as whisper.cpp gives them (pieces of its tokenizer, which may split a
  // character); WhisperError NullPointer only.
  std::string full_get_token_bytes(std::int32_t segment, std::int32_t token) const;
  TokenData full_get_token_data(std::int32_t segment, std::int32_t token) const;

 private:
  friend class WhisperContext;
  WhisperState(WhisperContext context, void* state) : context_(std::move(context)), state_(state) {}
  WhisperContext context_;
  void* state_;
};

namespace whisper_sys_log {
// Routes whisper.cpp's and ggml's log into ours; once per process (loads the library).
void install_log_trampoline();
}  // namespace whisper_sys_log

// Strict conversion of whisper.cpp's bytes (WhisperError InvalidUtf8).
std::string checked_utf8(std::string_view bytes);

namespace detail {
// What whisper.cpp's callbacks run, reachable for the tests.
void log_line(int level, const char* text);
void progress_trampoline(std::int32_t percentage);
bool abort_trampoline();
// Holds the progress slot's lock until dropped.
class SlotHold {
 public:
  SlotHold();
  ~SlotHold();
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
};
}  // namespace detail

}  // namespace tavmir_whisper
