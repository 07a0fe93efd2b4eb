#pragma once

// Graphs that run one frame at a time. A graph whose inputs have a symbolic frame axis "S"
// is parsed with libonnx's protobuf classes, its frame axis followed through every tensor
// (shapes from two runs of ONNX's shape inference with two frame counts), and rewritten once
// so that a run takes a single frame and carries what later frames need in state tensors:
//  - a Pad along S at the start only, feeding a Conv whose kernel spans as many frames, becomes
//    a state input of the last frames, a Concat with the new frame, the Conv without padding
//    along S and a state output of the new last frames;
//  - a forward GRU along S gets its initial state as an input and its last state as an output;
//  - every other node must keep frames apart (elementwise, layout, along other axes); one
//    that mixes frames, or whose effect on the frame axis cannot be followed, is refused with
//    an error naming it and its op type.
// The state tensors are the run state (StreamState): copying it copies the stream, so
// copying a model copies its stream while the sessions stay shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavmir_onnx/runtime.hpp"

namespace tavmir_onnx {

// The streaming axis in a shape.
inline constexpr std::int64_t FRAMES = -1;

struct StreamInput {
  std::string name;
  std::vector<std::int64_t> shape;  // FRAMES at the streaming axis
};

struct StreamOutput {
  std::string name;
  // Checked where the graph's shapes tell: FRAMES for the streaming axis, 0 for any size.
  std::optional<std::vector<std::int64_t>> shape;
};

// A reduction appended to the graph's first output over axis 0, kept with size 1: the
// maximum ("<prefix>_max"), or the sum ("<prefix>_sum") times the constant "ch" of
// 1 / `count` ("<prefix>_div_ch"). The reduced tensor replaces that output.
struct OutputReduction {
  enum class Kind { Max, Mean };
  Kind kind;
  std::int64_t count = 1;
  std::string prefix;
};

struct StreamingGraphSignature {
  std::string name;  // names the graph in errors
  std::vector<StreamInput> inputs;
  std::vector<StreamOutput> outputs;
  std::optional<OutputReduction> reduce_first_output;
};

struct StreamState {
  std::vector<Tensor> tensors;
};

class StreamingGraph {
 public:
  // Rewrites `model` (an ONNX graph) and makes it runnable. Throws tavmir::Error naming the
  // graph for a graph that cannot be read, an input or output that is missing or does not
  // fit its shape, or a node that cannot run one frame at a time.
  static std::shared_ptr<const StreamingGraph> prepare(std::shared_ptr<Runtime> runtime,
                                                       std::span<const std::byte> model,
                                                       StreamingGraphSignature signature);

  // The rewritten graph without running anything (what prepare() hands the runtime).
  static std::string rewrite(std::span<const std::byte> model, const StreamingGraphSignature& signature);

  // The state before the first frame: zeros, or a recurrent layer's initial values.
  StreamState initial_state() const { return initial_; }

  // One frame: the inputs in the signature's order, their streaming axis 1. Returns the outputs in
  // the signature's order and advances `state`.
  std::vector<Tensor> run(StreamState& state, std::span<const TensorRef> inputs) const;

  const StreamingGraphSignature& signature() const { return signature_; }

 private:
  StreamingGraph() = default;

  StreamingGraphSignature signature_;
  std::unique_ptr<Session> session_;
  std::vector<std::string> input_names_;   // the signature's, then the state inputs
  std::vector<std::string> output_names_;  // the signature's (or the reduction), then the state outputs
  StreamState initial_;
};

}  // namespace tavmir_onnx
