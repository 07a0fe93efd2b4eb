// The binding over the real whisper.cpp and a model of random weights that the build writes.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_whisper/whisper.hpp"

namespace whisper_test {

using tavmir_test_support::error_of;
using namespace tavmir_whisper;

// Names the file directly, so these tests don't depend on what lies beside the executable. Calling
// it again after the library is loaded changes nothing.
void use_bundled() {
  LibraryOptions options;
  options.library = TAVMIR_WHISPER_LIBRARY;
  configure(options);
}

// A fast sine whose loudness follows a slow one, never above 0.3. At 16000 samples a second these
// are roughly 127 Hz and 1.8 Hz. The result is the same on every run.
std::vector<float> tone(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(0.05f * i) * std::sin(0.0007f * i);
  return s;
}

// A library of our own with whisper.cpp's names, built by the test.
std::filesystem::path fake_library(const std::filesystem::path& dir, const std::string& version, int best_of) {
  // The bytes are written at the offsets that whisper_api.hpp asserts, for instance best_of at
  // 144. A struct of 304 bytes is returned through memory, so a plain char array can stand in for
  // the real fields. The remaining functions are only looked up, not called, so empty bodies with
  // other signatures are enough.
  std::string source = R"(
#include <string.h>
struct p { char raw[304]; };
const char* whisper_version(void) { return ")" + version + R"("; }
struct p whisper_full_default_params(int s) {
  struct p r; memset(&r, 0, sizeof r);
  *(int*)(r.raw + 8) = 16384; *(float*)(r.raw + 32) = 0.01f; *(float*)(r.raw + 128) = 0.2f;
  *(float*)(r.raw + 132) = 2.4f; *(float*)(r.raw + 136) = -1.0f; *(float*)(r.raw + 140) = 0.6f;
  *(int*)(r.raw + 144) = )" + std::to_string(best_of) + R"(; *(float*)(r.raw + 264) = 100.0f;
  *(float*)(r.raw + 280) = 0.5f; *(int*)(r.raw + 284) = 250; return r; }
void whisper_log_set(void) {} void whisper_init_from_file_with_params_no_state(void) {}
void whisper_free(void) {} void whisper_init_state(void) {} void whisper_free_state(void) {}
void whisper_full_with_state(void) {} void whisper_full_n_segments_from_state(void) {}
void whisper_full_n_tokens_from_state(void) {} void whisper_full_get_segment_text_from_state(void) {}
void whisper_full_get_token_text_from_state(void) {} void whisper_full_get_token_data_from_state(void) {}
)";
  // Version and best_of are both in the name, so the three fakes get files of their own. Sharing
  // one path could make the dynamic linker hand back a library it already has open.
  auto c = dir / ("fake-" + version + std::to_string(best_of) + ".c");
  auto so = dir / ("fake-" + version + std::to_string(best_of) + ".so");
  tavmir_test_support::write_file(c, source);
  auto r = tavmir_test_support::run({"cc", "-shared", "-fPIC", "-o", so.string(), c.string()});
  // ASSERT_EQ returns without a value and so cannot be used in a function that returns a path.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return so;
}

