/*
 * Checks that a graph rewritten to take one frame per run gives the same output as the plain graph
 * run over the whole sequence. The helpers cut a tensor into single frames and join the outputs
 * again, while a stream state carries what earlier frames left behind from one run to the next.
 * Other tests give the rewriter graphs or signatures it must refuse and compare the full error
 * text. The last one checks the reduction of an output over its channels.
 */
#include "tavmir_onnx/streaming.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <string>

#include "tavmir_base/error.hpp"
#include "tavmir_test_graphs/graphs.hpp"

namespace streaming_test {

using tavmir_onnx::FRAMES;
using tavmir_onnx::StreamingGraph;
using tavmir_onnx::StreamingGraphSignature;
using tavmir_onnx::Tensor;
using tavmir_onnx::TensorRef;

std::vector<std::byte> graph(const std::string& name) {
  return tavmir_test_graphs::read_bytes(tavmir_test_graphs::test_graphs() / "onnx" / (name + ".onnx"));
}

// Multiplies the sizes in [from, to). An empty range gives 1, which lets the callers use the first
// or the last axis without a special case.
std::int64_t product(const std::vector<std::int64_t>& v, std::size_t from, std::size_t to) {
  return std::accumulate(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to),
                         std::int64_t{1}, std::multiplies<>());
}

// Frame `t` of `whole` along `axis`.
Tensor frame(const Tensor& whole, std::size_t axis, std::int64_t t) {
  Tensor out{whole.shape, {}};
  out.shape[axis] = 1;
  // Data is laid out with the last axis fastest, so a frame is one run of `inner` values in each
  // of the `outer` blocks. For shape {1, 2, 9, 8}, axis 2 and t = 3, outer is 2 and inner is 8:
  // the runs start at 24 and at (9 + 3) * 8 = 96.
  const std::int64_t outer = product(whole.shape, 0, axis), inner = product(whole.shape, axis + 1, whole.shape.size());
  const std::int64_t frames = whole.shape[axis];
  for (std::int64_t o = 0; o < outer; ++o) {
    auto from = whole.data.begin() + (o * frames + t) * inner;
    out.data.insert(out.data.end(), from, from + inner);
  }
  return out;
}

// Appends a one-frame tensor to `whole` along `axis`.
void append(Tensor& whole, const Tensor& one, std::size_t axis) {
  // An empty shape marks a tensor that holds nothing yet, so a default Tensor can start the
  // joining.
  if (whole.shape.empty()) {
    whole = one;
    return;
  }
  const std::int64_t outer = product(one.shape, 0, axis), inner = product(one.shape, axis + 1, one.shape.size());
  const std::int64_t frames = whole.shape[axis];
  std::vector<float> data;
  // The new frame goes after the old ones within each outer block. With two channels, three frames
  // and eight bins, each channel takes 24 old values and then 8 new ones; adding all 16 at the end
  // would put the first channel's frame among the second's.
  for (std::int64_t o = 0; o < outer; ++o) {
    auto w = whole.data.begin() + o * frames * inner;
    data.insert(data.end(), w, w + frames * inner);
    auto f = one.data.begin() + o * inner;
    data.insert(data.end(), f, f + inner);
  }
  whole.data = std::move(data);
  whole.shape[axis] += 1;
}

float max_difference(const Tensor& a, const Tensor& b) {
  EXPECT_EQ(a.shape, b.shape);
  // EXPECT_EQ reports a mismatch but carries on, so this keeps the loop within both buffers.
  // Infinity then fails whatever bound the caller sets.
  if (a.data.size() != b.data.size()) return INFINITY;
  float d = 0.0f;
  for (std::size_t i = 0; i < a.data.size(); ++i) d = std::max(d, std::fabs(a.data[i] - b.data[i]));
  return d;
}

class StreamingGraphTest : public testing::Test {
 protected:
  void SetUp() override { tavmir_test_graphs::use_bundled_runtime(); }
};

