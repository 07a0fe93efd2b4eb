/*
 * Checks the numeric helpers of the DeepFilterNet code on their own, then whole models built from
 * small test graphs, then single graphs streamed frame by frame against one run over all frames.
 * Model tests share one path: a folder's entries, with the configuration optionally rewritten, are
 * packed into an in-memory archive, extracted and turned into a model that is fed hops of 480
 * samples. The model keeps state between hops, so expected values depend on frame order. Tests
 * that read the log must open the capture before the step whose messages they want.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "archive_support.hpp"
#include "tavmir_audio_filter_noise_cancelling/deepfilternet/model.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_onnx/streaming.hpp"
#include "tavmir_test_log/capture.hpp"

// LeakSanitizer finds this hook by its exact name at run time, hence the C linkage. A build
// without the sanitizer just carries an uncalled function.
extern "C" const char* __lsan_default_suppressions() { return tavmir_test_graphs::kOnnxRuntimeLeakSuppressions; }

namespace deepfilternet_model_test {

namespace df = tavmir_audio_filter_noise_cancelling::deepfilternet;
using df::Complex;
using nc_test::error_of;


// `config` with `key` set to `value` in `section` (added there when missing), or removed.
std::string set_key(std::string config, const std::string& section, const std::string& key,
                    std::optional<std::string> value) {
  // The trailing newline is part of the header, so the text after it starts at the first key of
  // the section.
  const std::string header = "[" + section + "]\n";
  auto start = config.find(header);
  if (start == std::string::npos) {
    config += header;
    start = config.find(header);
  }
  start += header.size();
  // The section ends at the newline before the next header, or at the end of the text for the last
  // section. The search is what keeps a key of the same name in another section untouched.
  auto end = config.find("\n[", start);
  if (end == std::string::npos) end = config.size();
  std::string body = config.substr(start, end - start);
  // The old line goes first, so a replaced key occurs once. The key is pasted into the pattern as
  // it is, which works for names made of letters, digits and underscores.
  body = std::regex_replace(body, std::regex("(^|\n)" + key + " = [^\n]*\n"), "$1");
  // An empty string still writes the line "key = ", while nullopt leaves the key out. The tests
  // use both, since they lead to different errors.
  if (value) body = key + " = " + *value + "\n" + body;
  return config.substr(0, start) + body + config.substr(end);
}

std::string config_of(const std::string& folder) {
  return nc_test::file_text(tavmir_test_graphs::test_graphs() / folder / "config.ini");
}

// The archive lives in a local until the model is built, so its bytes stay valid during
// extraction. Errors from any step reach the caller, which is how the tests collect them through
// error_of.
df::DeepFilterNetModel load(const std::string& folder, std::optional<std::string> config = std::nullopt,
                            const df::DeepFilterNetSettings& settings = {}) {
  std::string archive = nc_test::make_archive(nc_test::model_entries(folder, std::move(config)));
  return df::init_models(df::extract_models(nc_test::as_bytes(archive)), settings);
}

// The set-up runs before the body of each test here, so the runtime is chosen before the first
// graph is prepared. Tests of the plain helpers load no graph and use TEST instead.
class DeepFilterNetTest : public testing::Test {
 protected:
  void SetUp() override { tavmir_test_graphs::use_bundled_runtime(); }
};

TEST(ErbBandWidths, WidenNarrowBandsFromTheBandsAbove) {
  // The 19 upper bands are the same in both expectations and cover 455 bins. The 13 lower ones
  // cover 26 either way, as 13 * 2 or as 6 * 1 + 3 * 2 + 2 * 3 + 2 * 4, so both sets add up to 481
  // = 960 / 2 + 1. A minimum of 20 would take 32 * 20 = 640 bins, which is why that call has to
  // fail.
  const std::vector<std::size_t> tail = {5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
  std::vector<std::size_t> two(13, 2), one = {1, 1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 4, 4};
  two.insert(two.end(), tail.begin(), tail.end());
  one.insert(one.end(), tail.begin(), tail.end());
  EXPECT_EQ(df::erb_band_widths(48000, 960, 32, 2), two);
  EXPECT_EQ(df::erb_band_widths(48000, 960, 32, 1), one);
  // Bands that need more bins than the spectrum has leave no width for the last one.
  EXPECT_EQ(
      error_of([] { df::erb_band_widths(48000, 960, 32, 20); }).rfind("Unsupported model configuration: nb_erb", 0),
      0u);
}

// The values follow exp(-hop / rate / tau). A tau of 1 gives exp(-0.01) = 0.99005, rounded to
// 0.99. A tau of 25 gives 0.9996, which three decimals would turn into 1, so a further decimal is
// kept. With 1e30 the result is 1 at whatever precision, and the call has to fail instead of
// looping on.
TEST(SmoothingFactor, RoundsToThreeDecimalsUnlessThatIsOne) {
  EXPECT_FLOAT_EQ(df::smoothing_factor_from_tau(48000, 480, 1.0f), 0.99f);
  EXPECT_FLOAT_EQ(df::smoothing_factor_from_tau(48000, 480, 25.0f), 0.9996f);
  EXPECT_EQ(error_of([] { df::smoothing_factor_from_tau(48000, 480, 1e30f); }),
            "Unsupported model configuration: norm_tau gives a smoothing factor that rounds to 1");
}

TEST(StftState, WindowNormsAndTheRoundTrip) {
  df::StftState s(48000, 960, 480, 32, 2);
  EXPECT_EQ(s.window_norm, 1.0f / 960.0f);
  // The window is applied both in analysis and in synthesis, so where two frames overlap the
  // squares of its two halves must add up to 1. Otherwise the round trip below would modulate the
  // level within each hop.
  for (std::size_t i = 0; i < 480; ++i) {
    EXPECT_NEAR(s.window[i] * s.window[i] + s.window[i + 480] * s.window[i + 480], 1.0f, 1e-6f);
  }
  // The start values fall in a straight line from the first band to the last: -60 to -90 over 32
  // bands is a step of 30 / 31 = 0.968, hence -60.967 within the tolerance for band 1.
  s.init_erb_norm();
  s.init_unit_norm(96);
  // A fatal check, because the lines after it index into the vector. The same goes for the size of
  // unit_norm_state.
  ASSERT_EQ(s.erb_norm_state.size(), 32u);
  EXPECT_FLOAT_EQ(s.erb_norm_state[0], -60.0f);
  EXPECT_NEAR(s.erb_norm_state[1], -60.967f, 1e-3f);
  EXPECT_FLOAT_EQ(s.erb_norm_state[31], -90.0f);
  ASSERT_EQ(s.unit_norm_state.size(), 96u);
  EXPECT_FLOAT_EQ(s.unit_norm_state[0], 0.001f);
  EXPECT_NEAR(s.unit_norm_state[95], 0.0001f, 1e-9f);

  // Analysis then synthesis of an unchanged spectrum: the input, 480 samples late.
  std::vector<float> x(480 * 6), y;
  // Squaring n modulo a prime makes the phase jump about, so a wrong delay or a swapped hop cannot
  // pass by periodicity.
  for (std::size_t n = 0; n < x.size(); ++n) x[n] = 0.5f * std::sin(0.01f * static_cast<float>(n * n % 9973));
  std::vector<Complex> spectrum(481);
  std::vector<float> hop(480);
  // The same state is used for all six hops, since each synthesis adds the overlap kept from the
  // one before.
  for (std::size_t start = 0; start < x.size(); start += 480) {
    s.analysis(std::span<const float>(x).subspan(start, 480), spectrum);
    s.synthesis(spectrum, hop);
    y.insert(y.end(), hop.begin(), hop.end());
  }
  // The first 480 outputs have no earlier input to compare with. From there on the delay is the
  // window length minus the hop, 960 - 480.
  for (std::size_t n = 480; n < y.size(); ++n) ASSERT_NEAR(y[n], x[n - 480], 1e-5f) << n;

  // The post filter leaves a bin alone where the enhanced magnitude is the noisy one, and
  // does not reach the last bin of 481.
  std::vector<Complex> noisy(481, Complex(0.3f, -0.4f)), enhanced = noisy;
  // Bin 480 is the last one. Its magnitude now differs from the noisy one, so it would change if
  // the filter reached it.
  enhanced[480] *= 0.5f;
  const std::vector<Complex> before = enhanced;
  df::apply_post_filter(noisy, enhanced, 0.02f);
  EXPECT_EQ(enhanced, before);
  // The noisy magnitude is |0.3 - 0.4i| = 0.5, so bin 3 enters the filter at 0.25. It must come
  // out lower still, which tells the filter's own attenuation from the halving done here.
  enhanced[3] *= 0.5f;
  df::apply_post_filter(noisy, enhanced, 0.02f);
  EXPECT_LT(std::abs(enhanced[3]), std::abs(before[3]) * 0.5f);
}

TEST_F(DeepFilterNetTest, ReadsTheConfigurationInStepOrder) {
  const std::string base = config_of("scripted-identity");
  // Where df_order is read from.
  EXPECT_EQ(load("scripted-identity",
                 set_key(set_key(base, "df", "df_order", std::nullopt), "deepfilternet", "df_order", "4"))
                .df_order(),
            4u);
  // With the key in both sections the one in [df] wins: the 4 is ignored and the 5 of the base
  // configuration stays.
  EXPECT_EQ(load("scripted-identity", set_key(base, "deepfilternet", "df_order", "4")).df_order(), 5u);
  // A leading plus sign is accepted in a count, unlike the minus sign and the decimal point in the
  // cases below.
  EXPECT_EQ(load("scripted-identity", set_key(base, "df", "nb_erb", "+32")).channel_states()[0].erb_widths.size(), 32u);
  // norm_alpha takes precedence over norm_tau. Had the tau of 25 been used, the result would be
  // 0.9996.
  EXPECT_FLOAT_EQ(load("scripted-identity", set_key(set_key(base, "df", "norm_alpha", "0.98"), "df", "norm_tau", "25"))
                      .norm_alpha(),
                  0.98f);
  // The base configuration has no norm_alpha, so this value is derived from its norm_tau. The case
  // that removes norm_tau relies on the same fact.
  EXPECT_FLOAT_EQ(load("scripted-identity").norm_alpha(), 0.99f);

  // The overall lookahead is the larger of the two, max(2, 3) = 3. The queue lengths match a
  // df_order of 5: the output queue holds 5 + 2 spectra, with the conv_lookahead added, and the
  // other holds 5.
  auto model =
      load("scripted-identity",
           set_key(set_key(set_key(base, "df", "conv_lookahead", std::nullopt), "deepfilternet", "conv_lookahead", "2"),
                   "df", "df_lookahead", "3"));
  EXPECT_EQ(model.lookahead(), 3u);
  EXPECT_EQ(model.output_spec_queue().size(), 7u);
  EXPECT_EQ(model.df_spec_queue().size(), 5u);

  struct Case {
    std::string name;
    std::string config;
    std::string error;
  };
  // Each case changes the base in one place. Some break two rules at once and so pin the order of
  // the checks: an fft_size of 180 has 180 / 2 + 1 = 91 bins and is also too short for two hops,
  // yet the bins are reported. An fft_size of 900 has 451 bins, enough for nb_df, and so reaches
  // the window check, where 2 * 480 = 960 exceeds it. Renaming [df] to [dsp] keeps its keys but
  // hides them from the lookup.
  const std::vector<Case> cases = {
      {"a negative count", set_key(base, "df", "nb_erb", "-32"), "invalid digit found in string"},
      {"a decimal count", set_key(base, "df", "nb_erb", "32.0"), "invalid digit found in string"},
      {"an empty count", set_key(base, "df", "nb_erb", ""), "cannot parse integer from empty string"},
      {"no conv_ch", set_key(base, "deepfilternet", "conv_ch", std::nullopt),
       "Model configuration has no key \"conv_ch\" in section [deepfilternet]"},
      {"no norm_tau nor norm_alpha", set_key(base, "df", "norm_tau", std::nullopt),
       "Model configuration has neither \"norm_alpha\" nor \"norm_tau\" in section [df]"},
      {"no [df]", std::regex_replace(base, std::regex("\\[df\\]"), "[dsp]"), "Model configuration has no section [df]"},
      {"another sample rate", set_key(base, "df", "sr", "16000"),
       "Unsupported model configuration: sr is 16000, only 48000 is supported"},
      {"another hop", set_key(base, "df", "hop_size", "256"),
       "Unsupported model configuration: hop_size is 256, only 480 is supported"},
      {"one ERB band", set_key(base, "df", "nb_erb", "1"),
       "Unsupported model configuration: nb_erb is 1, at least 2 are needed"},
      {"more DF bins than the spectrum", set_key(base, "df", "fft_size", "180"),
       "Unsupported model configuration: nb_df is 96, more than the 91 bins"},
      {"a short window", set_key(base, "df", "fft_size", "900"), "assertion failed: hop_size * 2 <= fft_size"},
      {"no reference frame", set_key(base, "df", "df_lookahead", "5"),
       "Unsupported model configuration: df_order is 5, not above the lookahead of 5 (conv_lookahead, df_lookahead)"},
      {"DeepFilterNet2", set_key(base, "train", "model", "deepfilternet2"),
       "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
      {"another model", set_key(base, "train", "model", "deepfilternet"), "Unsupported model type deepfilternet"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the message looked for below has to come from this load.
    tavmir_test_log::Capture log;
    EXPECT_EQ(error_of([&] { load("scripted-identity", c.config); }), c.error) << c.name;
    if (c.name == "another model") {
      // The type is refused after all three graphs were prepared.
      auto messages = log.messages();
      EXPECT_NE(std::find(messages.begin(), messages.end(), "Init DF decoder"), messages.end());
    }
  }

  // An archive without an encoder extracts; the model fails at its graph.
  auto entries = nc_test::model_entries("scripted-identity");
  // This relies on model_entries listing the encoder first. The expected error names enc.onnx, so
  // a changed order would show up here.
  entries.erase(entries.begin());
  std::string archive = nc_test::make_archive(entries);
  EXPECT_EQ(error_of([&] { df::init_models(df::extract_models(nc_test::as_bytes(archive)), {}); }),
            "Graph enc.onnx cannot be read: it is not an ONNX model");
}

TEST_F(DeepFilterNetTest, AttenuationLimits) {
  struct Case {
    float db;
    std::optional<float> limit;
    std::vector<std::string> lines;
  };
  // At 100 dB, with either sign, there is no limit at all. A value close to zero becomes a limit
  // of 1, and anything between is turned into a factor: 12 dB gives 10^(-12 / 20) = 0.25118864.
  const Case cases[] = {{100.0f, std::nullopt, {}},
                        {-100.0f, std::nullopt, {}},
                        {0.005f, 1.0f, {"Attenuation limit too strong. No noise reduction will be performed"}},
                        {12.0f, 0.25118864f, {"Running with an attenuation limit of 12 dB"}}};
  for (const Case& c : cases) {
    tavmir_test_log::Capture log;
    df::DeepFilterNetSettings settings;
    settings.attenuation_limit_db = c.db;
    auto model = load("scripted-identity", std::nullopt, settings);
    EXPECT_EQ(model.attenuation_limit().has_value(), c.limit.has_value()) << c.db;
    if (c.limit) {
      EXPECT_FLOAT_EQ(*model.attenuation_limit(), *c.limit);
    }
    // Loading logs other messages too, so only lines about attenuation are kept. Comparing the
    // full list also proves that the cases without a limit log none of them.
    std::vector<std::string> lines;
    for (const auto& line : log.records()) {
      if (line.target == df::LOG_TARGET && line.message.rfind("Atten", 0) == 0) lines.push_back(line.message);
      if (line.target == df::LOG_TARGET && line.message.rfind("Running with an att", 0) == 0) lines.push_back(line.message);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// At 440 Hz a hop of 480 samples holds 4.4 periods, so neighbouring hops differ and a shift by one
// hop is noticed.
std::vector<float> sine(std::size_t n, float amplitude, float frequency = 440.0f) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * frequency * static_cast<float>(i) / 48000.0f);
  }
  return x;
}

// lsnr and silent_frames get one entry per hop and output gets 480, so entry i belongs to the
// samples from 480 * i on.
struct FrameRun {
  std::vector<float> output;
  std::vector<float> lsnr;
  std::vector<std::size_t> silent_frames;
};

// The model is taken by reference and keeps its state afterwards, so a second call carries on
// where the first one stopped. Samples beyond the last full hop are not processed.
FrameRun run_frames(df::DeepFilterNetModel& model, const std::vector<float>& input) {
  FrameRun r;
  std::vector<float> hop(480);
  for (std::size_t start = 0; start + 480 <= input.size(); start += 480) {
    r.lsnr.push_back(model.process_frame(std::span<const float>(input).subspan(start, 480), hop));
    // Read after the frame, so the entry includes what this frame added to the count or reset.
    r.silent_frames.push_back(model.silent_frames());
    r.output.insert(r.output.end(), hop.begin(), hop.end());
  }
  return r;
}

TEST_F(DeepFilterNetTest, UnitGainsAndTheIdentityFilterGiveTheInputOneHopLate) {
  auto model = load("scripted-identity");
  // An amplitude of 0.9999 stays just below the clipping warning, so only the single sample set to
  // 1.0 in the fifth hop can cause it. That sample must still come through unchanged in the loop
  // below.
  std::vector<float> x = sine(480 * 6, 0.9999f);
  x[480 * 4 + 7] = 1.0f;
  // Opened after the model is loaded, so the list of warnings covers the processing alone.
  tavmir_test_log::Capture log;
  FrameRun r = run_frames(model, x);
  for (std::size_t n = 480; n < r.output.size(); ++n) ASSERT_NEAR(r.output[n], x[n - 480], 1e-5f) << n;
  std::vector<std::string> warnings;
  for (const auto& line : log.records()) {
    if (line.level == tavmir_log::Level::Warn) warnings.push_back(line.message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"Possible clipping detected (1.000)."});
}

TEST_F(DeepFilterNetTest, TheLocalSnrChoosesTheStages) {
  auto model = load("scripted-stages");
  tavmir_test_log::Capture log;
  FrameRun r = run_frames(model, sine(480 * 8, 0.5f));
  std::vector<std::string> trace;
  for (const auto& line : log.records()) {
    if (line.level == tavmir_log::Level::Trace && line.target == df::LOG_TARGET) trace.push_back(line.message);
  }
  // The value is padded to five characters, so the tests pass " 20.0" and "  NaN" with their
  // leading spaces.
  auto line = [](const char* lsnr, bool one, bool two) {
    return std::string("Enhancing frame with lsnr ") + lsnr + " dB. Applying stage 1: " + (one ? "true" : "false") +
           " and stage 2: " + (two ? "true" : "false") + ".";
  };
  // The limits are exclusive: exactly -10.0 and 20.0 still get both stages and exactly 30.0 still
  // gets the first, while 20.5 loses the second and both 30.5 and -10.5 lose the two of them. NaN
  // gets both stages, as ordered comparisons with it are false.
  EXPECT_EQ(trace, (std::vector<std::string>{line("-10.0", true, true), line(" 20.0", true, true),
                                             line(" 30.0", true, false), line("  NaN", true, true),
                                             line(" 25.0", true, false), line(" 30.5", false, false),
                                             line("-10.5", false, false), line(" 20.5", true, false)}));
  // Without gains the count grows; zero gains (below -10 dB) reset it like gains do.
  EXPECT_EQ(r.silent_frames, (std::vector<std::size_t>{0, 0, 0, 0, 0, 1, 0, 0}));
}

TEST_F(DeepFilterNetTest, NearSilentFramesWithoutGainsAreZeroedFromTheSixth) {
  auto model = load("scripted-near-silence");
  std::vector<float> x = sine(480 * 7, 0.5f);
  // The first hop keeps the sine, so the run starts with a count of 0 and the quiet input begins
  // at the second hop.
  std::fill(x.begin() + 480, x.end(), 1e-5f);
  FrameRun r = run_frames(model, x);
  // An lsnr of 35 is above 30 and yields no gains, so hops 1 to 3 each add two to the count, one
  // for the quiet input and one for the missing gains: 2, 4, 6. The next quiet hop raises it to 7,
  // the shortcut takes over, and from then on each hop returns -15 and adds only one.
  EXPECT_EQ(r.lsnr, (std::vector<float>{0.0f, 35.0f, 35.0f, 35.0f, -15.0f, -15.0f, -15.0f}));
  EXPECT_EQ(r.silent_frames, (std::vector<std::size_t>{0, 2, 4, 6, 7, 8, 9}));
  // Compared exactly, since these hops are filled with zeros and not merely attenuated.
  for (std::size_t n = 480 * 4; n < r.output.size(); ++n) ASSERT_EQ(r.output[n], 0.0f);

  // Zero gains keep resetting the count: never zeroed by the shortcut.
  auto zero = load("scripted-zero-gains");
  FrameRun z = run_frames(zero, x);
  // An lsnr of -20 lies below -10, so gains of zero are applied. The output is silent as well, but
  // through the normal path: the returned value stays -20 and never becomes the shortcut's -15.
  EXPECT_EQ(z.lsnr, std::vector<float>(7, -20.0f));
  EXPECT_EQ(z.silent_frames, std::vector<std::size_t>(7, 0));
  for (float v : z.output) ASSERT_EQ(v, 0.0f);
}

TEST_F(DeepFilterNetTest, ALimitOfOneBypassesBitForBit) {
  df::DeepFilterNetSettings settings;
  // This setting gives a limit of 1, as AttenuationLimits checks.
  settings.attenuation_limit_db = 0.005f;
  auto model = load("scripted-stages", std::nullopt, settings);
  std::vector<float> x = sine(480 * 3, 0.3f);
  x[5] = std::nextafter(0.1f, 1.0f);
  FrameRun r = run_frames(model, x);
  // The same graphs report -10 for the first frame when they are run, so 35 in all three frames
  // shows that their result is not used.
  EXPECT_EQ(r.lsnr, std::vector<float>(3, 35.0f));
  // The bypass has no delay: sample n is compared with sample n, not with the one a hop earlier.
  // Comparing bits also tells 0.0 from -0.0, which == would not.
  for (std::size_t n = 0; n < x.size(); ++n)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(r.output[n]), std::bit_cast<std::uint32_t>(x[n]));
}

// The DeepFilterNet3-shaped graphs, one frame at a time against one run over every frame.
TEST_F(DeepFilterNetTest, Df3ShapedGraphsStreamAsTheyRunWhole) {
  const auto dir = tavmir_test_graphs::test_graphs() / "df3";
  // The frame axis of an output is found below as the first one of this size, so 5 must not occur
  // as a size ahead of that axis.
  constexpr std::int64_t kFrames = 5;
  std::mt19937 random(11);
  std::normal_distribution<float> normal;
  // All tensors draw from one seeded generator, so they differ from each other but repeat from run
  // to run.
  auto random_tensor = [&](std::vector<std::int64_t> shape) {
    tavmir_onnx::Tensor t = tavmir_onnx::Tensor::zeros(std::move(shape));
    for (float& v : t.data) v = normal(random);
    return t;
  };
  using tavmir_onnx::FRAMES;
  struct Graph {
    std::string file;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> inputs;  // FRAMES at axis 2, or 1
    std::vector<std::string> outputs;
  };
  // The decoders take names that the encoder puts out, but each graph gets its own random input
  // here, so a fault in one does not spread to the next.
  const Graph graphs[] = {
      {"enc.onnx",
       {{"feat_erb", {1, 1, FRAMES, 32}}, {"feat_spec", {1, 2, FRAMES, 96}}},
       {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}},
      {"erb_dec.onnx",
       {{"emb", {1, FRAMES, 512}},
        {"e3", {1, 64, FRAMES, 8}},
        {"e2", {1, 64, FRAMES, 8}},
        {"e1", {1, 64, FRAMES, 16}},
        {"e0", {1, 64, FRAMES, 32}}},
       {"m"}},
      {"df_dec.onnx", {{"emb", {1, FRAMES, 512}}, {"c0", {1, 64, FRAMES, 96}}}, {"coefs"}},
  };
  for (const Graph& g : graphs) {
    SCOPED_TRACE(g.file);
    auto bytes = tavmir_test_graphs::read_bytes(dir / g.file);
    tavmir_onnx::StreamingGraphSignature signature{g.file, {}, {}, std::nullopt};
    std::vector<tavmir_onnx::Tensor> whole_inputs;
    std::vector<std::string> names;
    std::vector<std::size_t> axes;
    for (const auto& [name, shape] : g.inputs) {
      signature.inputs.push_back({name, shape});
      names.push_back(name);
      // FRAMES marks the axis to stream along. Its position is remembered because the whole input
      // is later cut into single frames there.
      auto axis = static_cast<std::size_t>(std::find(shape.begin(), shape.end(), FRAMES) - shape.begin());
      axes.push_back(axis);
      auto full = shape;
      full[axis] = kFrames;
      whole_inputs.push_back(random_tensor(full));
    }
    for (const auto& o : g.outputs) signature.outputs.push_back({o, std::nullopt});
    // The reference: the unmodified graph sees all five frames in one call.
    tavmir_onnx::Session whole(tavmir_onnx::runtime(), bytes, g.file);
    std::vector<tavmir_onnx::TensorRef> refs(whole_inputs.begin(), whole_inputs.end());
    auto expected = whole.run(names, refs, g.outputs);

    auto streaming = tavmir_onnx::StreamingGraph::prepare(tavmir_onnx::runtime(), bytes, signature);
    // One state is handed to each of the five calls and carries what earlier frames left behind. A
    // fresh state per frame would lose that context.
    auto state = streaming->initial_state();
    for (std::int64_t t = 0; t < kFrames; ++t) {
      std::vector<tavmir_onnx::Tensor> frame_inputs;
      for (std::size_t i = 0; i < whole_inputs.size(); ++i) {
        const auto& w = whole_inputs[i];
        tavmir_onnx::Tensor f{w.shape, {}};
        f.shape[axes[i]] = 1;
        // Cuts frame t out of row-major data. For e3 with shape {1, 64, 5, 8} there are 64 outer
        // blocks of 5 frames with 8 values each, so frame 2 of block 1 starts at (1 * 5 + 2) * 8 =
        // 56.
        std::int64_t outer = 1, inner = 1;
        for (std::size_t a = 0; a < axes[i]; ++a) outer *= w.shape[a];
        for (std::size_t a = axes[i] + 1; a < w.shape.size(); ++a) inner *= w.shape[a];
        for (std::int64_t o = 0; o < outer; ++o) {
          auto from = w.data.begin() + (o * kFrames + t) * inner;
          f.data.insert(f.data.end(), from, from + inner);
        }
        frame_inputs.push_back(std::move(f));
      }
      std::vector<tavmir_onnx::TensorRef> frame_refs(frame_inputs.begin(), frame_inputs.end());
      auto outputs = streaming->run(state, frame_refs);
      for (std::size_t o = 0; o < outputs.size(); ++o) {
        // Frame t of the whole run's output, whose frame axis is the one of size kFrames.
        const auto& e = expected[o];
        auto axis = static_cast<std::size_t>(std::find(e.shape.begin(), e.shape.end(), kFrames) - e.shape.begin());
        std::int64_t outer = 1, inner = 1;
        for (std::size_t a = 0; a < axis; ++a) outer *= e.shape[a];
        for (std::size_t a = axis + 1; a < e.shape.size(); ++a) inner *= e.shape[a];
        // Fatal, as the loops below index by this size. It also demands that a step returns
        // exactly one frame.
        ASSERT_EQ(outputs[o].data.size(), static_cast<std::size_t>(outer * inner)) << g.outputs[o];
        float difference = 0.0f;
        for (std::int64_t i = 0; i < outer; ++i) {
          for (std::int64_t k = 0; k < inner; ++k) {
            difference =
                std::max(difference, std::fabs(outputs[o].data[i * inner + k] - e.data[(i * kFrames + t) * inner + k]));
          }
        }
        EXPECT_LE(difference, 1e-4f) << g.outputs[o] << " frame " << t;
      }
    }
  }
}

TEST_F(DeepFilterNetTest, ACopyOfTheModelContinuesIdentically) {
  // Opened before loading, so it catches what the runtime logs while the graphs are prepared.
  tavmir_test_log::Capture log;
  auto model = load("df3");
  // The rewritten graphs leave nothing for the runtime to complain about.
  for (const auto& line : log.records()) {
    EXPECT_FALSE(line.target == "tavmir_onnx::ort" && line.level <= tavmir_log::Level::Warn) << line.message;
  }
  std::mt19937 random(2);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> x(480 * 8);
  for (float& v : x) v = noise(random);
  // Four hops before the copy fill the model's buffers and memories, so a copy that started from
  // scratch would give other results.
  FrameRun first = run_frames(model, std::vector<float>(x.begin(), x.begin() + 480 * 4));
  auto copy = model.clone();
  FrameRun a = run_frames(model, std::vector<float>(x.begin() + 480 * 4, x.end()));
  // The copy runs after the original has gone four hops further. Any changing state shared by the
  // two would make this output differ, and the comparison is exact.
  FrameRun b = run_frames(copy, std::vector<float>(x.begin() + 480 * 4, x.end()));
  EXPECT_EQ(a.output, b.output);
  EXPECT_EQ(a.lsnr, b.lsnr);
  for (float v : a.output) ASSERT_TRUE(std::isfinite(v));
  for (float l : first.lsnr) EXPECT_TRUE(l >= -15.0f && l <= 35.0f) << l;
}

}  // namespace deepfilternet_model_test