// Goes through probe_library, so each case gets its own search and the library used by the other
// tests is left alone.
TEST(WhisperLibrary, AcceptsOnlyTheExpectedLibrary) {
  tavmir_test_support::TempDir dir;
  // The search looks in the folder for this fixed name, so the copy has to carry it.
  std::filesystem::copy_file(TAVMIR_WHISPER_LIBRARY, dir / BUNDLED_LIBRARY);
  struct Case {
    const char* what;
    LibraryOptions options;
    const char* expected;  // empty: accepted
  };
  // Narrows the search to a single candidate, so that an error or a success can only come from the
  // one under test.
  auto only = [](std::optional<std::filesystem::path> library, std::optional<std::filesystem::path> bundled_dir,
                 std::string sha = BUNDLED_SHA256) {
    LibraryOptions o;
    o.library = std::move(library);
    // Without a folder that does not exist, find_whisper would fall back to `lib` beside the test
    // executable and might find a good copy there.
    o.bundled_dir = bundled_dir ? std::move(bundled_dir) : std::optional<std::filesystem::path>("/nonexistent");
    o.bundled_sha256 = std::move(sha);
    o.system = false;
    return o;
  };
  // The two refused fakes stop at successive checks: 1.9.2 fails the version comparison, while
  // best_of 4 passes it and fails on the defaults. The fake with 5 is accepted, which shows that
  // nothing else about the fakes was at fault, and that a configured path is not held to the
  // bundled digest.
  std::vector<Case> cases = {
      {"the bundled copy", only(std::nullopt, dir.path()), ""},
      {"a configured path", only(TAVMIR_WHISPER_LIBRARY, std::nullopt), ""},
      {"a wrong digest", only(std::nullopt, dir.path(), std::string(64, '0')), "its SHA-256 is e32b5b89"},
      {"another version", only(fake_library(dir.path(), "1.9.2", 5), std::nullopt), "it is whisper.cpp 1.9.2, not 1.9.3-dev"},
      {"other defaults", only(fake_library(dir.path(), "1.9.3-dev", 4), std::nullopt), "default parameters are not laid out"},
      {"the right fake", only(fake_library(dir.path(), "1.9.3-dev", 5), std::nullopt), ""},
      {"no library", only(dir / "missing.so", std::nullopt), "No such file or directory"},
      {"a folder", only(dir.path(), std::nullopt), "not a regular file"},
  };
  for (const Case& c : cases) {
    std::string error = error_of([&] { probe_library(c.options); });
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(error, "") << c.what;
    } else {
      // The opening words contain the label that find_whisper passes in; the second check looks
      // for the reason given for this candidate.
      EXPECT_NE(error.find("Speech-to-text library could not be loaded. Looked at "), std::string::npos) << c.what;
      EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
    }
  }
}

