#pragma once

// The recurrent network of the RNN denoiser and its model file: six layer records of signed
// bytes, no header; any file whose layer sizes fit together is accepted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavmir_audio_filter_noise_cancelling::nnnoiseless {

inline constexpr float WEIGHTS_SCALE = 1.0f / 256.0f;

enum class Activation : std::uint8_t { Tanh = 0, Sigmoid = 1, Relu = 2 };

float tansig(float x);
float sigmoid(float x);

struct DenseLayer {
  std::size_t nb_inputs = 0;
  std::size_t nb_neurons = 0;
  Activation activation = Activation::Tanh;
  std::vector<std::int8_t> input_weights;  // input j of neuron i at j * nb_neurons + i
  std::vector<std::int8_t> bias;

  void compute(std::span<float> output, std::span<const float> input) const;
};

struct GruLayer {
  std::size_t nb_inputs = 0;
  std::size_t nb_neurons = 0;
  Activation activation = Activation::Tanh;
  std::vector<std::int8_t> input_weights;      // nb_inputs rows of 3 * nb_neurons (z, r, candidate)
  std::vector<std::int8_t> recurrent_weights;  // nb_neurons rows of 3 * nb_neurons
  std::vector<std::int8_t> bias;               // 3 * nb_neurons

  // One GRU record from the front of `bytes`, advancing it; nothing when it is incomplete
  // or malformed.
  static std::optional<GruLayer> from_bytes(std::span<const std::uint8_t>& bytes);
  void compute(std::span<float> state, std::span<const float> input) const;
};

struct RnnModel {
  DenseLayer input_dense;
  GruLayer vad_gru;
  GruLayer noise_gru;
  GruLayer denoise_gru;
  DenseLayer denoise_output;
  DenseLayer vad_output;

  static std::optional<RnnModel> from_bytes(std::span<const std::uint8_t> bytes);
};

struct RnnState {
  explicit RnnState(RnnModel model);
  RnnModel model;
  std::vector<float> vad_gru_state;
  std::vector<float> noise_gru_state;
  std::vector<float> denoise_gru_state;
};

// The 22 band gains from the 42 features; returns the voice-activity probability.
float compute_rnn(RnnState& state, std::span<float, 22> gains, std::span<const float, 42> features);

}  // namespace tavmir_audio_filter_noise_cancelling::nnnoiseless
