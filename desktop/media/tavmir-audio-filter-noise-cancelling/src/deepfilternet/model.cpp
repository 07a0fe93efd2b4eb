// The deep filtering model built from its archive: the configuration read and checked, the
// three graphs prepared to run one frame at a time, and the stream state.

#include "tavmir_audio_filter_noise_cancelling/deepfilternet/model.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_onnx/runtime.hpp"

namespace tavmir_audio_filter_noise_cancelling::deepfilternet {

namespace {

using tavmir_onnx::FRAMES;

// Builds a DeepFilterNetModel from an extracted archive and supplies the signal steps that
// process_frame runs on each hop. init_models reads and checks the configuration, prepares the
// three graphs with shapes derived from it, then fills in the stream state through reset_state.
// StftState holds what one channel carries from hop to hop: overlap memories, band widths and
// running feature norms. The free functions apply the deep filter and the post filter to spectra.
// Unsupported settings are refused while building, since the per-hop code relies on these limits
// for its indices and divisions.
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += shape[i] == FRAMES ? std::string("S") : std::to_string(shape[i]);
  }
  return out;
}

// The 32-bit bound leaves room for the products formed from these values: two of them multiplied
// stay below 2^62 and cannot overflow the 64-bit result.
std::int64_t to_i64(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw tavmir::Error("number too large to fit in target type");
  }
  return static_cast<std::int64_t>(v);
}

// The keys of one configuration, looked up in the order the steps need them.
class Config {
 public:
  explicit Config(const IniDocument& doc) : doc_(doc) {}

  const IniDocument::Section& section(const char* name) const {
    const IniDocument::Section* s = doc_.section(name);
    if (s == nullptr) throw tavmir::Error(std::string("Model configuration has no section [") + name + "]");
    return *s;
  }

  // Null for a missing section as well as for a missing key, for settings that are optional or
  // have a fallback.
  const std::string* find(const char* section_name, const char* key) const {
    const IniDocument::Section* s = doc_.section(section_name);
    if (s == nullptr) return nullptr;
    auto it = s->find(key);
    return it == s->end() ? nullptr : &it->second;
  }

  const std::string& text(const char* section_name, const char* key) const {
    // Called only for its exception, so that a missing section is reported as such and not as a
    // missing key.
    section(section_name);
    const std::string* v = find(section_name, key);
    if (v == nullptr) {
      throw tavmir::Error(std::string("Model configuration has no key \"") + key + "\" in section [" + section_name +
                          "]");
    }
    return *v;
  }

  std::size_t number(const char* section_name, const char* key) const {
    return static_cast<std::size_t>(parse_unsigned(text(section_name, key)));
  }

  // From "df", else "deepfilternet".
  std::size_t number_df_first(const char* key) const {
    // Only an absent key falls back to the other section; a malformed number in "df" throws.
    return find("df", key) != nullptr ? number("df", key) : number("deepfilternet", key);
  }

 private:
  const IniDocument& doc_;
};

[[noreturn]] void refuse(const std::string& key, const std::string& why) {
  throw tavmir::Error("Unsupported model configuration: " + key + " " + why);
}

// The initial norms are spread over n - 1 steps, so a single band or bin would divide by zero.
void at_least_two(const char* key, std::size_t value) {
  if (value < 2) refuse(key, "is " + std::to_string(value) + ", at least 2 are needed");
}

tavmir_onnx::OutputReduction::Kind reduction_kind(MaskReduction r) {
  return r == MaskReduction::Max ? tavmir_onnx::OutputReduction::Kind::Max : tavmir_onnx::OutputReduction::Kind::Mean;
}

}  // namespace