// The bundled file imports Node's API; the executable's own definitions meet those imports
// also when every symbol is bound at load time.
TEST(WhisperLibrary, LoadsWithEagerBinding) {
  // The dynamic linker reads LD_BIND_NOW when a process starts, so a child is needed. The chosen
  // test is short, yet its fixture loads the library and opens a model. Had a stub been reached,
  // the child would exit with 101.
  auto r = tavmir_test_support::run({"/proc/self/exe", "--gtest_filter=WhisperRun.EmptyInputNeverReachesWhisper"},
                                    {{"LD_BIND_NOW", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A filter that matches no test also exits with 0, so the count shows that the test really ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(WhisperError, DisplayTexts) {
  EXPECT_STREQ(WhisperError::null_byte(7).what(), "A null byte was detected in a user-provided string. Index: 7");
  EXPECT_STREQ(WhisperError::generic(-6).what(), "Generic whisper error. Varies depending on the function. Error code: -6");
  EXPECT_STREQ(WhisperError(WhisperErrorKind::NoSamples).name(), "NoSamples");
  struct Case {
    std::string bytes;
    // The number of leading bytes that form complete characters, which is also the reported index.
    std::size_t valid_up_to;
    // Empty when the input ends inside a character that more bytes could still complete.
    std::optional<std::size_t> error_len;
    const char* text;
  };
  // After "ab", the bytes E2 82 are the start of a three-byte character cut short, so the index is
  // 2 and no length is given. FF can begin no character, 82 is a continuation byte without a
  // start, and E2 is followed by a bracket, so each of these is an error of length 1.
  std::vector<Case> cases = {
      {"ab\xE2", 2, std::nullopt, "Invalid UTF-8 detected in a string from Whisper. Index: 2."},
      {"ab\xE2\x82", 2, std::nullopt, "Invalid UTF-8 detected in a string from Whisper. Index: 2."},
      {"a\xFFz", 1, 1, "Invalid UTF-8 detected in a string from Whisper. Index: 1, Length: 1."},
      {"\x82\xAC", 0, 1, "Invalid UTF-8 detected in a string from Whisper. Index: 0, Length: 1."},
      {"\xE2(", 0, 1, "Invalid UTF-8 detected in a string from Whisper. Index: 0, Length: 1."},
  };
  for (const Case& c : cases) {
    try {
      checked_utf8(c.bytes);
      // Without this, a call that throws nothing would let the case pass.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const WhisperError& e) {
      EXPECT_EQ(e.kind(), WhisperErrorKind::InvalidUtf8);
      EXPECT_EQ(e.valid_up_to(), c.valid_up_to);
      EXPECT_EQ(e.error_len(), c.error_len);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // The same start bytes with the third one present are a whole character and come back unchanged.
  EXPECT_EQ(checked_utf8("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

TEST(WhisperLog, LinesReachOurLog) {
  tavmir_test_log::Capture capture;
  detail::log_line(2, "   whisper_init: loading\n");
  // A line of nothing but white space still produces a record, with an empty message.
  detail::log_line(4, " \t\n");
  detail::log_line(0, "zero\n");
  detail::log_line(5, "five");
  detail::log_line(1, "bad \xFF byte");
  // Missing text is reported as an error whatever level came with it, here 3.
  detail::log_line(3, nullptr);
  const auto& r = capture.records();
  // Must stop the test on a mismatch, because the checks below index into the records.
  ASSERT_EQ(r.size(), 6u);
  for (const auto& line : r) EXPECT_EQ(line.target, "tavmir_whisper::whisper_sys_log");
  EXPECT_EQ(r[0].level, tavmir_log::Level::Info);
  EXPECT_EQ(r[0].message, "whisper_init: loading");
  EXPECT_EQ(r[1].level, tavmir_log::Level::Error);
  EXPECT_EQ(r[1].message, "");
  EXPECT_EQ(r[2].level, tavmir_log::Level::Warn);
  EXPECT_EQ(r[2].message, "whisper_cpp_log_trampoline: unknown log level 0: message: zero");
  EXPECT_EQ(r[3].message, "whisper_cpp_log_trampoline: unknown log level 5: message: five");
  EXPECT_EQ(r[4].level, tavmir_log::Level::Debug);
  // The invalid byte FF is replaced by U+FFFD, which is EF BF BD in UTF-8, so the rest of the line
  // survives.
  EXPECT_EQ(r[4].message, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(r[5].level, tavmir_log::Level::Error);
  EXPECT_EQ(r[5].message, "whisper_cpp_log_trampoline: text is nullptr");
}

// The trampolines are called here without a params object, so they have to find the callable where
// the setter stored it.
TEST(WhisperSlots, TrampolinesReachTheStoredCallables) {
  use_bundled();
  FullParams params(Greedy{1});
  params.set_abort_callback(nullptr);
  // With no callable stored, the answer is to carry on.
  EXPECT_FALSE(detail::abort_trampoline());
  params.set_abort_callback(std::make_shared<std::function<bool()>>([] { return true; }));
  EXPECT_TRUE(detail::abort_trampoline());
  params.set_abort_callback(nullptr);

  std::vector<int> first, second;
  auto one = std::make_shared<std::function<void(std::int32_t)>>([&](std::int32_t p) { first.push_back(p); });
  params.set_progress_callback(one);
  // One owner is this variable, the other is the slot.
  EXPECT_EQ(one.use_count(), 2);
  detail::progress_trampoline(10);
  {
    // A report that meets a busy slot is lost.
    detail::SlotHold hold;
    // join() returns while the slot is still held, so the report must give up instead of waiting;
    // waiting would hang the test. The 20 therefore shows up in neither vector.
    std::thread([] { detail::progress_trampoline(20); }).join();
  }
  params.set_progress_callback(
      std::make_shared<std::function<void(std::int32_t)>>([&](std::int32_t p) { second.push_back(p); }));
  // Replacing the callable released the slot's share in the old one.
  EXPECT_EQ(one.use_count(), 1);
  detail::progress_trampoline(30);
  EXPECT_EQ(first, std::vector<int>{10});
  EXPECT_EQ(second, std::vector<int>{30});
  // The stored lambda refers to a local vector, so it must be gone before the test returns.
  params.set_progress_callback(nullptr);
}

TEST(WhisperContext, BadPathsAndModels) {
  use_bundled();
  whisper_sys_log::install_log_trampoline();
  // The explicit length keeps the part after the null byte, where a plain literal would end.
  // "/tmp/ab" has 7 characters, which makes the index 7.
  std::string with_nul("/tmp/ab\0cd", 10);
  try {
    WhisperContext::new_from_file(with_nul, {});
    ADD_FAILURE();
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.kind(), WhisperErrorKind::NullByteInString);
    EXPECT_EQ(e.index(), 7u);
  }
  tavmir_test_support::TempDir dir;
  tavmir_test_support::write_file(dir / "bad.bin", "not a model at all");
  for (const auto& path : {dir / "missing.bin", dir / "bad.bin"}) {
    // A new capture for each path keeps an error logged for the first from satisfying the check
    // for the second.
    tavmir_test_log::Capture capture;
    // Both failures give the same text, so the cause can only be learned from the log, which is
    // why an error line is required as well.
    EXPECT_EQ(error_of([&] { WhisperContext::new_from_file(path.string(), {}); }),
              "Failed to create a new whisper context.");
    bool logged = false;
    for (const auto& line : capture.records()) {
      logged |= line.target == "tavmir_whisper::whisper_sys_log" && line.level == tavmir_log::Level::Error;
    }
    EXPECT_TRUE(logged) << path;
  }
}

class WhisperRun : public ::testing::Test {
 protected:
  // Runs before the first fixture object is built, so the library is configured by the time
  // `context` opens the model.
  static void SetUpTestSuite() {
    use_bundled();
    whisper_sys_log::install_log_trampoline();
  }
  // Declared before `state` because the state is made from it. Members are destroyed in reverse
  // order, so the state also goes first.
  WhisperContext context = WhisperContext::new_from_file(TAVMIR_TEST_WHISPER_MODEL, {});
  WhisperState state = context.create_state();
};

// LoadsWithEagerBinding selects this test by name in its child process, so renaming it means
// changing that filter too.
TEST_F(WhisperRun, EmptyInputNeverReachesWhisper) {
  try {
    state.full(FullParams(Greedy{1}), {});
    ADD_FAILURE();
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.kind(), WhisperErrorKind::NoSamples);
    EXPECT_STREQ(e.what(), "Input sample buffer was empty.");
  }
}

TEST_F(WhisperRun, RunsWithProgressTokensAndLanguageDetection) {
  FullParams params(Greedy{1});
  params.set_token_timestamps(true);
  // No language asks for detection, which is confirmed further down by a line in the log.
  params.set_language(std::nullopt);
  std::vector<int> progress;
  // Atomic, so the count holds even if the polls come from other threads.
  std::atomic<int> polls{0};
  params.set_progress_callback(
      std::make_shared<std::function<void(std::int32_t)>>([&](std::int32_t p) { progress.push_back(p); }));
  params.set_abort_callback(std::make_shared<std::function<bool()>>([&] {
    ++polls;
    return false;
  }));
  tavmir_test_log::Capture capture;
  std::vector<float> samples = tone(3 * 16000);
  EXPECT_EQ(state.full(std::move(params), samples), 0);
  // `params` was moved into the run, so temporaries do the clearing; this works because the slots
  // are shared between FullParams objects. The callables refer to locals of this test and must not
  // stay behind.
  FullParams(Greedy{1}).set_progress_callback(nullptr);
  FullParams(Greedy{1}).set_abort_callback(nullptr);
  ASSERT_FALSE(progress.empty());
  // whisper.cpp counts past the end of a buffer shorter than its 30-s window.
  EXPECT_GE(progress.back(), 100);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_GT(polls.load(), 0);
  bool detected = false;
  for (const auto& line : capture.records()) {
    detected |= line.level == tavmir_log::Level::Info && line.message.find("auto-detected language") != std::string::npos;
  }
  EXPECT_TRUE(detected);
  // With no segments the loop below would check nothing and still pass.
  ASSERT_GT(state.full_n_segments(), 0);
  for (int i = 0; i < state.full_n_segments(); ++i) {
    // The result is ignored: a model of random weights gives arbitrary text, so all that is asked
    // is that the call does not throw.
    state.full_get_segment_bytes(i);
    for (int j = 0; j < state.full_n_tokens(i); ++j) {
      TokenData d = state.full_get_token_data(i, j);
      EXPECT_LE(d.t0, d.t1);
      EXPECT_GE(d.t0, 0);
      EXPECT_FALSE(state.full_get_token_bytes(i, j).empty());
    }
  }
}

TEST_F(WhisperRun, AbortEndsTheRunWithItsCode) {
  FullParams params(Greedy{1});
  // Answers true from the first poll on, so the run cannot complete normally.
  params.set_abort_callback(std::make_shared<std::function<bool()>>([] { return true; }));
  std::vector<float> samples = tone(2 * 16000);
  try {
    state.full(std::move(params), samples);
    ADD_FAILURE() << "the run was not aborted";
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.kind(), WhisperErrorKind::GenericError);
    // The library's own return code is carried in the exception unchanged.
    EXPECT_EQ(e.code(), -6);
  }
  // A callable that always says true would otherwise stay in the shared slot and could end later
  // runs in this process.
  FullParams(Greedy{1}).set_abort_callback(nullptr);
}

}  // namespace whisper_test