// Covers graphs whose output at one frame depends on earlier frames, and one that works along
// frequency only. Agreement over the whole sequence shows that the state starts right and is
// carried right.
TEST_F(StreamingGraphTest, OneFrameRunsEqualOneWholeSequenceRun) {
  struct Case {
    std::string graph;
    std::vector<std::int64_t> input;  // FRAMES at the frame axis
    std::size_t output_axis;
  };
  const Case cases[] = {
      {"pad_conv", {1, 2, FRAMES, 8}, 2},        // a causal pad of 2 frames before a 3x3 kernel
      {"grouped_conv", {1, 4, FRAMES, 6}, 2},    // grouped, then dilated by 2: two delay lines
      {"conv_transpose", {1, 4, FRAMES, 8}, 2},  // along frequency only
      {"gru", {1, FRAMES, 6}, 1},                // two GRUs between transposes
  };
  constexpr std::int64_t kFrames = 9;
  // The fixed seed repeats the same inputs on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    // The position of the FRAMES marker is the frame axis: {1, FRAMES, 6} gives 1. No earlier size
    // may equal the marker.
    const auto axis = static_cast<std::size_t>(std::find(c.input.begin(), c.input.end(), FRAMES) - c.input.begin());
    Tensor whole_input{c.input, {}};
    // The marker has to be replaced by a real length before the sizes are multiplied. {1, 2,
    // FRAMES, 8} becomes 2 * 9 * 8 = 144 values.
    whole_input.shape[axis] = kFrames;
    whole_input.data.resize(static_cast<std::size_t>(product(whole_input.shape, 0, whole_input.shape.size())));
    for (float& v : whole_input.data) v = normal(random);

    auto bytes = graph(c.graph);
    tavmir_onnx::Session original(tavmir_onnx::runtime(), bytes, c.graph);
    std::vector<std::string> in{"x"}, out{"y"};
    std::vector<TensorRef> inputs{whole_input};
    Tensor expected = original.run(in, inputs, out).at(0);

    // Built from the same bytes as the reference session, but with the frame axis still marked in
    // the input shape. The output's shape is left undeclared and no reduction is asked for.
    auto streaming =
        StreamingGraph::prepare(tavmir_onnx::runtime(), bytes, {c.graph, {{"x", c.input}}, {{"y", {}}}, {}});
    tavmir_onnx::StreamState state = streaming->initial_state();
    std::optional<tavmir_onnx::StreamState> copy;
    Tensor actual, continued;
    // Frames have to go in order, since each run relies on the state left by the one before.
    for (std::int64_t t = 0; t < kFrames; ++t) {
      Tensor x = frame(whole_input, axis, t);
      std::vector<TensorRef> one{x};
      Tensor y = streaming->run(state, one).at(0);
      append(actual, y, c.output_axis);
      // Runs second on the same frame, so state shared between the two copies would already have
      // moved on and the outputs would differ.
      if (copy) {
        // A copy of the run state continues the stream exactly as the original does.
        Tensor y2 = streaming->run(*copy, one).at(0);
        EXPECT_EQ(y2.data, y.data) << "frame " << t;
      }
      // Taken after frame 3 has run, so the copy is first used on frame 4 and is compared on
      // frames 4 to 8.
      if (t == 3) copy = state;
    }
    // The reference comes from a differently shaped computation, so small rounding differences are
    // allowed here, while the copied state above must match exactly.
    EXPECT_LE(max_difference(actual, expected), 1e-5f);
  }
}

// Only the outcome matters, so the rewritten graph is dropped. "rewritten" matches no expected
// error, so a graph accepted by mistake fails the comparison.
std::string rewrite_error(const std::string& name, const StreamingGraphSignature& signature) {
  try {
    StreamingGraph::rewrite(graph(name), signature);
  } catch (const tavmir::Error& e) {
    return std::string(e.text());
  }
  return "rewritten";
}

TEST_F(StreamingGraphTest, RefusesANodeThatMixesFramesByName) {
  struct Case {
    std::string graph;
    std::string error;
  };
  // In each of these, an output frame would need later frames or the number of frames would
  // change. The unpadded kernel of 3, for example, turns 9 frames into 7, and a pad of 1 after
  // needs a frame that has not arrived.
  const Case cases[] = {
      {"refuse_reduce", "node \"mean_over_frames\" (ReduceMean) reduces across frames"},
      {"refuse_conv",
       "node \"valid_conv\" (Conv) mixes frames along S (kernel 3, stride 1, padding 0/0 along the frames)"},
      {"refuse_pad_after", "node \"centred_pad\" (Pad) pads along the frames (1 before, 1 after)"},
      {"refuse_concat", "node \"frames_twice\" (Concat) joins tensors along the frame axis"},
      {"refuse_backwards_gru", "node \"reverse_gru\" (GRU) runs backwards over the frames"},
  };
  for (const Case& c : cases) {
    // One signature serves all the graphs. The prefix comes from its name "g" and not from the
    // file, while the node's name comes from the graph.
    EXPECT_EQ(rewrite_error(c.graph, {"g", {{"x", {1, 1, FRAMES, 4}}}, {{"y", {}}}, {}}), "Graph g: " + c.error);
  }
}

