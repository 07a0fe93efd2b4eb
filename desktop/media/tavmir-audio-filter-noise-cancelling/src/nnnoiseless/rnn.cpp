// The layers and the network of the RNN denoiser, and its model file.

#include "tavmir_audio_filter_noise_cancelling/nnnoiseless/rnn.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "tavmir_audio_filter_noise_cancelling/nnnoiseless/features.hpp"

namespace tavmir_audio_filter_noise_cancelling::nnnoiseless {

namespace {

// tanh(i / 25) to six decimals, i = 0..200.
const std::array<float, 201>& tansig_table() {
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe.
  static const std::array<float, 201> table = [] {
    std::array<float, 201> t;
    for (std::size_t i = 0; i < t.size(); ++i) {
      t[i] = static_cast<float>(std::round(std::tanh(static_cast<double>(i) / 25.0) * 1e6) / 1e6);
    }
    return t;
  }();
  return table;
}

float activate(Activation activation, float x) {
  switch (activation) {
    case Activation::Tanh:
      return tansig(x);
    case Activation::Sigmoid:
      return sigmoid(x);
    case Activation::Relu:
      return x > 0.0f ? x : 0.0f;
  }
  // Reached only by a value outside the three enumerators; read_header refuses activation bytes
  // above 2.
  return x;
}

// A record's three header bytes: counts with their top bit clear, an activation of 0 to 2.
struct Header {
  std::size_t inputs, neurons;
  Activation activation;
};

std::optional<Header> read_header(std::span<const std::uint8_t>& bytes) {
  if (bytes.size() < 3) return std::nullopt;
  // Capping both counts at 127 is what lets GruLayer::compute and compute_rnn work in fixed-size
  // arrays. A count of zero is accepted here.
  if (bytes[0] >= 0x80 || bytes[1] >= 0x80 || bytes[2] > 2) return std::nullopt;
  Header h{bytes[0], bytes[1], static_cast<Activation>(bytes[2])};
  // The caller's span advances only on success, so each reader continues where the one before it
  // stopped.
  bytes = bytes.subspan(3);
  return h;
}

std::optional<std::vector<std::int8_t>> read_block(std::span<const std::uint8_t>& bytes, std::size_t size) {
  // The length is checked before allocating, so a short file cannot ask for a block larger than
  // itself.
  if (bytes.size() < size) return std::nullopt;
  std::vector<std::int8_t> block(size);
  // Bytes are reinterpreted as signed: 0xff becomes -1.
  for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::int8_t>(bytes[i]);
  bytes = bytes.subspan(size);
  return block;
}

std::optional<DenseLayer> read_dense(std::span<const std::uint8_t>& bytes) {
  auto h = read_header(bytes);
  if (!h) return std::nullopt;
  auto weights = read_block(bytes, h->inputs * h->neurons);
  if (!weights) return std::nullopt;
  auto bias = read_block(bytes, h->neurons);
  if (!bias) return std::nullopt;
  return DenseLayer{h->inputs, h->neurons, h->activation, std::move(*weights), std::move(*bias)};
}

}  // namespace

float tansig(float x) {
  // The negated comparison also catches NaN, which returns 1 here instead of reaching the
  // conversion to an index.
  if (!(x < 8.0f)) return 1.0f;
  if (!(x > -8.0f)) return -1.0f;
  float sign = x < 0.0f ? -1.0f : 1.0f;
  float a = std::fabs(x);
  // Picks the nearest table entry. As |x| is below 8 the index stays within 200, the last entry.
  auto i = static_cast<std::size_t>(std::floor(25.0f * a + 0.5f));
  float d = a - 0.04f * static_cast<float>(i);
  float y = tansig_table()[i];
  // Second-order Taylor step around the entry. For x = 1.01, i is 25, d is 0.01 and y is 0.761594,
  // which gives about 0.765762; the sign is put back because tanh is odd.
  return sign * (y + d * (1.0f - y * y) * (1.0f - y * d));
}

// Uses the identity sigmoid(x) = (1 + tanh(x / 2)) / 2, so the result is exactly 1 from x = 16 up
// and exactly 0 from -16 down.
float sigmoid(float x) { return 0.5f + 0.5f * tansig(0.5f * x); }

void DenseLayer::compute(std::span<float> output, std::span<const float> input) const {
  for (std::size_t i = 0; i < nb_neurons; ++i) {
    float sum = bias[i];
    // Weights are grouped by input: with 3 neurons, the weight from input 1 to neuron 2 is at 1 *
    // 3 + 2 = 5. The bias shares the weights' scale, which is applied once to the sum.
    for (std::size_t j = 0; j < nb_inputs; ++j) sum += input_weights[j * nb_neurons + i] * input[j];
    output[i] = activate(activation, WEIGHTS_SCALE * sum);
  }
}

std::optional<GruLayer> GruLayer::from_bytes(std::span<const std::uint8_t>& bytes) {
  auto h = read_header(bytes);
  if (!h) return std::nullopt;
  // Each block holds three sets of values, for the update gate, the reset gate and the candidate
  // state, in the order that compute indexes them.
  auto input = read_block(bytes, 3 * h->neurons * h->inputs);
  if (!input) return std::nullopt;
  auto recurrent = read_block(bytes, 3 * h->neurons * h->neurons);
  if (!recurrent) return std::nullopt;
  auto bias = read_block(bytes, 3 * h->neurons);
  if (!bias) return std::nullopt;
  return GruLayer{h->inputs, h->neurons, h->activation, std::move(*input), std::move(*recurrent), std::move(*bias)};
}

void GruLayer::compute(std::span<float> state, std::span<const float> input) const {
  const std::size_t n = nb_neurons;
  const std::size_t stride = 3 * n;
  // Sized for the 127 neurons a header can declare at most.
  std::array<float, 128> z, r, h;
  for (std::size_t i = 0; i < n; ++i) {
    float zs = bias[i];
    float rs = bias[n + i];
    for (std::size_t j = 0; j < nb_inputs; ++j) {
      // Within one input's stride the update weights come first, then the reset weights at n and
      // the candidate weights at 2n. With n = 2, the reset weight from input 1 to neuron 0 is at 6
      // + 2 = 8.
      zs += input_weights[j * stride + i] * input[j];
      rs += input_weights[j * stride + n + i] * input[j];
    }
    for (std::size_t j = 0; j < n; ++j) {
      zs += recurrent_weights[j * stride + i] * state[j];
      rs += recurrent_weights[j * stride + n + i] * state[j];
    }
    z[i] = sigmoid(WEIGHTS_SCALE * zs);
    r[i] = sigmoid(WEIGHTS_SCALE * rs);
  }
  for (std::size_t i = 0; i < n; ++i) {
    float sum = bias[2 * n + i];
    for (std::size_t j = 0; j < nb_inputs; ++j) sum += input_weights[j * stride + 2 * n + i] * input[j];
    // The reset gate scales the old state per source neuron, so all of `r` must be ready before
    // this second pass.
    for (std::size_t j = 0; j < n; ++j) sum += recurrent_weights[j * stride + 2 * n + i] * (r[j] * state[j]);
    float c = activate(activation, WEIGHTS_SCALE * sum);
    // An update gate near 1 keeps the old state, one near 0 takes the candidate.
    h[i] = z[i] * state[i] + (1.0f - z[i]) * c;
  }
  // Written back only now, since every neuron's sums read the whole previous state.
  for (std::size_t i = 0; i < n; ++i) state[i] = h[i];
}

std::optional<RnnModel> RnnModel::from_bytes(std::span<const std::uint8_t> bytes) {
  auto input_dense = read_dense(bytes);
  if (!input_dense) return std::nullopt;
  auto vad_gru = GruLayer::from_bytes(bytes);
  if (!vad_gru) return std::nullopt;
  auto noise_gru = GruLayer::from_bytes(bytes);
  if (!noise_gru) return std::nullopt;
  auto denoise_gru = GruLayer::from_bytes(bytes);
  if (!denoise_gru) return std::nullopt;
  auto denoise_output = read_dense(bytes);
  if (!denoise_output) return std::nullopt;
  auto vad_output = read_dense(bytes);
  // Leftover bytes reject the file as well, so a model must match its records exactly.
  if (!vad_output || !bytes.empty()) return std::nullopt;
  // The layers' compute methods check no sizes; these equalities guarantee that the spans
  // compute_rnn passes them fit.
  const bool fits = input_dense->nb_inputs == NB_FEATURES && vad_gru->nb_inputs == input_dense->nb_neurons &&
                    noise_gru->nb_inputs == input_dense->nb_neurons + vad_gru->nb_neurons + NB_FEATURES &&
                    denoise_gru->nb_inputs == vad_gru->nb_neurons + noise_gru->nb_neurons + NB_FEATURES &&
                    denoise_output->nb_inputs == denoise_gru->nb_neurons && denoise_output->nb_neurons == NB_BANDS &&
                    vad_output->nb_inputs == vad_gru->nb_neurons && vad_output->nb_neurons == 1;
  if (!fits) return std::nullopt;
  return RnnModel{std::move(*input_dense), std::move(*vad_gru),        std::move(*noise_gru),
                  std::move(*denoise_gru), std::move(*denoise_output), std::move(*vad_output)};
}

// The state sizes are read from the member `model`, as `m` has already been moved from; `model`
// must therefore be initialised before them.
RnnState::RnnState(RnnModel m)
    : model(std::move(m)),
      vad_gru_state(model.vad_gru.nb_neurons, 0.0f),
      noise_gru_state(model.noise_gru.nb_neurons, 0.0f),
      denoise_gru_state(model.denoise_gru.nb_neurons, 0.0f) {}

float compute_rnn(RnnState& state, std::span<float, 22> gains, std::span<const float, 42> features) {
  const RnnModel& m = state.model;
  // Every count is below 128, so the concatenated inputs fit in 3 * 128 values.
  std::array<float, 384> dense, buffer;
  m.input_dense.compute(std::span(dense).first(m.input_dense.nb_neurons), features);
  // Updates the recurrent state in place, so each call advances the network by one frame, and the
  // later layers see this frame's state rather than the previous one.
  m.vad_gru.compute(state.vad_gru_state, std::span<const float>(dense).first(m.input_dense.nb_neurons));
  float vad = 0.0f;
  m.vad_output.compute(std::span(&vad, 1), state.vad_gru_state);

  auto append = [](float* to, std::span<const float> from) { return std::copy(from.begin(), from.end(), to); };
  // The order dense output, voice state, features is fixed by the weight layout; swapping parts
  // would keep the sizes valid but feed the wrong weights.
  float* end = append(buffer.data(), std::span<const float>(dense).first(m.input_dense.nb_neurons));
  end = append(end, state.vad_gru_state);
  end = append(end, features);
  m.noise_gru.compute(state.noise_gru_state, std::span<const float>(buffer.data(), end));

  // The buffer is refilled from its start, now with both updated states in place of the dense
  // output.
  end = append(buffer.data(), state.vad_gru_state);
  end = append(end, state.noise_gru_state);
  end = append(end, features);
  m.denoise_gru.compute(state.denoise_gru_state, std::span<const float>(buffer.data(), end));
  m.denoise_output.compute(gains, state.denoise_gru_state);
  return vad;
}

}  // namespace tavmir_audio_filter_noise_cancelling::nnnoiseless