// Splits the fft_size / 2 + 1 bins into nb_erb adjacent bands of equal width on the ERB scale. Low
// bands would be narrower than the minimum there, so they are widened and later bands give the
// bins back. The widths add up to exactly the number of bins, which lets erb_features and
// apply_erb_gains walk the spectrum without a bounds check.
std::vector<std::size_t> erb_band_widths(std::size_t sample_rate, std::size_t fft_size, std::size_t nb_erb,
                                         std::size_t min_nb_erb_freqs) {
  if (nb_erb == 0) refuse("nb_erb", "is 0");
  auto freq2erb = [](float f) { return 9.265f * std::log(1.0f + f / 228.84552f); };
  auto erb2freq = [](float e) { return 228.84552f * (std::exp(e / 9.265f) - 1.0f); };
  const float erb_low = freq2erb(0.0f);
  const float erb_high = freq2erb(static_cast<float>(sample_rate / 2));
  const float step = (erb_high - erb_low) / static_cast<float>(nb_erb);
  const float bin_width = static_cast<float>(sample_rate) / static_cast<float>(fft_size);
  const auto min_nb = static_cast<std::int64_t>(min_nb_erb_freqs);
  std::vector<std::int64_t> widths(nb_erb);
  std::int64_t prev = 0, carry = 0;
  for (std::size_t i = 1; i <= nb_erb; ++i) {
    float bin = std::round(erb2freq(erb_low + static_cast<float>(i) * step) / bin_width);
    const std::int64_t b = bin > 0.0f ? static_cast<std::int64_t>(bin) : 0;
    // carry is zero or negative: the bins that earlier bands took beyond their edge. With a
    // minimum of 2 and edges at bins 1, 2 and 3, all three widths are 2 and the debt grows from -1
    // to -2 to -3 until a wider band pays it off.
    const std::int64_t n = b - prev + carry;
    widths[i - 1] = std::max(n, min_nb);
    carry = n < min_nb ? n - min_nb : 0;
    prev = b;
  }
  widths.back() += 1;
  const auto bins = static_cast<std::int64_t>(fft_size / 2 + 1);
  std::int64_t sum = 0;
  for (std::int64_t w : widths) sum += w;
  // The last band takes up whatever difference is left, including a debt that was not paid off, so
  // it can shrink below 1. For an fft_size of 960 the sum becomes 481.
  widths.back() += bins - sum;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // erb_features divides by the width, so an empty band cannot be allowed. A band before the
    // last is empty only when the minimum itself is below 1, hence the two different keys in the
    // message.
    if (widths[i] < 1) {
      refuse(i + 1 == widths.size() ? "nb_erb" : "min_nb_erb_freqs",
             "leaves ERB band " + std::to_string(i) + " without frequency bins");
    }
  }
  return std::vector<std::size_t>(widths.begin(), widths.end());
}

// Rounds exp(-hop / rate / tau) to three decimals, or to as many more, up to nine, as it takes to
// stay below 1. With 480 and 48000, a tau of 1 gives 0.99005 and returns 0.99; a tau of 100 gives
// 0.9999, which is 1 at three decimals and 0.9999 at four.
float smoothing_factor_from_tau(std::size_t sample_rate, std::size_t hop_size, float tau) {
  const float a = std::exp(-static_cast<float>(hop_size) / static_cast<float>(sample_rate) / tau);
  std::int64_t scale = 100;
  for (int p = 3; p <= 9; ++p) {
    scale *= 10;
    const float s = static_cast<float>(scale);
    const float r = std::round(a * s) / s;
    // A factor of 1 would give new input no weight, and the running norms would stay at their
    // initial values.
    if (r < 1.0f) return r;
  }
  refuse("norm_tau", "gives a smoothing factor that rounds to 1");
}

StftState::StftState(std::size_t sr, std::size_t fft, std::size_t hop, std::size_t nb_erb, std::size_t min_nb)
    : sample_rate(sr), hop_size(hop), fft_size(fft), freq_size(fft / 2 + 1) {
  // synthesis computes fft_size - 2 * hop_size without a sign, and analysis needs at least one hop
  // of memory.
  if (hop * 2 > fft) throw tavmir::Error("assertion failed: hop_size * 2 <= fft_size");
  this->fft = RealFft::of_size(fft);
  analysis_memory.assign(fft - hop, 0.0f);
  synthesis_memory.assign(fft - hop, 0.0f);
  erb_widths = erb_band_widths(sr, fft, nb_erb, min_nb);
  window.resize(fft);
  const double half = static_cast<double>(fft / 2);
  for (std::size_t i = 0; i < fft; ++i) {
    // The Vorbis power-complementary window. It is applied in analysis and again in synthesis;
    // with a hop of half the transform, the squares of two overlapping values add up to 1, so the
    // overlap-add restores the level.
    const double s = std::sin((static_cast<double>(i) + 0.5) * (std::numbers::pi / 2.0) / half);
    window[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s));
  }
  const float f = static_cast<float>(fft);
  // Equals 2 * hop / fft², for example 1 / 960 with a transform of 960 and a hop of 480.
  window_norm = 1.0f / ((f * f) / (2.0f * static_cast<float>(hop)));
  frame_.assign(fft, 0.0f);
}