TEST_F(StreamingGraphTest, InputsAndOutputsMustFitTheSignature) {
  struct Case {
    StreamingGraphSignature signature;
    std::string error;
  };
  // Each case departs from the pad_conv graph in one respect, so the message can be tied to it.
  // Messages give the graph's own value first and the signature's as expected: three sizes listed
  // for an input of rank 4 read "has rank 4, expected 3".
  const Case cases[] = {
      {{"g", {{"feat", {1, 2, FRAMES, 8}}}, {{"y", {}}}, {}}, "Graph g has no input \"feat\""},
      {{"g", {{"x", {1, 2, FRAMES}}}, {{"y", {}}}, {}}, "Graph g: input \"x\" has rank 4, expected 3"},
      {{"g", {{"x", {1, 2, FRAMES, 9}}}, {{"y", {}}}, {}}, "Graph g: input \"x\" has size 8 at axis 3, expected 9"},
      {{"g", {{"x", {1, 2, FRAMES, 8}}}, {{"m", {}}}, {}}, "Graph g has no output \"m\""},
      {{"g", {{"x", {1, 2, FRAMES, 8}}}, {{"y", std::vector<std::int64_t>{1, 5, FRAMES, 8}}}, {}},
       "Graph g: output \"y\" has size 4 at axis 1, expected 5"},
      {{"g", {}, {{"y", {}}}, {}}, "Graph g has an input \"x\" that is not given"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_error("pad_conv", c.signature), c.error);

  try {
    // ONNX models are protobuf, where a byte of 0xff says that the number goes on, so not even the
    // first field tag can end.
    std::vector<std::byte> garbage(100, std::byte{0xff});
    StreamingGraph::rewrite(garbage, {"g", {}, {}, {}});
    FAIL();
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(e.text(), "Graph g cannot be read: it is not an ONNX model");
  }
}

// The reduction works on the graph's output, after negatives have become 0. For the second value
// the mean is (0 + 6) / 2 = 3, where averaging the inputs -2 and 6 would give 2.
TEST_F(StreamingGraphTest, ReducesTheFirstOutputOverChannels) {
  using Kind = tavmir_onnx::OutputReduction::Kind;
  struct Case {
    std::int64_t channels;
    std::optional<tavmir_onnx::OutputReduction> reduction;
    std::vector<std::int64_t> shape;
    std::vector<float> expected;
  };
  // Two channels of four values: {1, -2, 3, 4} and {5, 6, -7, 8}. The expected maxima and means
  // are exact in float, so they can be compared without a tolerance.
  const std::vector<float> two = {1, -2, 3, 4, 5, 6, -7, 8};
  const Case cases[] = {
      {2, std::nullopt, {2, 1, 1, 4}, {1, 0, 3, 4, 5, 6, 0, 8}},
      {2, tavmir_onnx::OutputReduction{Kind::Max, 2, "reduce_mask"}, {1, 1, 1, 4}, {5, 6, 3, 8}},
      {2, tavmir_onnx::OutputReduction{Kind::Mean, 2, "reduce_mask"}, {1, 1, 1, 4}, {3, 3, 1.5, 6}},
      {1, tavmir_onnx::OutputReduction{Kind::Mean, 1, "reduce_mask"}, {1, 1, 1, 4}, {1, 0, 3, 4}},
  };
  for (const Case& c : cases) {
    auto g = StreamingGraph::prepare(tavmir_onnx::runtime(), graph("mask"),
                                     {"mask", {{"x", {c.channels, 1, FRAMES, 4}}}, {{"m", {}}}, c.reduction});
    // Channels are the first axis, so the one-channel case takes just the first four values. Its
    // mean is then the channel itself.
    Tensor x{{c.channels, 1, 1, 4}, std::vector<float>(two.begin(), two.begin() + 4 * c.channels)};
    auto state = g->initial_state();
    std::vector<TensorRef> inputs{x};
    Tensor m = g->run(state, inputs).at(0);
    // A reduced output keeps its channel axis with size 1, so the rank stays 4.
    EXPECT_EQ(m.shape, c.shape);
    EXPECT_EQ(m.data, c.expected);
  }
}

}  // namespace streaming_test
