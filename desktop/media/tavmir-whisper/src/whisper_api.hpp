/*
 * Mirrors the C structs that cross into the speech library and gathers its entry points in a table
 * of function pointers, so the program needs no link-time dependency on it. Parameter structs
 * travel by value, which makes field order, types and padding part of the contract. The assertions
 * fix sizes and offsets when this is compiled; bind_whisper then fills the table and compares real
 * defaults against the same offsets. Other code reaches the library through detail::api(), which
 * loads it on first use.
 */
#pragma once

// The part of whisper.cpp's C interface that this layer calls, declared by us for version
// 1.9.3-dev and pinned to its layout: a library of another layout is refused at load time
// by its version and by default values read at these offsets.
//
// The layout is whisper.cpp's: Copyright (c) the whisper.cpp authors, MIT License.

#include <cstddef>
#include <cstdint>

#include "tavmir_whisper/whisper.hpp"

extern "C" {

// Left incomplete on purpose: only pointers to them are passed around, so their contents can
// change without touching this layer. Both are created and freed by functions in the table.
struct whisper_context;
struct whisper_state;

struct whisper_ahead {
  int n_text_layer;
  int n_head;
};

struct whisper_aheads {
  std::size_t n_heads;
  const whisper_ahead* heads;
};

// Passed by value when a model is opened. bind_whisper reads none of these fields back, so the
// version check and the size assertion are what tie this struct to the library.
struct whisper_context_params {
  bool use_gpu;
  bool flash_attn;
  int gpu_device;
  bool dtw_token_timestamps;
  int dtw_aheads_preset;
  int dtw_n_top;
  whisper_aheads dtw_aheads;
  std::size_t dtw_mem_size;
};

using whisper_new_segment_callback = void (*)(whisper_context*, whisper_state*, int, void*);
using whisper_progress_callback = void (*)(whisper_context*, whisper_state*, int progress, void* user_data);
using whisper_encoder_begin_callback = bool (*)(whisper_context*, whisper_state*, void*);
using ggml_abort_callback = bool (*)(void* data);
using whisper_logits_filter_callback = void (*)(whisper_context*, whisper_state*, const void*, int, float*, void*);
using ggml_log_callback = void (*)(int level, const char* text, void* user_data);

// Six 4-byte fields make 24 bytes. Starting at 280, they end the full parameters at exactly 304.
struct whisper_vad_params {
  float threshold;
  int min_speech_duration_ms;
  int min_silence_duration_ms;
  float max_speech_duration_s;
  int speech_pad_ms;
  float samples_overlap;
};

// Fields this layer has no use for must stay too, since removing or reordering one can shift those
// after it.
struct whisper_full_params {
  int strategy;
  int n_threads;
  int n_max_text_ctx;
  int offset_ms;
  int duration_ms;
  // Nine bools fill bytes 20 to 28, and three bytes of padding bring thold_pt to 32.
  bool translate;
  bool no_context;
  bool no_timestamps;
  bool single_segment;
  bool print_special;
  bool print_progress;
  bool print_realtime;
  bool print_timestamps;
  bool token_timestamps;
  float thold_pt;
  float thold_ptsum;
  int max_len;
  bool split_on_word;
  int max_tokens;
  bool debug_mode;
  int audio_ctx;
  bool tdrz_enable;
  const char* suppress_regex;
  const char* initial_prompt;
  bool carry_initial_prompt;
  const int* prompt_tokens;
  int prompt_n_tokens;
  const char* language;
  bool detect_language;
  bool suppress_blank;
  bool suppress_nst;
  float temperature;
  float max_initial_ts;
  float length_penalty;
  float temperature_inc;
  float entropy_thold;
  float logprob_thold;
  float no_speech_thold;
  // Greedy and beam_search are separate members, not a union, so both take up space whatever the
  // strategy is.
  struct {
    int best_of;
  } greedy;
  struct {
    int beam_size;
    float patience;
  } beam_search;
  // Each callback is followed by its user data, 16 bytes a pair. From 160 on, that puts
  // progress_callback at 176 and abort_callback at 208.
  whisper_new_segment_callback new_segment_callback;
  void* new_segment_callback_user_data;
  whisper_progress_callback progress_callback;
  void* progress_callback_user_data;
  whisper_encoder_begin_callback encoder_begin_callback;
  void* encoder_begin_callback_user_data;
  ggml_abort_callback abort_callback;
  void* abort_callback_user_data;
  whisper_logits_filter_callback logits_filter_callback;
  void* logits_filter_callback_user_data;
  const void** grammar_rules;
  std::size_t n_grammar_rules;
  std::size_t i_start_rule;
  float grammar_penalty;
  bool vad;
  const char* vad_model_path;
  whisper_vad_params vad_params;
};

}  // extern "C"

// The numbers assume 8-byte pointers. The total size also catches a field appended at the end,
// which no offset would show.
static_assert(sizeof(whisper_full_params) == 304);
static_assert(offsetof(whisper_full_params, n_max_text_ctx) == 8);
static_assert(offsetof(whisper_full_params, thold_pt) == 32);
static_assert(offsetof(whisper_full_params, language) == 104);
static_assert(offsetof(whisper_full_params, temperature_inc) == 128);
static_assert(offsetof(whisper_full_params, greedy) == 144);
static_assert(offsetof(whisper_full_params, progress_callback) == 176);
static_assert(offsetof(whisper_full_params, abort_callback) == 208);
static_assert(offsetof(whisper_full_params, grammar_penalty) == 264);
static_assert(offsetof(whisper_full_params, vad_params) == 280);
static_assert(sizeof(whisper_context_params) == 48);
// The library returns this public type by value, so it must match the C struct even though it is
// declared in another header.
static_assert(sizeof(tavmir_whisper::TokenData) == 56);
static_assert(offsetof(tavmir_whisper::TokenData, t0) == 24);
static_assert(offsetof(tavmir_whisper::TokenData, t1) == 32);

namespace tavmir_whisper::detail {

// The functions of the loaded library.
struct Api {
  // Slot names must equal the exported symbols, because the binding macro turns them into lookup
  // strings. A new slot also needs its own bind line, or it stays null.
  const char* (*whisper_version)();
  void (*whisper_log_set)(ggml_log_callback, void*);
  whisper_context* (*whisper_init_from_file_with_params_no_state)(const char*, whisper_context_params);
  void (*whisper_free)(whisper_context*);
  whisper_state* (*whisper_init_state)(whisper_context*);
  void (*whisper_free_state)(whisper_state*);
  whisper_full_params (*whisper_full_default_params)(int strategy);
  int (*whisper_full_with_state)(whisper_context*, whisper_state*, whisper_full_params, const float*, int);
  int (*whisper_full_n_segments_from_state)(whisper_state*);
  int (*whisper_full_n_tokens_from_state)(whisper_state*, int);
  const char* (*whisper_full_get_segment_text_from_state)(whisper_state*, int);
  const char* (*whisper_full_get_token_text_from_state)(whisper_context*, whisper_state*, int, int);
  TokenData (*whisper_full_get_token_data_from_state)(whisper_state*, int, int);
};

// The loaded library's functions (loads it first; throws tavmir::Error).
const Api& api();

}  // namespace tavmir_whisper::detail
