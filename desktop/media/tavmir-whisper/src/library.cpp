// Finding and checking whisper.cpp, and what its file imports from Node.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "tavmir_base/checked_library.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_paths/paths.hpp"
#include "whisper_api.hpp"

namespace tavmir_whisper {

namespace {

constexpr std::string_view kWhisperLoadTarget = "tavmir_whisper::library";
// 1ull keeps the shift in unsigned 64-bit arithmetic. The value is 1 GiB and goes into the search
// as its byte limit.
constexpr std::uint64_t kMaxWhisperLibraryBytes = 1ull << 30;

// The tolerance is absolute, so it gives room only for small values. Floats near 100 lie about
// 7.6e-6 apart, so grammar_penalty must equal 100.0f exactly. A NaN compares false and therefore
// refuses the library.
bool near(float a, float b) { return std::fabs(a - b) < 1e-6f; }

// Fills `api` from `handle`; an explanation when the library is not the expected one.
std::optional<std::string> bind_whisper(void* handle, detail::Api& api) {
  // Casts the address to the slot's own pointer type, so one lambda serves all signatures. A
  // failed lookup leaves the slot null and returns false.
  auto sym = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
    return slot != nullptr;
  };
  const char* missing = nullptr;
// The slot name doubles as the exported symbol name. Once one lookup fails the rest are skipped,
// so the message names the first missing symbol and the later slots stay unbound.
#define TAVMIR_WHISPER_BIND(name) \
  if (missing == nullptr && !sym(api.name, #name)) missing = #name;
  TAVMIR_WHISPER_BIND(whisper_version)
  TAVMIR_WHISPER_BIND(whisper_log_set)
  TAVMIR_WHISPER_BIND(whisper_init_from_file_with_params_no_state)
  TAVMIR_WHISPER_BIND(whisper_free)
  TAVMIR_WHISPER_BIND(whisper_init_state)
  TAVMIR_WHISPER_BIND(whisper_free_state)
  TAVMIR_WHISPER_BIND(whisper_full_default_params)
  TAVMIR_WHISPER_BIND(whisper_full_with_state)
  TAVMIR_WHISPER_BIND(whisper_full_n_segments_from_state)
  TAVMIR_WHISPER_BIND(whisper_full_n_tokens_from_state)
  TAVMIR_WHISPER_BIND(whisper_full_get_segment_text_from_state)
  TAVMIR_WHISPER_BIND(whisper_full_get_token_text_from_state)
  TAVMIR_WHISPER_BIND(whisper_full_get_token_data_from_state)
#undef TAVMIR_WHISPER_BIND
  if (missing != nullptr) return std::string("no ") + missing + " in it";
  // From here on every slot is filled, which makes it possible to call into the library.
  const char* version = api.whisper_version();
  // The match is exact: a library reporting 1.9.2 is refused with both versions in the text. This
  // must come before the defaults are fetched, because they are returned by value and a library
  // with a bigger struct would write past our `p`.
  if (version == nullptr || std::strcmp(version, REQUIRED_VERSION) != 0) {
    return std::string("it is whisper.cpp ") + (version != nullptr ? version : "(no version)") + ", not " +
           REQUIRED_VERSION;
  }
  // Our declarations hold only if the defaults sit where we expect them.
  whisper_full_params p = api.whisper_full_default_params(0);
  // Each default is read through our offsets, from n_max_text_ctx at byte 8 to
  // min_speech_duration_ms at byte 284. Had the library one more 8-byte field before greedy,
  // best_of would be read from the wrong place and would hardly be 5.
  bool ok = p.n_max_text_ctx == 16384 && near(p.thold_pt, 0.01f) && near(p.temperature_inc, 0.2f) &&
            near(p.entropy_thold, 2.4f) && near(p.logprob_thold, -1.0f) && near(p.no_speech_thold, 0.6f) &&
            p.greedy.best_of == 5 && near(p.grammar_penalty, 100.0f) && near(p.vad_params.threshold, 0.5f) &&
            p.vad_params.min_speech_duration_ms == 250;
  if (!ok) return std::string("its default parameters are not laid out as whisper.cpp ") + REQUIRED_VERSION + " lays them out";
  return std::nullopt;
}

// The outcome of one successful search. The pointers in `api` lead into the code mapped by
// `handle`, so they hold only while that handle stays open.
struct WhisperLoaded {
  void* handle = nullptr;
  detail::Api api{};
  std::filesystem::path path;
};

// The shared record of this layer. `mutex` guards both the options and the pointer.
struct WhisperConfigured {
  std::mutex mutex;
  LibraryOptions options;
  // Null until a load succeeds, then set once and not replaced, so references to the object can be
  // handed out without the lock.
  WhisperLoaded* loaded = nullptr;
};

// The local static is built once even when several threads arrive together, and having no delete
// it also outlasts static destruction at exit.
WhisperConfigured& whisper_configured() {
  // The library is never unloaded: states and callbacks may outlive any owner.
  static auto* c = new WhisperConfigured();
  return *c;
}

// Works on its argument and locals alone, without the mutex or the shared record, so it serves
// both the lasting load and a mere probe.
WhisperLoaded find_whisper(const LibraryOptions& options) {
  tavmir::LibrarySearch search;
  search.library = options.library;
  // Holds `options` by reference, which is fine while the search stays within this call. The
  // executable's path is asked for only when no folder was given.
  search.bundled_dir = [&] {
    return options.bundled_dir ? *options.bundled_dir : tavmir_paths::current_exe().parent_path() / "lib";
  };
  search.bundled_name = BUNDLED_LIBRARY;
  search.bundled_sha256 = options.bundled_sha256;
  if (options.system) search.system_name = SYSTEM_LIBRARY;
  search.max_bytes = kMaxWhisperLibraryBytes;
  // Lazy binding: the Node imports of the bundled file are never called (they are ours, see below).
  search.flags = RTLD_LAZY | RTLD_LOCAL;
  detail::Api api{};
  const tavmir::FoundLibrary found = tavmir::load_first_library(search, "Speech-to-text library", [&](void* handle) {
    // Starts each check with empty slots, so a refused candidate leaves no pointers behind for the
    // next one.
    api = {};
    return bind_whisper(handle, api);
  });
  return WhisperLoaded{found.handle, api, found.path};
}

// The lock is held during the whole search, so threads that race for the first use wait and share
// one library. If the search throws, `loaded` is still null and the next call searches again, with
// whatever options are set by then.
const WhisperLoaded& whisper_loaded() {
  WhisperConfigured& c = whisper_configured();
  std::lock_guard lock(c.mutex);
  if (c.loaded != nullptr) return *c.loaded;
  c.loaded = new WhisperLoaded(find_whisper(c.options));
  tavmir_log::debug(kWhisperLoadTarget, "Loaded whisper.cpp {} from {}", REQUIRED_VERSION, c.loaded->path.string());
  return *c.loaded;
}

}  // namespace

// Takes effect at the next search. Once a library is loaded, whisper_loaded returns before it
// looks at the options, so a later call leaves the library in use as it is.
void configure(LibraryOptions options) {
  WhisperConfigured& c = whisper_configured();
  std::lock_guard lock(c.mutex);
  c.options = std::move(options);
}

// Brings the search and its possible error forward to a moment the caller chooses, instead of the
// first real use.
void load_library() { (void)whisper_loaded(); }

std::filesystem::path library_path() { return whisper_loaded().path; }

// Searches afresh on each call and leaves the shared record untouched, so the answer can differ
// from library_path().
std::filesystem::path probe_library(const LibraryOptions& options) { return find_whisper(options).path; }

// Takes the mutex on each call. The reference stays valid for the life of the process because the
// record is not freed.
const detail::Api& detail::api() { return whisper_loaded().api; }

}  // namespace tavmir_whisper

// The bundled file is a Node addon: it imports Node's API, which only its entry point
// (never called here) uses. These definitions satisfy the imports, also under eager
// binding (LD_BIND_NOW), and stop the process plainly should one ever be reached.
namespace {
// Being noreturn lets the stubs declare an int result without returning one.
[[noreturn]] void whisper_napi_reached(const char* name) {
  std::fprintf(stderr, "tavmir: the speech-to-text library called %s, which this program does not provide\n", name);
  // _exit skips the flushing of stdio as well as exit handlers and destructors, so the message is
  // pushed out first.
  std::fflush(stderr);
  ::_exit(101);
}
}  // namespace

// C linkage gives the plain name the dynamic linker looks for. It matches by name alone, so the
// empty parameter list does no harm. The attributes keep the symbol visible and emitted although
// nothing in the program refers to it.
#define TAVMIR_NAPI_STUB(name) \
  extern "C" __attribute__((visibility("default"), used)) int name() { whisper_napi_reached(#name); }
// The list has to cover the imports of the bundled file. A function missing here would go
// unnoticed under lazy binding but make the load fail under LD_BIND_NOW.
TAVMIR_NAPI_STUB(napi_add_env_cleanup_hook)
TAVMIR_NAPI_STUB(napi_add_finalizer)
TAVMIR_NAPI_STUB(napi_call_function)
TAVMIR_NAPI_STUB(napi_call_threadsafe_function)
TAVMIR_NAPI_STUB(napi_close_escapable_handle_scope)
TAVMIR_NAPI_STUB(napi_close_handle_scope)
TAVMIR_NAPI_STUB(napi_create_array)
TAVMIR_NAPI_STUB(napi_create_async_work)
TAVMIR_NAPI_STUB(napi_create_double)
TAVMIR_NAPI_STUB(napi_create_error)
TAVMIR_NAPI_STUB(napi_create_function)
TAVMIR_NAPI_STUB(napi_create_object)
TAVMIR_NAPI_STUB(napi_create_promise)
TAVMIR_NAPI_STUB(napi_create_reference)
TAVMIR_NAPI_STUB(napi_create_string_latin1)
TAVMIR_NAPI_STUB(napi_create_string_utf8)
TAVMIR_NAPI_STUB(napi_create_threadsafe_function)
TAVMIR_NAPI_STUB(napi_create_type_error)
TAVMIR_NAPI_STUB(napi_define_class)
TAVMIR_NAPI_STUB(napi_define_properties)
TAVMIR_NAPI_STUB(napi_delete_async_work)
TAVMIR_NAPI_STUB(napi_delete_reference)
TAVMIR_NAPI_STUB(napi_escape_handle)
TAVMIR_NAPI_STUB(napi_fatal_error)
TAVMIR_NAPI_STUB(napi_get_and_clear_last_exception)
TAVMIR_NAPI_STUB(napi_get_array_length)
TAVMIR_NAPI_STUB(napi_get_arraybuffer_info)
TAVMIR_NAPI_STUB(napi_get_boolean)
TAVMIR_NAPI_STUB(napi_get_cb_info)
TAVMIR_NAPI_STUB(napi_get_element)
TAVMIR_NAPI_STUB(napi_get_last_error_info)
TAVMIR_NAPI_STUB(napi_get_named_property)
TAVMIR_NAPI_STUB(napi_get_new_target)
TAVMIR_NAPI_STUB(napi_get_null)
TAVMIR_NAPI_STUB(napi_get_property)
TAVMIR_NAPI_STUB(napi_get_property_names)
TAVMIR_NAPI_STUB(napi_get_reference_value)
TAVMIR_NAPI_STUB(napi_get_undefined)
TAVMIR_NAPI_STUB(napi_get_value_bool)
TAVMIR_NAPI_STUB(napi_get_value_double)
TAVMIR_NAPI_STUB(napi_get_value_int32)
TAVMIR_NAPI_STUB(napi_get_value_string_utf8)
TAVMIR_NAPI_STUB(napi_has_property)
TAVMIR_NAPI_STUB(napi_is_arraybuffer)
TAVMIR_NAPI_STUB(napi_is_exception_pending)
TAVMIR_NAPI_STUB(napi_open_escapable_handle_scope)
TAVMIR_NAPI_STUB(napi_open_handle_scope)
TAVMIR_NAPI_STUB(napi_queue_async_work)
TAVMIR_NAPI_STUB(napi_reject_deferred)
TAVMIR_NAPI_STUB(napi_release_threadsafe_function)
TAVMIR_NAPI_STUB(napi_remove_wrap)
TAVMIR_NAPI_STUB(napi_resolve_deferred)
TAVMIR_NAPI_STUB(napi_set_element)
TAVMIR_NAPI_STUB(napi_set_named_property)
TAVMIR_NAPI_STUB(napi_throw)
TAVMIR_NAPI_STUB(napi_typeof)
TAVMIR_NAPI_STUB(napi_unwrap)
TAVMIR_NAPI_STUB(napi_wrap)
#undef TAVMIR_NAPI_STUB