// Starting means in dB, falling evenly from -60 in the lowest band to -90 in the highest. They
// stand in until real input has moved them. Needs at least two bands.
void StftState::init_erb_norm() {
  const std::size_t n = erb_widths.size();
  erb_norm_state.resize(n);
  const float step = 30.0f / static_cast<float>(n - 1);
  for (std::size_t i = 0; i < n; ++i) erb_norm_state[i] = -60.0f - static_cast<float>(i) * step;
}

// Starting mean magnitudes, falling evenly from 0.001 at bin 0 to 0.0001 at the last. Being above
// zero, they keep the first divisions in complex_features defined.
void StftState::init_unit_norm(std::size_t nb_df) {
  unit_norm_state.resize(nb_df);
  const float step = 0.0009f / static_cast<float>(nb_df - 1);
  for (std::size_t i = 0; i < nb_df; ++i) unit_norm_state[i] = 0.001f - static_cast<float>(i) * step;
}

// Transforms the kept older samples followed by the new hop. Must run once per hop and in order,
// since it replaces the oldest samples in the memory with this input.
void StftState::analysis(std::span<const float> input, std::span<Complex> output) {
  const std::size_t keep = fft_size - hop_size;
  for (std::size_t i = 0; i < keep; ++i) frame_[i] = analysis_memory[i] * window[i];
  for (std::size_t j = 0; j < hop_size; ++j) frame_[keep + j] = input[j] * window[keep + j];
  // When the memory is exactly one hop long, the copy below replaces all of it and there is
  // nothing to shift.
  if (keep != hop_size)
    std::rotate(analysis_memory.begin(), analysis_memory.begin() + static_cast<std::ptrdiff_t>(hop_size),
                analysis_memory.end());
  std::copy(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(hop_size),
            analysis_memory.end() - static_cast<std::ptrdiff_t>(hop_size));
  fft->forward(frame_.data(), output.data());
  for (std::size_t k = 0; k < freq_size; ++k) output[k] *= window_norm;
}

// Overlap-add: the first hop of the windowed frame is completed by what earlier frames left in the
// memory and goes out; the rest is kept for later calls.
void StftState::synthesis(std::span<Complex> input, std::span<float> output) {
  fft->inverse(input.data(), frame_.data());
  for (std::size_t i = 0; i < fft_size; ++i) frame_[i] *= window[i];
  // Must come before the memory is shifted, as its first hop of samples is due now.
  for (std::size_t i = 0; i < hop_size; ++i) output[i] = frame_[i] + synthesis_memory[i];
  const std::size_t overlap = fft_size - 2 * hop_size;
  if (overlap > 0) {
    std::rotate(synthesis_memory.begin(), synthesis_memory.begin() + static_cast<std::ptrdiff_t>(hop_size),
                synthesis_memory.end());
  }
  // Only the part shared with earlier frames is added to. The last hop of the memory has no
  // earlier contribution, and after the rotation it holds samples already sent out, so it is
  // overwritten instead. With 1920 and 480 that is 960 added and 480 overwritten; with 960 and 480
  // nothing is added.
  for (std::size_t i = 0; i < overlap; ++i) synthesis_memory[i] += frame_[hop_size + i];
  for (std::size_t j = 0; j < hop_size; ++j) synthesis_memory[overlap + j] = frame_[fft_size - hop_size + j];
}

// Gives the mean power of each band in dB, relative to a running mean that moves with every call.
// A larger alpha makes the mean slower. Without init_erb_norm the state is empty and the plain dB
// values remain.
void StftState::erb_features(std::span<const Complex> spectrum, float alpha, std::span<float> output) {
  const std::size_t bands = std::min(erb_widths.size(), output.size());
  std::size_t start = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    const std::size_t w = erb_widths[b];
    const float inv = 1.0f / static_cast<float>(w);
    float energy = 0.0f;
    for (std::size_t k = start; k < start + w; ++k) {
      energy += (spectrum[k].real() * spectrum[k].real() + spectrum[k].imag() * spectrum[k].imag()) * inv;
    }
    // The small constant keeps the logarithm finite: a band of zeros gives -100 dB.
    output[b] = 10.0f * std::log10(energy + 1e-10f);
    start += w;
  }
  const std::size_t normalised = std::min(output.size(), erb_norm_state.size());
  for (std::size_t b = 0; b < normalised; ++b) {
    float& m = erb_norm_state[b];
    // The mean takes in the new value first and is subtracted after. With a mean of -60, a band at
    // -40 and an alpha of 0.99, the mean becomes -59.8 and the feature 19.8 / 40 = 0.495.
    m = m * alpha + output[b] * (1.0f - alpha);
    output[b] = (output[b] - m) / 40.0f;
  }
}

// Scales the lowest bins by a running level for each bin, keeping their phase. As many bins are
// taken as output has room for.
void StftState::complex_features(std::span<const Complex> spectrum, float alpha, std::span<Complex> output) {
  const std::size_t nb_df = output.size();
  if (nb_df > spectrum.size()) tavmir::fatal("assertion failed: nb_df <= spectrum.len()");
  std::copy(spectrum.begin(), spectrum.begin() + static_cast<std::ptrdiff_t>(nb_df), output.begin());
  const std::size_t normalised = std::min(nb_df, unit_norm_state.size());
  for (std::size_t k = 0; k < normalised; ++k) {
    float& u = unit_norm_state[k];
    u = u * alpha + std::hypot(spectrum[k].real(), spectrum[k].imag()) * (1.0f - alpha);
    // Divides by the square root of the mean magnitude, not by the mean, so the level is evened
    // out only in part: a steady magnitude of 0.01 becomes 0.1 and one of 0.0001 becomes 0.01.
    const float d = std::sqrt(u);
    output[k] = Complex(output[k].real() / d, output[k].imag() / d);
  }
}

// Multiplies in place, one gain for all bins of a band. With fewer gains than bands, the bins of
// the remaining bands stay as they are.
void StftState::apply_erb_gains(std::span<Complex> spectrum, std::span<const float> gains) const {
  const std::size_t bands = std::min(erb_widths.size(), gains.size());
  std::size_t start = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    for (std::size_t k = start; k < start + erb_widths[b]; ++k) spectrum[k] *= gains[b];
    start += erb_widths[b];
  }
}

// Replaces the lowest nb_df bins of each channel by a complex weighted sum over df_order
// successive spectra, and leaves the higher bins with the values they came with. target must not
// be an element of the queue, since its low bins are cleared before the queue is read.
void apply_deep_filter(const std::deque<Spectrum>& queue, std::span<const Complex> coefficients, std::size_t nb_df,
                       std::size_t df_order, std::size_t n_freqs, Spectrum& target) {
  const std::size_t channels = target.size() / n_freqs;
  for (std::size_t c = 0; c < channels; ++c) {
    std::fill(target.begin() + static_cast<std::ptrdiff_t>(c * n_freqs),
              target.begin() + static_cast<std::ptrdiff_t>(c * n_freqs + nb_df), Complex{});
  }
  std::size_t tap = 0;
  for (const Spectrum& x : queue) {
    // Taps count from the front of the queue, so tap 0 belongs to the oldest spectrum.
    if (tap == df_order) break;
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t k = 0; k < nb_df; ++k) {
        const Complex a = x[c * n_freqs + k];
        // The taps of one bin lie side by side: with 96 bins and an order of 5, tap 2 of bin 3 in
        // channel 0 is at 17.
        const Complex w = coefficients[(c * nb_df + k) * df_order + tap];
        Complex& t = target[c * n_freqs + k];
        // The complex product written out and added to the sum so far.
        t = Complex(t.real() + a.real() * w.real() - a.imag() * w.imag(),
                    t.imag() + a.real() * w.imag() + a.imag() * w.real());
      }
    }
    ++tap;
  }
}

// Lowers bins further the more the model has already suppressed them. With a beta of 0.02, a bin
// at gain 1 is unchanged, one at 0.5 is scaled by 1.02 / 1.04 = 0.98, and one at 0.1 by about
// 0.56.
void apply_post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) {
  // Rounded down to a multiple of four: of 481 bins the first 480 are filtered and the last stays
  // as it is. With several channels the rounding applies to their joined length.
  const std::size_t bins = std::min(noisy.size(), enhanced.size()) / 4 * 4;
  constexpr float half_pi = std::numbers::pi_v<float> / 2.0f;
  for (std::size_t k = 0; k < bins; ++k) {
    float g = std::abs(enhanced[k]) / (std::abs(noisy[k]) + 1e-12f);
    // The lower bound keeps g_sin above zero, which the ratio divides by. A NaN counts as gain 1,
    // for which the filter changes nothing.
    g = std::isnan(g) ? 1.0f : std::max(1e-12f, std::min(1.0f, g));
    const float g_sin = g * std::sin(g * half_pi);
    const float ratio = g / g_sin;
    const float pf = (1.0f + beta) * g / (1.0f + beta * ratio * ratio);
    enhanced[k] *= pf / g;
  }
}

// Needs the sizes, order and lookaheads to be set. Fills the queues with silence, so that
// process_frame finds valid spectra at its fixed indices from the first hop on.
void DeepFilterNetModel::reset_state() {
  const Spectrum zeros(channels_ * n_freqs_);
  output_spec_queue_.clear();
  for (std::size_t i = 0; i < df_order_ + conv_lookahead_; ++i) output_spec_queue_.push_back(zeros);
  df_spec_queue_.clear();
  for (std::size_t i = 0; i < std::max(lookahead_, df_order_); ++i) df_spec_queue_.push_back(zeros);
  // Adds only the states that are not there yet. init_models has pushed the first one before
  // calling this, so for one channel the loop does nothing.
  while (channel_states_.size() < channels_) {
    StftState state(sample_rate_, fft_size_, hop_size_, nb_erb_, min_nb_erb_freqs_);
    state.init_erb_norm();
    state.init_unit_norm(nb_df_);
    channel_states_.push_back(std::move(state));
  }
  spec_ = zeros;
  erb_input_.assign(channels_ * nb_erb_, 0.0f);
  spec_input_.assign(channels_ * nb_df_, Complex{});
}

// The order of the lookups decides which problem is reported first: missing sections, then the
// graphs, then the settings of the signal path. The graphs are prepared before the sample rate,
// the hop size or the model type is checked.
DeepFilterNetModel init_models(DeepFilterNetArchive archive, const DeepFilterNetSettings& settings) {
  const Config config(archive.config);
  config.section("deepfilternet");
  config.section("df");
  if (settings.channels == 0) throw tavmir::Error("The deep filtering model needs at least one channel");
  const auto channels = static_cast<std::int64_t>(settings.channels);
  auto runtime = tavmir_onnx::runtime();

  tavmir_log::trace(LOG_TARGET, "Start init encoder.");
  std::size_t nb_erb = config.number("df", "nb_erb");
  at_least_two("nb_erb", nb_erb);
  std::size_t nb_df = config.number("df", "nb_df");
  at_least_two("nb_df", nb_df);
  const std::int64_t erb = to_i64(nb_erb), df = to_i64(nb_df);
  std::vector<std::int64_t> feat_erb{channels, 1, FRAMES, erb}, feat_spec{channels, 2, FRAMES, df};
  tavmir_log::trace(LOG_TARGET, "Encoder input: \n feat_erb  [{}]\n feat_spec [{}]", shape_text(feat_erb),
                    shape_text(feat_spec));
  // process_frame picks the encoder's results by position, 0 to 6, so the order of this output
  // list must not change without it.
  auto encoder = tavmir_onnx::StreamingGraph::prepare(runtime, archive.enc_graph,
                                                      {"enc.onnx",
                                                       {{"feat_erb", feat_erb}, {"feat_spec", feat_spec}},
                                                       {{"e0", std::vector<std::int64_t>{channels, 0, FRAMES, erb}},
                                                        {"e1", std::vector<std::int64_t>{channels, 0, FRAMES, erb / 2}},
                                                        {"e2", std::vector<std::int64_t>{channels, 0, FRAMES, erb / 4}},
                                                        {"e3", std::vector<std::int64_t>{channels, 0, FRAMES, erb / 4}},
                                                        {"emb", std::vector<std::int64_t>{channels, FRAMES, 0}},
                                                        {"c0", std::vector<std::int64_t>{channels, 0, FRAMES, df}},
                                                        {"lsnr", std::vector<std::int64_t>{channels, FRAMES, 1}}},
                                                       std::nullopt});
  tavmir_log::debug(LOG_TARGET, "Init encoder");

  tavmir_log::trace(LOG_TARGET, "Start init ERB decoder.");
  nb_erb = config.number("df", "nb_erb");
  const std::int64_t conv_ch = to_i64(config.number("deepfilternet", "conv_ch"));
  // emb has one value for each channel and band of e3: with 32 bands and a conv_ch of 64 that is
  // 64 * 8 = 512.
  std::vector<std::int64_t> emb{channels, FRAMES, erb * conv_ch / 4}, e3{channels, conv_ch, FRAMES, erb / 4},
      e2{channels, conv_ch, FRAMES, erb / 4}, e1{channels, conv_ch, FRAMES, erb / 2},
      e0{channels, conv_ch, FRAMES, erb};
  tavmir_log::trace(LOG_TARGET, "ERB decoder input: \n emb [{}]\n e3  [{}]\n e2  [{}]\n e1  [{}]\n e0  [{}]",
                    shape_text(emb), shape_text(e3), shape_text(e2), shape_text(e1), shape_text(e0));
  std::optional<tavmir_onnx::OutputReduction> reduction;
  // Without a reduction the mask keeps one row for each channel; process_frame handles both forms.
  if (settings.mask_reduction != MaskReduction::None) {
    reduction = tavmir_onnx::OutputReduction{reduction_kind(settings.mask_reduction), channels, "reduce_mask"};
  }
  auto erb_decoder =
      tavmir_onnx::StreamingGraph::prepare(runtime, archive.erb_dec_graph,
                                           {"erb_dec.onnx",
                                            {{"emb", emb}, {"e3", e3}, {"e2", e2}, {"e1", e1}, {"e0", e0}},
                                            {{"m", std::vector<std::int64_t>{channels, 1, FRAMES, erb}}},
                                            reduction});
  tavmir_log::debug(LOG_TARGET, "Init ERB decoder");

  tavmir_log::trace(LOG_TARGET, "Start init DF decoder.");
  std::vector<std::int64_t> c0{channels, conv_ch, FRAMES, df};
  tavmir_log::trace(LOG_TARGET, "DF decoder input: \n emb [{}]\n c0  [{}]", shape_text(emb), shape_text(c0));
  auto df_decoder =
      tavmir_onnx::StreamingGraph::prepare(runtime, archive.df_dec_graph,
                                           {"df_dec.onnx",
                                            {{"emb", emb}, {"c0", c0}},
                                            {{"coefs", std::vector<std::int64_t>{channels, FRAMES, df, 0}}},
                                            std::nullopt});
  tavmir_log::debug(LOG_TARGET, "Init DF decoder");

  DeepFilterNetModel m;
  m.encoder_ = {encoder, encoder->initial_state()};
  m.erb_decoder_ = {erb_decoder, erb_decoder->initial_state()};
  m.df_decoder_ = {df_decoder, df_decoder->initial_state()};

  m.sample_rate_ = config.number("df", "sr");
  m.hop_size_ = config.number("df", "hop_size");
  m.fft_size_ = config.number("df", "fft_size");
  m.min_nb_erb_freqs_ = config.number("df", "min_nb_erb_freqs");
  m.nb_erb_ = config.number("df", "nb_erb");
  m.nb_df_ = config.number("df", "nb_df");
  m.df_order_ = config.number_df_first("df_order");
  m.conv_lookahead_ = config.number("deepfilternet", "conv_lookahead");
  m.df_lookahead_ = config.number_df_first("df_lookahead");
  // An explicit norm_alpha wins; norm_tau is then not even looked at.
  if (const std::string* alpha = config.find("df", "norm_alpha")) {
    m.norm_alpha_ = parse_float(*alpha);
  } else {
    if (config.find("df", "norm_tau") == nullptr) {
      throw tavmir::Error("Model configuration has neither \"norm_alpha\" nor \"norm_tau\" in section [df]");
    }
    m.norm_alpha_ = smoothing_factor_from_tau(m.sample_rate_, m.hop_size_, parse_float(config.text("df", "norm_tau")));
  }
  // What the filter around this engine relies on: 480-sample hops of 48 kHz audio.
  if (m.sample_rate_ != 48000) refuse("sr", "is " + std::to_string(m.sample_rate_) + ", only 48000 is supported");
  if (m.hop_size_ != 480) refuse("hop_size", "is " + std::to_string(m.hop_size_) + ", only 480 is supported");
  m.n_freqs_ = m.fft_size_ / 2 + 1;
  // complex_features aborts on more bins than the spectrum has, and apply_deep_filter would run
  // past the end of a channel's row.
  if (m.nb_df_ > m.n_freqs_) {
    refuse("nb_df", "is " + std::to_string(m.nb_df_) + ", more than the " + std::to_string(m.n_freqs_) + " bins");
  }
  if (m.hop_size_ * 2 > m.fft_size_) throw tavmir::Error("assertion failed: hop_size * 2 <= fft_size");

  // Only the size of the limit counts, not its sign. From 100 dB on there is no limit; below 0.01
  // dB the factor is 1, which makes process_frame return its input. In between it becomes a linear
  // share of the noisy signal: 20 dB gives 0.1 and 6 dB about 0.5.
  const float limit_db = std::fabs(settings.attenuation_limit_db);
  if (limit_db >= 100.0f) {
    m.attenuation_limit_.reset();
  } else if (limit_db < 0.01f) {
    tavmir_log::warn(LOG_TARGET, "Attenuation limit too strong. No noise reduction will be performed");
    m.attenuation_limit_ = 1.0f;
  } else {
    tavmir_log::debug(LOG_TARGET, "Running with an attenuation limit of {:.0f} dB", limit_db);
    m.attenuation_limit_ = std::pow(10.0f, limit_db / -20.0f);
  }

  const std::string& model_type = config.text("train", "model");
  if (model_type == "deepfilternet2") {
    throw tavmir::Error("DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
  }
  if (model_type != "deepfilternet3") throw tavmir::Error("Unsupported model type " + model_type);

  m.lookahead_ = std::max(m.conv_lookahead_, m.df_lookahead_);
  // The reference spectrum in process_frame is at index df_order - lookahead - 1, which would wrap
  // below zero if the lookahead reached the order.
  if (m.lookahead_ >= m.df_order_) {
    refuse("df_order", "is " + std::to_string(m.df_order_) + ", not above the lookahead of " +
                           std::to_string(m.lookahead_) + " (conv_lookahead, df_lookahead)");
  }
  tavmir_log::debug(LOG_TARGET, "Running with model type {} lookahead {}", model_type, m.lookahead_);

  m.channels_ = settings.channels;
  StftState first(m.sample_rate_, m.fft_size_, m.hop_size_, m.nb_erb_, m.min_nb_erb_freqs_);
  first.init_erb_norm();
  first.init_unit_norm(m.nb_df_);
  m.channel_states_.push_back(std::move(first));
  m.post_filter_ = settings.post_filter;
  m.post_filter_beta_ = settings.post_filter_beta;
  m.min_lsnr_db_ = settings.min_lsnr_db;
  m.max_erb_lsnr_db_ = settings.max_erb_lsnr_db;
  m.max_df_lsnr_db_ = settings.max_df_lsnr_db;
  m.mask_reduction_ = settings.mask_reduction;
  // Comes last because it sizes the queues and buffers from the members set above.
  m.reset_state();
  return m;
}

}  // namespace tavmir_audio_filter_noise_cancelling::deepfilternet
