// The rewrite of a graph over a frame axis "S" into one that runs a frame at a time, and
// the runs of the rewritten graph.
//
// The analysis follows the frame axis of every tensor from the graph's inputs: which axis
// of it holds the frames, or none. Shapes come from ONNX's own shape inference with "S"
// kept symbolic; a node's rule says whether it keeps frames apart and where the frame axis
// of its outputs is. Values computed from the shape of a framed tensor (the number of
// frames) may only shape other tensors, never mix into their values.

#include "tavmir_onnx/streaming.hpp"

#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "tavmir_base/error.hpp"

namespace tavmir_onnx {

namespace {

using onnx::AttributeProto;
using onnx::GraphProto;
using onnx::ModelProto;
using onnx::NodeProto;
using onnx::TensorProto;
using onnx::TensorShapeProto;
using onnx::ValueInfoProto;

// The symbolic size that marks the frame axis. fix_inputs writes it into the input shapes, probe
// swaps it for a number, and finish_signature turns it into 1.
constexpr const char* kFrameAxis = "S";

// One dimension as the analysis knows it.
struct Dim {
  // Unknown covers both a size that inference did not find and one that depends on the frames in
  // another way, such as 2*S. Only Value carries a usable number.
  enum class Kind { Unknown, Value, Frames } kind = Kind::Unknown;
  std::int64_t value = 0;
};
using Shape = std::vector<Dim>;

// What a rewrite adds for one stateful node.
struct PadConvPlan {
  int pad_node;
  int conv_node;
  int axis;
  std::int64_t frames;  // kept in the state
  Shape input_shape;    // of the Pad's input
};

// Describes one GRU whose hidden state moves to graph inputs and outputs. The product of
// state_shape equals initial.size(), because both are built from the same batch and hidden size.
struct GruPlan {
  int node;
  std::vector<std::int64_t> state_shape;
  std::vector<float> initial;
};

// A causal Pad that has been seen while the Conv that must absorb its frames has not. It becomes a
// PadConvPlan in analyse_conv, or a refusal at the end of analyse.
struct PendingPad {
  int node;
  int axis;
  std::int64_t frames;
};

// ONNX writes its standard operator set either as an empty domain or as "ai.onnx", so both
// spellings must count as the same.
bool is_default_domain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// Writes a shape for an error message, for example "1, S, ?, 64" for a known size, the frames, an
// unknown size and another known size.
std::string shape_text(const Shape& shape) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    switch (shape[i].kind) {
      case Dim::Kind::Unknown:
        out += "?";
        break;
      case Dim::Kind::Value:
        out += std::to_string(shape[i].value);
        break;
      case Dim::Kind::Frames:
        out += kFrameAxis;
        break;
    }
  }
  return out;
}

// A tensor without a shape and a scalar both give an empty result here; call has_shape first where
// the two must be told apart.
Shape shape_of(const onnx::TypeProto& type) {
  Shape out;
  if (!type.has_tensor_type() || !type.tensor_type().has_shape()) return out;
  for (const auto& d : type.tensor_type().shape().dim()) {
    if (d.has_dim_value()) {
      out.push_back({Dim::Kind::Value, d.dim_value()});
    } else if (d.has_dim_param() && d.dim_param() == kFrameAxis) {
      out.push_back({Dim::Kind::Frames, 0});
    } else {
      out.push_back({});
    }
  }
  return out;
}

bool has_shape(const onnx::TypeProto& type) { return type.has_tensor_type() && type.tensor_type().has_shape(); }

// Copies with memcpy because the bytes of a string need not be aligned for T. The length is
// rounded down, so trailing bytes that do not fill a whole T are ignored.
template <typename T>
std::vector<T> raw_values(const TensorProto& t) {
  const std::string& raw = t.raw_data();
  std::vector<T> out(raw.size() / sizeof(T));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(T));
  return out;
}

// Tensor values sit either in raw_data or in the typed field, so both are read. INT32 is widened
// to 64 bits, and another element type gives nullopt, which callers treat as "not constant".
std::optional<std::vector<std::int64_t>> ints_of(const TensorProto& t) {
  switch (t.data_type()) {
    case TensorProto::INT64:
      if (t.has_raw_data()) return raw_values<std::int64_t>(t);
      return std::vector<std::int64_t>(t.int64_data().begin(), t.int64_data().end());
    case TensorProto::INT32: {
      std::vector<std::int32_t> v = t.has_raw_data()
                                        ? raw_values<std::int32_t>(t)
                                        : std::vector<std::int32_t>(t.int32_data().begin(), t.int32_data().end());
      return std::vector<std::int64_t>(v.begin(), v.end());
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<float>> floats_of(const TensorProto& t) {
  if (t.data_type() != TensorProto::FLOAT) return std::nullopt;
  if (t.has_raw_data()) return raw_values<float>(t);
  return std::vector<float>(t.float_data().begin(), t.float_data().end());
}

// The returned pointer points into the node and lasts only as long as the node and its attribute
// list stay unchanged.
const AttributeProto* attribute(const NodeProto& node, const std::string& name) {
  for (const auto& a : node.attribute()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

std::int64_t attr_int(const NodeProto& node, const std::string& name, std::int64_t fallback) {
  const AttributeProto* a = attribute(node, name);
  return a != nullptr ? a->i() : fallback;
}

// A missing attribute gives nullopt while one that is present but empty gives an empty vector.
// axes_of relies on this difference.
std::optional<std::vector<std::int64_t>> attr_ints(const NodeProto& node, const std::string& name) {
  const AttributeProto* a = attribute(node, name);
  if (a == nullptr) return std::nullopt;
  return std::vector<std::int64_t>(a->ints().begin(), a->ints().end());
}

std::string attr_string(const NodeProto& node, const std::string& name, const std::string& fallback) {
  const AttributeProto* a = attribute(node, name);
  return a != nullptr ? a->s() : fallback;
}

// Rewrites the model it is given in place. The analysis fills maps keyed by tensor name and lists
// of plans keyed by node index; apply then uses those plans. One object is meant for one run,
// since the maps are not cleared between runs.
class Rewriter {
 public:
  Rewriter(ModelProto& model, const StreamingGraphSignature& signature)
      : model_(model), graph_(*model.mutable_graph()), signature_(signature) {}

  // The three state vectors run in parallel: entry i of each belongs to the same state.
  // StreamingGraph::run depends on that order when it feeds the new states back.
  struct Result {
    std::vector<std::string> outputs;
    std::vector<std::string> state_inputs;
    std::vector<std::string> state_outputs;
    std::vector<Tensor> initial;
  };

  // The order matters. The inputs must carry "S" before the shapes are probed, and the analysis
  // needs both shapes and index. Nodes are changed only in apply, after every refusal of the
  // analysis has had its chance. The clean-up comes last because it drops initializers that apply
  // still reads.
  Result run() {
    read_opset();
    fix_inputs();
    check_outputs_exist();
    infer_shapes();
    index_graph();
    analyse();
    check_output_shapes();
    Result result = apply();
    finish_signature();
    return result;
  }

 private:
  // Throws, so callers may rely on whatever they checked being true afterwards. The tests on
  // optionals that precede a dereference depend on this.
  [[noreturn]] void fail(const std::string& text) const {
    // "Graph enc has no input ..." but "Graph enc: node ...".
    const bool says_has = text.rfind("has ", 0) == 0;
    throw tavmir::Error("Graph " + signature_.name + (says_has ? " " : ": ") + text);
  }
  // Names the node by its own name, else by its first output, else by its index, as in "#12", so
  // that even an unnamed node can be found in the model.
  [[noreturn]] void refuse(int index, const std::string& why) const {
    const NodeProto& node = graph_.node(index);
    std::string name =
        !node.name().empty() ? node.name() : (node.output_size() > 0 ? node.output(0) : "#" + std::to_string(index));
    fail("node \"" + name + "\" (" + node.op_type() + ") " + why);
  }

  // A model that imports no default operator set leaves opset_ at 0 and is refused too. Later
  // steps compare opset_ to choose between attributes and inputs, so it has to be known first.
  void read_opset() {
    for (const auto& op : model_.opset_import()) {
      if (is_default_domain(op.domain())) opset_ = op.version();
    }
    if (opset_ < 10) fail("its opset " + std::to_string(opset_) + " is older than 10");
  }

  // The declared inputs get the signature's shapes, the frame axis as "S".
  void fix_inputs() {
    // A model may list its initializers among the graph inputs as well. Those have a value already
    // and need no entry in the signature.
    std::set<std::string> initializer_names;
    for (const auto& init : graph_.initializer()) initializer_names.insert(init.name());
    std::set<std::string> given;
    for (const StreamInput& in : signature_.inputs) {
      given.insert(in.name);
      ValueInfoProto* found = nullptr;
      for (auto& vi : *graph_.mutable_input()) {
        if (vi.name() == in.name) found = &vi;
      }
      if (found == nullptr) fail("has no input \"" + in.name + "\"");
      if (found->type().has_tensor_type() && found->type().tensor_type().elem_type() != TensorProto::FLOAT) {
        fail("input \"" + in.name + "\" is not a float tensor");
      }
      if (has_shape(found->type())) {
        Shape declared = shape_of(found->type());
        if (declared.size() != in.shape.size()) {
          fail("input \"" + in.name + "\" has rank " + std::to_string(declared.size()) + ", expected " +
               std::to_string(in.shape.size()));
        }
        for (std::size_t a = 0; a < declared.size(); ++a) {
          // Only two fixed sizes can contradict each other. A symbolic or unknown size in the
          // model, and the frame axis of the signature, are accepted as they are.
          if (in.shape[a] != FRAMES && declared[a].kind == Dim::Kind::Value && declared[a].value != in.shape[a]) {
            fail("input \"" + in.name + "\" has size " + std::to_string(declared[a].value) + " at axis " +
                 std::to_string(a) + ", expected " + std::to_string(in.shape[a]));
          }
        }
      }
      auto* tensor = found->mutable_type()->mutable_tensor_type();
      tensor->set_elem_type(TensorProto::FLOAT);
      TensorShapeProto* shape = tensor->mutable_shape();
      shape->clear_dim();
      int frame_axes = 0;
      for (std::int64_t size : in.shape) {
        auto* d = shape->add_dim();
        if (size == FRAMES) {
          d->set_dim_param(kFrameAxis);
          ++frame_axes;
        } else {
          d->set_dim_value(size);
        }
      }
      // index_graph looks up the position of the one frame axis without checking for a miss. A
      // signature shape with no frame axis, or with two, must therefore stop here.
      if (frame_axes != 1) fail("input \"" + in.name + "\" must have exactly one frame axis");
    }
    // An input that is neither in the signature nor an initializer could not be fed when the graph
    // runs, so it is refused by name now.
    for (const auto& vi : graph_.input()) {
      if (!given.contains(vi.name()) && !initializer_names.contains(vi.name())) {
        fail("has an input \"" + vi.name() + "\" that is not given");
      }
    }
  }

  // Besides checking the names, this rebuilds the output list in the signature's order and drops
  // the outputs that were not asked for.
  void check_outputs_exist() {
    std::set<std::string> declared;
    for (const auto& vi : graph_.output()) declared.insert(vi.name());
    for (const StreamOutput& out : signature_.outputs) {
      if (!declared.contains(out.name)) fail("has no output \"" + out.name + "\"");
    }
    // Only the outputs asked for stay; their shapes are inferred afresh.
    google::protobuf::RepeatedPtrField<ValueInfoProto> kept;
    for (const StreamOutput& out : signature_.outputs) {
      for (const auto& vi : graph_.output()) {
        if (vi.name() == out.name) {
          ValueInfoProto copy = vi;
          // A shape declared for the whole sequence could clash with the sizes that the two probes
          // infer.
          if (copy.type().has_tensor_type()) copy.mutable_type()->mutable_tensor_type()->clear_shape();
          *kept.Add() = std::move(copy);
          break;
        }
      }
    }
    graph_.mutable_output()->Swap(&kept);
  }

  // Shapes come from two runs of ONNX's shape inference with the frames set to two unusual
  // numbers: a size that is the same in both is known, one that is those numbers is the
  // frame axis (also after a convolution, which loses a symbolic size), and any other
  // difference is a size that depends on the frames in another way.
  void infer_shapes() {
    // Shapes stored in the model may name the frame axis differently or fix it to the exporter's
    // length, so they are thrown away before inference.
    graph_.clear_value_info();
    const auto a = probe(kProbeA);
    const auto b = probe(kProbeB);
    for (const auto& [name, dims_a] : a) {
      auto other = b.find(name);
      // A tensor whose rank differs between the probes, or that only one of them knows, gets no
      // entry in shapes_. need_rank later refuses a node that depends on it.
      if (other == b.end() || other->second.size() != dims_a.size()) continue;
      Shape shape;
      for (std::size_t i = 0; i < dims_a.size(); ++i) {
        const auto& da = dims_a[i];
        const auto& db = other->second[i];
        // Sizes 64 and 64 give the value 64, and 7919 and 7907 give the frames. A size of S+2
        // gives 7921 and 7909, matches neither rule and becomes unknown, as does a size missing
        // from either run.
        if (da && db && *da == *db) {
          shape.push_back({Dim::Kind::Value, *da});
        } else if (da && db && *da == kProbeA && *db == kProbeB) {
          shape.push_back({Dim::Kind::Frames, 0});
        } else {
          shape.push_back({});
        }
      }
      shapes_[name] = std::move(shape);
    }
  }

  // The two numbers must differ, or the frame axis would look like a fixed size. A real dimension
  // equal to one of them is still told apart, because it would be the same in both runs.
  static constexpr std::int64_t kProbeA = 7919;
  static constexpr std::int64_t kProbeB = 7907;

  // Runs inference on a copy, with the frame count as a plain number, and returns the sizes by
  // tensor name. The model itself keeps its "S" and can be probed again.
  std::map<std::string, std::vector<std::optional<std::int64_t>>> probe(std::int64_t frames) {
    ModelProto copy = model_;
    for (auto& vi : *copy.mutable_graph()->mutable_input()) {
      if (!vi.type().has_tensor_type()) continue;
      for (auto& d : *vi.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim()) {
        if (d.has_dim_param() && d.dim_param() == kFrameAxis) d.set_dim_value(frames);
      }
    }
    try {
      // The last argument turns on data propagation, which lets inference follow sizes that are
      // computed inside the graph, for instance a Reshape target built from a Shape node.
      onnx::ShapeInferenceOptions options(false, 0, true);
      onnx::shape_inference::InferShapes(copy, onnx::OpSchemaRegistry::Instance(), options);
    } catch (const std::exception& e) {
      fail(std::string("its shapes cannot be inferred: ") + e.what());
    }
    std::map<std::string, std::vector<std::optional<std::int64_t>>> out;
    auto add = [&](const ValueInfoProto& vi) {
      if (!has_shape(vi.type())) return;
      std::vector<std::optional<std::int64_t>> dims;
      for (const auto& d : vi.type().tensor_type().shape().dim()) {
        // A dimension without a number stays in place as nullopt, so the positions of the other
        // axes do not shift.
        dims.push_back(d.has_dim_value() ? std::optional<std::int64_t>(d.dim_value()) : std::nullopt);
      }
      out[vi.name()] = std::move(dims);
    };
    const GraphProto& g = copy.graph();
    for (const auto& vi : g.input()) add(vi);
    for (const auto& vi : g.value_info()) add(vi);
    for (const auto& vi : g.output()) add(vi);
    // Initializers bring their dims with them and are added last, so their exact sizes replace an
    // entry of the same name from the graph inputs.
    for (const auto& init : g.initializer()) {
      std::vector<std::optional<std::int64_t>> dims(init.dims().begin(), init.dims().end());
      out[init.name()] = std::move(dims);
    }
    return out;
  }

  // Builds the lookups that the analysis uses: who makes a tensor, who reads it and which values
  // are constant. It also sets the first frame axes, those of the inputs.
  void index_graph() {
    // These are pointers into graph_. Adding initializers later does not move the existing ones,
    // because a RepeatedPtrField holds its elements by pointer.
    for (const auto& init : graph_.initializer()) constants_[init.name()] = &init;
    for (int i = 0; i < graph_.node_size(); ++i) {
      const NodeProto& node = graph_.node(i);
      for (const auto& out : node.output()) {
        if (!out.empty()) producer_[out] = i;
      }
      for (const auto& in : node.input()) {
        // A node is listed once per use, so a node that reads the same tensor twice counts as two
        // consumers.
        if (!in.empty()) consumers_[in].push_back(i);
      }
      // A Constant node holds its value in one of several attributes. Tensors and integers are
      // recorded; a constant given in another form stays unknown, and a rule that needs its value
      // then refuses.
      if (node.op_type() == "Constant" && is_default_domain(node.domain()) && node.output_size() == 1) {
        if (const AttributeProto* value = attribute(node, "value"); value != nullptr && value->has_t()) {
          constants_[node.output(0)] = &value->t();
        } else if (const AttributeProto* ints = attribute(node, "value_ints"); ints != nullptr) {
          const_ints_[node.output(0)] = std::vector<std::int64_t>(ints->ints().begin(), ints->ints().end());
        } else if (const AttributeProto* one = attribute(node, "value_int"); one != nullptr) {
          const_ints_[node.output(0)] = std::vector<std::int64_t>{one->i()};
        }
      }
    }
    for (const StreamInput& in : signature_.inputs) {
      auto it = std::find(in.shape.begin(), in.shape.end(), FRAMES);
      // The iterator cannot be at the end, because fix_inputs has made sure that every shape of
      // the signature has exactly one frame axis.
      frame_axis_[in.name] = static_cast<int>(it - in.shape.begin());
    }
  }

  // An empty name stands for an omitted optional input. The result is nullopt both for that and
  // for a tensor computed in the graph, so callers that treat the two differently must test the
  // name themselves.
  std::optional<std::vector<std::int64_t>> const_ints(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    if (auto it = const_ints_.find(name); it != const_ints_.end()) return it->second;
    if (auto it = constants_.find(name); it != constants_.end()) return ints_of(*it->second);
    return std::nullopt;
  }

  std::optional<std::vector<float>> const_floats(const std::string& name) const {
    if (auto it = constants_.find(name); it != constants_.end()) return floats_of(*it->second);
    return std::nullopt;
  }

  std::optional<int> rank(const std::string& name) const {
    auto it = shapes_.find(name);
    if (it == shapes_.end()) return std::nullopt;
    // An inferred rank of 0 may also mean "unknown" for a tensor that has frames.
    if (it->second.empty() && frame_axis_.contains(name)) return std::nullopt;
    return static_cast<int>(it->second.size());
  }

  // For rules that cannot place the frame axis without the rank: refuses the node instead of
  // guessing.
  int need_rank(int node, const std::string& name) const {
    std::optional<int> r = rank(name);
    if (!r) refuse(node, "works on \"" + name + "\", whose shape is not known");
    return *r;
  }

  // No value means that the tensor has no frame axis. It does not mean that the axis is unknown,
  // since analyse_framed refuses a node whose axis it cannot place.
  std::optional<int> frames_of(const std::string& name) const {
    auto it = frame_axis_.find(name);
    if (it == frame_axis_.end()) return std::nullopt;
    return it->second;
  }

  // Axes from an attribute, else from a constant input; nullopt when that input is not constant.
  std::optional<std::vector<std::int64_t>> axes_of(const NodeProto& node, const std::string& attr, int input) const {
    // Operators moved their axes from an attribute to an input in later operator sets, so both
    // places are read. With neither present the result is an empty list, and the caller decides
    // what that means for its operator.
    if (auto a = attr_ints(node, attr)) return a;
    if (node.input_size() > input && !node.input(input).empty()) return const_ints(node.input(input));
    return std::vector<std::int64_t>{};
  }

  // Turns an axis counted from the end into one counted from the front: -1 with rank 3 becomes 2.
  // It does not check the range.
  static int normalise(std::int64_t axis, int rank) { return static_cast<int>(axis < 0 ? axis + rank : axis); }

  void set_frames(const std::string& name, int axis) {
    // An omitted optional output has an empty name and must not enter the map, where it would make
    // every omitted input look framed.
    if (!name.empty()) frame_axis_[name] = axis;
  }

  void set_all_outputs(const NodeProto& node, int axis) {
    for (const auto& out : node.output()) set_frames(out, axis);
  }

  // Broadcasting: the frame axis counted from the end is kept.
  void broadcast(int index, const NodeProto& node) {
    // The inferred output rank is the broadcast rank already. Without it, the largest known input
    // rank is used, and a framed input must then have a known rank.
    std::optional<int> out_rank = node.output_size() > 0 ? rank(node.output(0)) : std::nullopt;
    int r = 0;
    if (out_rank) {
      r = *out_rank;
    } else {
      for (const auto& in : node.input()) {
        if (in.empty()) continue;
        std::optional<int> ri = rank(in);
        if (!ri && frames_of(in)) ri = need_rank(index, in);
        if (ri) r = std::max(r, *ri);
      }
    }
    std::optional<int> axis;
    for (const auto& in : node.input()) {
      std::optional<int> t = frames_of(in);
      if (!t) continue;
      // Broadcasting aligns shapes at the end. A framed input of rank 2 with its frames on axis 0
      // in an output of rank 4 gives 4 - 2 + 0 = 2.
      int a = r - need_rank(index, in) + *t;
      // For example [S, 1] with [S] puts the frames on axis 0 for the first and axis 1 for the
      // second. The result would pair each frame with every other frame.
      if (axis && *axis != a) refuse(index, "combines tensors whose frames lie on different axes");
      axis = a;
    }
    // The value is present because analyse_framed is called only for nodes with at least one
    // framed input.
    set_all_outputs(node, *axis);
  }

  // Used where the frame axis cannot be computed from attributes. It reads the answer from the
  // probed shapes and accepts it only if exactly one axis is the frames.
  void follow_by_inference(int index, const NodeProto& node) {
    for (const auto& out : node.output()) {
      if (out.empty()) continue;
      auto it = shapes_.find(out);
      int found = -1, count = 0;
      if (it != shapes_.end()) {
        for (std::size_t a = 0; a < it->second.size(); ++a) {
          if (it->second[a].kind == Dim::Kind::Frames) {
            found = static_cast<int>(a);
            ++count;
          }
        }
      }
      // Going from [1, S, 4, 16] to [1, S, 64] leaves one frame axis, at 1. Merging S with 4 gives
      // a size of 4*S, which is unknown, so the count is 0 and the node is refused.
      if (count != 1) refuse(index, "changes the shape in a way whose frame axis cannot be followed");
      set_frames(out, found);
    }
  }

  // Decides for convolutions and pooling. Frames may lie on the batch axis, or on a spatial axis
  // where the kernel sees one frame at a time. A Conv that looks back is allowed only if a pending
  // Pad supplies exactly its history.
  void analyse_conv(int index, const NodeProto& node, int t) {
    const std::string& op = node.op_type();
    if (node.input_size() > 1 && frames_of(node.input(1))) refuse(index, "takes its weights from the frames");
    // On the batch axis every frame is an item of its own, so kernel, stride and padding do not
    // matter.
    if (t == 0) {
      set_all_outputs(node, 0);
      return;
    }
    if (t == 1) refuse(index, "mixes frames: they lie on its channel axis");
    const int r = need_rank(index, node.input(0));
    const int spatial = r - 2;
    // Attributes such as strides list only the spatial axes, which start at tensor axis 2. Frames
    // on axis 2 are therefore entry 0.
    const int s = t - 2;
    std::int64_t kernel = 0;
    if (auto ks = attr_ints(node, "kernel_shape"); ks && static_cast<int>(ks->size()) == spatial) {
      kernel = (*ks)[s];
    } else if (node.input_size() > 1) {
      // Without kernel_shape the size is taken from the weights, whose spatial axes stand at the
      // same positions as those of the input, hence index t.
      auto it = shapes_.find(node.input(1));
      if (it != shapes_.end() && static_cast<int>(it->second.size()) == r && it->second[t].kind == Dim::Kind::Value) {
        kernel = it->second[t].value;
      }
    }
    if (kernel <= 0) refuse(index, "has a kernel whose size along the frames is not known");
    // Gives the fallback when the attribute is missing or shorter than the wanted position.
    auto pick = [&](const char* name, int at, std::int64_t fallback) {
      auto v = attr_ints(node, name);
      return v && static_cast<int>(v->size()) > at ? (*v)[at] : fallback;
    };
    const std::int64_t stride = pick("strides", s, 1);
    const std::int64_t dilation = pick("dilations", s, 1);
    std::int64_t pad_begin = pick("pads", s, 0);
    // ONNX lists all begins and then all ends. With two spatial axes and s = 0, the begin is entry
    // 0 and the end is entry 2.
    std::int64_t pad_end = pick("pads", s + spatial, 0);
    const std::string auto_pad = attr_string(node, "auto_pad", "NOTSET");
    if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
      // The exact split is not needed: any amount other than zero fails both tests below, so a
      // larger kernel is refused.
      pad_begin = pad_end = kernel - 1;  // only a kernel of 1 is padded by nothing
    } else if (auto_pad == "VALID") {
      pad_begin = pad_end = 0;
    }
    const std::int64_t output_padding = pick("output_padding", s, 0);
    if (attribute(node, "output_shape") != nullptr) refuse(index, "fixes its output shape, frames included");
    // One frame in gives one frame out with no neighbours involved. This holds for transposed
    // convolution and pooling as well as for Conv.
    if (kernel == 1 && stride == 1 && pad_begin == 0 && pad_end == 0 && output_padding == 0) {
      set_all_outputs(node, t);
      return;
    }
    if (op == "Conv" && stride == 1 && pad_begin == 0 && pad_end == 0) {
      auto pending = pending_pads_.find(node.input(0));
      // A kernel of 3 with dilation 2 reaches back (3 - 1) * 2 = 4 frames, so the Pad must add
      // exactly 4. With more or fewer, one new frame would not give one output frame.
      if (pending != pending_pads_.end() && pending->second.axis == t &&
          pending->second.frames == (kernel - 1) * dilation && consumers_[node.input(0)].size() == 1) {
        const NodeProto& pad = graph_.node(pending->second.node);
        auto shape = shapes_.find(pad.input(0));
        if (shape == shapes_.end()) refuse(pending->second.node, "pads a tensor whose shape is not known");
        for (std::size_t a = 0; a < shape->second.size(); ++a) {
          // The kept frames become a graph input of fixed shape, so each axis of the Pad's input
          // other than the frames needs a known size.
          if (static_cast<int>(a) != t && shape->second[a].kind != Dim::Kind::Value) {
            refuse(pending->second.node, "pads a tensor whose shape is not known");
          }
        }
        pad_conv_.push_back({pending->second.node, index, t, pending->second.frames, shape->second});
        // Taking the Pad off the pending list marks it as matched; analyse refuses whatever is
        // left there.
        pending_pads_.erase(pending);
        set_all_outputs(node, t);
        return;
      }
    }
    refuse(index, "mixes frames along " + std::string(kFrameAxis) + " (kernel " + std::to_string(kernel) + ", stride " +
                      std::to_string(stride) + ", padding " + std::to_string(pad_begin) + "/" +
                      std::to_string(pad_end) + " along the frames)");
  }

  // Lets padding on other axes through. Padding in front of the frames is only noted, because
  // whether it is allowed depends on the Conv that follows.
  void analyse_pad(int index, const NodeProto& node, int t) {
    const int r = need_rank(index, node.input(0));
    std::optional<std::vector<std::int64_t>> pads;
    float value = 0.0f;
    // Before operator set 11 the amounts and the value are attributes; from 11 on they are inputs,
    // which must be constant to be judged here.
    if (opset_ < 11) {
      pads = attr_ints(node, "pads");
      if (const AttributeProto* v = attribute(node, "value")) value = v->f();
    } else {
      pads = const_ints(node.input_size() > 1 ? node.input(1) : "");
      if (node.input_size() > 2 && !node.input(2).empty()) {
        auto v = const_floats(node.input(2));
        if (!v || v->size() != 1) refuse(index, "pads with a value that is not constant");
        value = (*v)[0];
      }
    }
    if (!pads) refuse(index, "pads by amounts that are not constant");
    std::vector<std::int64_t> axes;
    if (node.input_size() > 3 && !node.input(3).empty()) {
      auto a = const_ints(node.input(3));
      if (!a) refuse(index, "pads axes that are not constant");
      axes = *a;
    } else {
      for (int a = 0; a < r; ++a) axes.push_back(a);
    }
    // Each padded axis has one begin and one end. The lookups below index up to twice the number
    // of axes and need this to hold.
    if (pads->size() != 2 * axes.size()) refuse(index, "has pads that do not fit its input");
    std::int64_t begin = 0, end = 0;
    for (std::size_t i = 0; i < axes.size(); ++i) {
      // With axes 0, 1, 2, pads 0, 2, 0, 0, 0, 0 and t = 1, begin is entry 1, which is 2, and end
      // is entry 1 + 3 = 4, which is 0.
      if (normalise(axes[i], r) == t) {
        begin = (*pads)[i];
        end = (*pads)[i + axes.size()];
      }
    }
    if (begin == 0 && end == 0) {
      set_all_outputs(node, t);
      return;
    }
    const std::string mode = attr_string(node, "mode", "constant");
    // Only zeros in front qualify, because apply starts the state as zeros in their place. Padding
    // at the end, a negative amount or a mode that copies other frames falls through to the
    // refusal.
    if (end == 0 && begin > 0 && mode == "constant" && value == 0.0f) {
      // Causal padding: allowed only in front of a Conv that consumes exactly these frames.
      pending_pads_[node.output(0)] = {index, t, begin};
      set_all_outputs(node, t);
      return;
    }
    refuse(index, "pads along the frames (" + std::to_string(begin) + " before, " + std::to_string(end) + " after)");
  }

  // Checks that a GRU can be run one frame at a time with its hidden state passed in and out, and
  // records the shape and the first value of that state.
  void analyse_gru(int index, const NodeProto& node, int t) {
    const std::int64_t layout = attr_int(node, "layout", 0);
    // Layout 0 orders the input as sequence, batch, features, and layout 1 as batch, sequence,
    // features. Frames on the batch axis would be run as separate sequences, so they are refused.
    if (t != (layout == 0 ? 0 : 1)) refuse(index, "has its frames on an axis that is not its sequence axis");
    if (attr_string(node, "direction", "forward") != "forward") refuse(index, "runs backwards over the frames");
    for (int i = 1; i < node.input_size(); ++i) {
      if (!node.input(i).empty() && frames_of(node.input(i))) refuse(index, "takes its parameters from the frames");
    }
    if (node.input_size() > 4 && !node.input(4).empty()) refuse(index, "has sequence lengths");
    const std::int64_t hidden = attr_int(node, "hidden_size", 0);
    if (hidden <= 0) refuse(index, "has no hidden_size");
    auto x = shapes_.find(node.input(0));
    const int batch_axis = layout == 0 ? 1 : 0;
    // The state becomes a graph input of fixed shape, so the batch size must be a number by now.
    if (x == shapes_.end() || x->second.size() != 3 || x->second[batch_axis].kind != Dim::Kind::Value) {
      refuse(index, "works on a sequence whose batch size is not known");
    }
    const std::int64_t batch = x->second[batch_axis].value;
    // Output 1 holds the state after the last step. With one frame per run it would be the state
    // after each frame, so a graph that reads it would get another value than over the whole
    // sequence.
    if (node.output_size() > 1 && !node.output(1).empty()) {
      const std::string& last = node.output(1);
      bool is_output = std::any_of(graph_.output().begin(), graph_.output().end(),
                                   [&](const ValueInfoProto& vi) { return vi.name() == last; });
      if (consumers_.contains(last) || is_output) refuse(index, "uses its state after the last frame");
    }
    // The state has one direction. A batch of 2 with 64 hidden units gives {1, 2, 64} in layout 0
    // and {2, 1, 64} in layout 1, with 128 zeros as the start.
    GruPlan plan{
        index, layout == 0 ? std::vector<std::int64_t>{1, batch, hidden} : std::vector<std::int64_t>{batch, 1, hidden},
        std::vector<float>(static_cast<std::size_t>(batch * hidden), 0.0f)};
    if (node.input_size() > 5 && !node.input(5).empty()) {
      const std::string& h0 = node.input(5);
      // A constant initial state becomes the first value of the stream's state. Its element count
      // must match, since apply joins it with plan.state_shape.
      if (auto values = const_floats(h0)) {
        if (values->size() != plan.initial.size()) refuse(index, "has an initial state of another size");
        plan.initial = *values;
      } else if (auto p = producer_.find(h0);
                 p != producer_.end() && graph_.node(p->second).op_type() == "ConstantOfShape") {
        const NodeProto& fill = graph_.node(p->second);
        // The zeros already in the plan stand for this fill, so another fill value is refused.
        // Without the attribute ConstantOfShape fills with zeros, which also fits.
        if (const AttributeProto* v = attribute(fill, "value"); v != nullptr && v->has_t()) {
          auto f = floats_of(v->t());
          if (!f || f->size() != 1 || (*f)[0] != 0.0f) refuse(index, "has an initial state computed in the graph");
        }
      } else {
        refuse(index, "has an initial state computed in the graph");
      }
    }
    grus_.push_back(std::move(plan));
    // Output 0 has an added direction axis, but it comes after the sequence axis in both layouts,
    // so the frames keep their position.
    if (node.output_size() > 0) set_frames(node.output(0), layout == 0 ? 0 : 1);
  }

  // A matrix product sums over the last axis of the first input and the second-to-last axis of the
  // second. Frames must not lie on either; elsewhere they survive.
  void analyse_matmul(int index, const NodeProto& node) {
    const std::string& a = node.input(0);
    const std::string& b = node.input(1);
    std::optional<int> ta = frames_of(a), tb = frames_of(b);
    const int ra = need_rank(index, a), rb = need_rank(index, b);
    // A one-dimensional operand has only the axis that is summed over.
    if (ra < 2 || rb < 2) refuse(index, "contracts the frame axis");
    std::optional<int> out_rank = rank(node.output(0));
    const int r = out_rank ? *out_rank : std::max(ra, rb);
    std::optional<int> axis;
    if (ta) {
      if (*ta == ra - 1) refuse(index, "contracts the frame axis");
      axis = r - ra + *ta;
    }
    if (tb) {
      if (*tb == rb - 2) refuse(index, "contracts the frame axis");
      // The last axis of the second input becomes the last axis of the result: frames on axis 1 of
      // a rank 2 input give axis 2 in a rank 3 result. Its batch axes are aligned from the end, as
      // in broadcasting.
      int at = *tb == rb - 1 ? r - 1 : r - rb + *tb;
      if (axis && *axis != at) refuse(index, "combines tensors whose frames lie on different axes");
      axis = at;
    }
    set_all_outputs(node, *axis);
  }

  // Follows the letter of the frame axis from each framed input into the output term. A letter
  // that is missing there has been summed over.
  void analyse_einsum(int index, const NodeProto& node) {
    std::string equation = attr_string(node, "equation", "");
    equation.erase(std::remove(equation.begin(), equation.end(), ' '), equation.end());
    if (equation.find("...") != std::string::npos) refuse(index, "has an ellipsis, which hides the frame axis");
    std::string lhs = equation, rhs;
    if (auto arrow = equation.find("->"); arrow != std::string::npos) {
      lhs = equation.substr(0, arrow);
      rhs = equation.substr(arrow + 2);
    } else {
      // Without an arrow the output consists of the letters that occur once, in alphabetical
      // order, which the sorted map provides: "ab,bc" gives "ac".
      std::map<char, int> count;
      for (char c : lhs) {
        if (c != ',') ++count[c];
      }
      for (auto [c, n] : count) {
        if (n == 1) rhs += c;
      }
    }
    std::vector<std::string> terms;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= lhs.size(); ++i) {
      // The loop goes one step past the end so that the last term, which has no comma after it, is
      // stored too.
      if (i == lhs.size() || lhs[i] == ',') {
        terms.push_back(lhs.substr(start, i - start));
        start = i + 1;
      }
    }
    std::optional<int> axis;
    for (int i = 0; i < node.input_size() && i < static_cast<int>(terms.size()); ++i) {
      std::optional<int> t = frames_of(node.input(i));
      if (!t) continue;
      if (*t >= static_cast<int>(terms[i].size())) refuse(index, "has an equation that does not fit its inputs");
      // In "bft,fk->btk" with frames on axis 2 of the first input, the letter is t, found at
      // position 1 of the output.
      auto at = rhs.find(terms[i][*t]);
      if (at == std::string::npos) refuse(index, "sums over the frame axis");
      if (axis && *axis != static_cast<int>(at)) refuse(index, "combines tensors whose frames lie on different axes");
      axis = static_cast<int>(at);
    }
    set_all_outputs(node, *axis);
  }

  // A node with a framed input: whether it keeps frames apart, and where its outputs' frames are.
  void analyse_framed(int index, const NodeProto& node, int t) {
    // Operators treated by broadcasting alone: the outputs take the frame axis of the framed
    // inputs, aligned from the end. Adding a name here skips every other check, so the operator
    // must not combine different frames.
    static const std::set<std::string> elementwise = {"Add",
                                                      "Sub",
                                                      "Mul",
                                                      "Div",
                                                      "Pow",
                                                      "Max",
                                                      "Min",
                                                      "Sum",
                                                      "Mean",
                                                      "Where",
                                                      "Equal",
                                                      "Less",
                                                      "Greater",
                                                      "LessOrEqual",
                                                      "GreaterOrEqual",
                                                      "And",
                                                      "Or",
                                                      "Xor",
                                                      "Not",
                                                      "Mod",
                                                      "PRelu",
                                                      "Relu",
                                                      "Sigmoid",
                                                      "Tanh",
                                                      "Exp",
                                                      "Log",
                                                      "Sqrt",
                                                      "Abs",
                                                      "Neg",
                                                      "Reciprocal",
                                                      "Softplus",
                                                      "Softsign",
                                                      "Erf",
                                                      "Identity",
                                                      "Cast",
                                                      "CastLike",
                                                      "Clip",
                                                      "LeakyRelu",
                                                      "Elu",
                                                      "Selu",
                                                      "Celu",
                                                      "HardSigmoid",
                                                      "HardSwish",
                                                      "Floor",
                                                      "Ceil",
                                                      "Round",
                                                      "Sin",
                                                      "Cos",
                                                      "Tan",
                                                      "Asin",
                                                      "Acos",
                                                      "Atan",
                                                      "Sinh",
                                                      "Cosh",
                                                      "Asinh",
                                                      "Acosh",
                                                      "Atanh",
                                                      "IsNaN",
                                                      "IsInf",
                                                      "Sign",
                                                      "Dropout",
                                                      "BatchNormalization",
                                                      "ThresholdedRelu",
                                                      "Mish",
                                                      "Gelu",
                                                      "Shrink"};
    const std::string& op = node.op_type();
    // Most rules below need the rank of the first input, so a node for which it is unknown is
    // refused here. If the first input is omitted, the second one stands in.
    const int r = need_rank(index, node.input(0).empty() ? node.input(1) : node.input(0));
    auto axis_in = [&](std::int64_t a, int rank_for) { return normalise(a, rank_for); };

    if (elementwise.contains(op)) return broadcast(index, node);
    if (op == "Conv" || op == "ConvTranspose" || op == "MaxPool" || op == "AveragePool" || op == "LpPool") {
      // Input 0 is the data. If it has no frames, the frame axis t came from another input, such
      // as the weights.
      if (!frames_of(node.input(0))) refuse(index, "takes its weights from the frames");
      return analyse_conv(index, node, t);
    }
    if (op == "Pad") return analyse_pad(index, node, t);
    if (op == "GRU") return analyse_gru(index, node, t);
    if (op == "MatMul") return analyse_matmul(index, node);
    if (op == "Einsum") return analyse_einsum(index, node);
    if (op == "Transpose") {
      std::vector<std::int64_t> perm = attr_ints(node, "perm").value_or(std::vector<std::int64_t>{});
      if (perm.empty()) {
        // Without a permutation Transpose reverses the axes, so rank 3 gives 2, 1, 0.
        for (int a = r - 1; a >= 0; --a) perm.push_back(a);
      }
      auto at = std::find(perm.begin(), perm.end(), t);
      if (at == perm.end()) refuse(index, "has a permutation without the frame axis");
      // Output axis i takes input axis perm[i], so the new position is where t stands in perm.
      // With perm 0, 2, 1 and t = 2 the frames move to axis 1.
      return set_all_outputs(node, static_cast<int>(at - perm.begin()));
    }
    if (op == "Squeeze") {
      auto axes = axes_of(node, "axes", 1);
      // With no axes listed Squeeze removes each axis of size 1. In the rewritten graph the frame
      // axis has size 1 and would go as well.
      if (!axes || axes->empty()) refuse(index, "squeezes every axis of size 1, the frame axis with it");
      int out = t;
      for (auto a : *axes) {
        int n = axis_in(a, r);
        if (n == t) refuse(index, "removes the frame axis");
        // Each axis removed in front of the frames moves them one place forward: with t = 2 and
        // axes 0 and 1, they end on axis 0.
        if (n < t) --out;
      }
      return set_all_outputs(node, out);
    }
    if (op == "Unsqueeze") {
      auto axes = axes_of(node, "axes", 1);
      if (!axes || axes->empty()) refuse(index, "inserts axes that are not constant");
      // Unsqueeze counts its axes in the output, so negative ones are resolved against the larger
      // rank.
      const int out_rank = r + static_cast<int>(axes->size());
      std::set<int> inserted;
      for (auto a : *axes) inserted.insert(axis_in(a, out_rank));
      // Walks the output positions and counts those that come from the input. With t = 0 and axis
      // 0 inserted, position 0 is skipped and position 1 is the answer.
      int seen = -1;
      for (int p = 0; p < out_rank; ++p) {
        if (inserted.contains(p)) continue;
        if (++seen == t) return set_all_outputs(node, p);
      }
      refuse(index, "inserts axes that do not fit its input");
    }
    if (op == "Reshape" || op == "Flatten") {
      if (op == "Reshape" && frames_of(node.input(1))) refuse(index, "takes its shape from the frames");
      return follow_by_inference(index, node);
    }
    if (op == "Expand") {
      std::optional<int> out_rank = rank(node.output(0));
      int rr = out_rank ? *out_rank : r;
      // Expand may add axes in front, so the frame axis moves by the difference in rank, as in
      // broadcasting.
      return set_all_outputs(node, rr - r + t);
    }
    if (op == "Tile") {
      auto repeats = const_ints(node.input(1));
      if (!repeats || static_cast<int>(repeats->size()) <= t || (*repeats)[t] != 1) refuse(index, "repeats the frames");
      return set_all_outputs(node, t);
    }
    if (op == "Concat") {
      const int a = axis_in(attr_int(node, "axis", 0), r);
      std::optional<int> axis;
      for (const auto& in : node.input()) {
        // Inputs without frames may be joined too, as long as the joined axis is not the frame
        // axis. All framed inputs must agree on where their frames are.
        std::optional<int> ti = frames_of(in);
        if (!ti) continue;
        if (*ti == a) refuse(index, "joins tensors along the frame axis");
        if (axis && *axis != *ti) refuse(index, "combines tensors whose frames lie on different axes");
        axis = ti;
      }
      return set_all_outputs(node, *axis);
    }
    if (op == "Split") {
      if (axis_in(attr_int(node, "axis", 0), r) == t) refuse(index, "splits along the frame axis");
      return set_all_outputs(node, t);
    }
    if (op == "Slice") {
      std::optional<std::vector<std::int64_t>> starts, ends, axes, steps;
      if (opset_ < 10) {
        starts = attr_ints(node, "starts");
        ends = attr_ints(node, "ends");
        axes = attr_ints(node, "axes");
      } else {
        starts = const_ints(node.input(1));
        ends = const_ints(node.input(2));
        if (node.input_size() > 3 && !node.input(3).empty()) axes = const_ints(node.input(3));
        if (node.input_size() > 4 && !node.input(4).empty()) steps = const_ints(node.input(4));
        if (node.input_size() > 3 && !node.input(3).empty() && !axes)
          refuse(index, "slices axes that are not constant");
      }
      // Without an axes input the amounts apply to the first axes in order.
      if (!axes && starts) {
        axes.emplace();
        for (std::size_t i = 0; i < starts->size(); ++i) axes->push_back(static_cast<std::int64_t>(i));
      }
      if (!axes) refuse(index, "slices by amounts that are not constant");
      for (std::size_t i = 0; i < axes->size(); ++i) {
        // Slices on other axes keep the frames apart whatever their amounts are; starts and ends
        // may even be computed when the axes are constant.
        if (axis_in((*axes)[i], r) != t) continue;
        if (!starts || !ends || i >= starts->size() || i >= ends->size()) refuse(index, "slices the frames");
        // Exporters write "to the end" as a very large number. An end of 100 would cut at a fixed
        // frame, which means nothing when one frame arrives at a time.
        const bool whole = (*starts)[i] == 0 && (*ends)[i] >= std::numeric_limits<std::int32_t>::max() &&
                           (!steps || i >= steps->size() || (*steps)[i] == 1);
        if (!whole) refuse(index, "slices the frames");
      }
      return set_all_outputs(node, t);
    }
    if (op == "Gather") {
      const std::optional<int> td = frames_of(node.input(0));
      const std::optional<int> ti = frames_of(node.input(1));
      if (td && ti) refuse(index, "gathers frames by frames");
      const int a = axis_in(attr_int(node, "axis", 0), need_rank(index, node.input(0)));
      if (td) {
        if (*td == a) refuse(index, "gathers along the frame axis");
        // The axes of the indices replace the gathered axis. With frames on axis 2, a gathered
        // axis 1 and a scalar index of rank 0, the frames move to 2 + 0 - 1 = 1.
        return set_all_outputs(node, *td < a ? *td : *td + need_rank(index, node.input(1)) - 1);
      }
      // Only the indices have frames, as in a table lookup per frame. Their axes start at position
      // a in the result, so their frame axis is added to it.
      return set_all_outputs(node, a + *ti);
    }
    if (op == "Softmax" || op == "LogSoftmax" || op == "Hardmax") {
      const int a = axis_in(attr_int(node, "axis", opset_ >= 13 ? -1 : 1), r);
      // From operator set 13 a single axis is normalised. Before that, all axes from a onwards are
      // flattened and normalised together, so frames at a or behind it are refused.
      if (opset_ >= 13 ? t == a : t >= a) refuse(index, "normalises across frames");
      return set_all_outputs(node, t);
    }
    if (op.rfind("Reduce", 0) == 0) {
      auto axes = axes_of(node, "axes", 1);
      if (!axes) refuse(index, "reduces axes that are not constant");
      // An empty list means a reduction over all axes, frames included, unless the node says that
      // it then does nothing.
      if (axes->empty()) {
        if (attr_int(node, "noop_with_empty_axes", 0) == 1) return set_all_outputs(node, t);
        refuse(index, "reduces across frames");
      }
      const bool keep = attr_int(node, "keepdims", 1) != 0;
      int out = t;
      for (auto a : *axes) {
        int n = axis_in(a, r);
        if (n == t) refuse(index, "reduces across frames");
        // A reduced axis in front of the frames shifts them only if it is removed from the shape;
        // with keepdims it stays as size 1.
        if (n < t && !keep) --out;
      }
      return set_all_outputs(node, out);
    }
    if (op == "ArgMax" || op == "ArgMin") {
      const int a = axis_in(attr_int(node, "axis", 0), r);
      if (a == t) refuse(index, "reduces across frames");
      return set_all_outputs(node, attr_int(node, "keepdims", 1) != 0 || a > t ? t : t - 1);
    }
    if (op == "TopK") {
      if (axis_in(attr_int(node, "axis", -1), r) == t) refuse(index, "sorts across frames");
      return set_all_outputs(node, t);
    }
    if (op == "CumSum") {
      auto a = const_ints(node.input(1));
      if (!a || a->size() != 1 || axis_in((*a)[0], r) == t) refuse(index, "sums across frames");
      return set_all_outputs(node, t);
    }
    if (op == "LayerNormalization") {
      // Every axis from the given one to the last is normalised together, so the frame axis must
      // come before it.
      if (t >= axis_in(attr_int(node, "axis", -1), r)) refuse(index, "normalises across frames");
      return set_all_outputs(node, t);
    }
    if (op == "LpNormalization") {
      if (axis_in(attr_int(node, "axis", -1), r) == t) refuse(index, "normalises across frames");
      return set_all_outputs(node, t);
    }
    if (op == "InstanceNormalization") {
      // The statistics are taken over the axes from 2 on, separately for each batch item and
      // channel, so frames on axis 0 or 1 stay apart.
      if (t >= 2) refuse(index, "normalises across frames");
      return set_all_outputs(node, t);
    }
    if (op == "Shape" || op == "Size") {
      // The results are sizes and not framed data. They are marked so that analyse_sized can watch
      // where the number of frames ends up.
      for (const auto& out : node.output()) sized_by_frames_.insert(out);
      return;
    }
    if (op == "LSTM" || op == "RNN") refuse(index, "carries a state across frames, which only GRU may");
    // An operator without a rule is refused, so support for a new one has to be added here on
    // purpose.
    refuse(index, "is not known to keep frames apart");
  }

  // A node without framed inputs that reads values computed from the number of frames.
  void analyse_sized(int index, const NodeProto& node, bool framed) {
    static const std::set<std::string> shape_arithmetic = {
        "Shape", "Size",    "Gather", "Slice",    "Squeeze",    "Unsqueeze", "Concat",    "Cast",      "Add",
        "Sub",   "Mul",     "Div",    "Identity", "Neg",        "Abs",       "Max",       "Min",       "Equal",
        "Where", "Floor",   "Ceil",   "Sqrt",     "ReduceProd", "ReduceSum", "ReduceMax", "ReduceMin", "Mod",
        "Less",  "Greater", "Not",    "And",      "Or",         "Reshape"};
    // Inputs that only give shapes, amounts or indices.
    static const std::map<std::string, int> shaping = {
        {"Reshape", 1},   {"Expand", 1},     {"Tile", 1},      {"Slice", 1},     {"Squeeze", 1},
        {"Unsqueeze", 1}, {"Pad", 1},        {"Split", 1},     {"Resize", 1},    {"Gather", 1},
        {"ReduceSum", 1}, {"ReduceMean", 1}, {"ReduceMax", 1}, {"ReduceMin", 1}, {"ConstantOfShape", 0}};
    const std::string& op = node.op_type();
    // Without framed inputs only arithmetic on sizes is allowed, and its results carry the mark
    // on. This works in the rewritten graph because the same arithmetic then runs on a frame count
    // of 1.
    if (!framed) {
      if (op == "ConstantOfShape") return;  // a constant of the frame's size
      if (shape_arithmetic.contains(op)) {
        for (const auto& out : node.output()) sized_by_frames_.insert(out);
        return;
      }
      refuse(index, "computes values from the number of frames");
    }
    // The number in the table is the first input position that may hold a size. For Reshape it is
    // 1, so a computed shape is fine while a size as data is not. Dividing a framed tensor by the
    // number of frames is refused, as Div is not in the table.
    auto limit = shaping.find(op);
    for (int i = 0; i < node.input_size(); ++i) {
      if (!sized_by_frames_.contains(node.input(i))) continue;
      if (limit == shaping.end() || i < limit->second) refuse(index, "mixes the number of frames into values");
      // An index computed from the number of frames, such as that of the last one, would pick a
      // single frame out of the sequence.
      if (op == "Gather" && frames_of(node.input(0))) {
        const int a = normalise(attr_int(node, "axis", 0), need_rank(index, node.input(0)));
        if (*frames_of(node.input(0)) == a) refuse(index, "gathers along the frame axis");
      }
    }
  }

  // One pass is enough because ONNX requires nodes in topological order: the frame axis of an
  // input is known before a node that reads it is reached.
  void analyse() {
    for (int i = 0; i < graph_.node_size(); ++i) {
      const NodeProto& node = graph_.node(i);
      std::optional<int> t;
      bool sized = false;
      for (const auto& in : node.input()) {
        if (in.empty()) continue;
        // Keeps the axis of the first framed input. Rules that combine several inputs look up each
        // one themselves.
        if (!t) t = frames_of(in);
        if (sized_by_frames_.contains(in)) sized = true;
      }
      if (sized) analyse_sized(i, node, t.has_value());
      // A node that reads no frames gives the same result in every run and needs no rule.
      if (!t) continue;
      if (!is_default_domain(node.domain())) refuse(i, "is not known to keep frames apart");
      analyse_framed(i, node, *t);
    }
    if (!pending_pads_.empty()) {
      refuse(pending_pads_.begin()->second.node,
             "pads along the frames without a Conv that takes exactly that many frames after it");
    }
  }

  // Compares only sizes that are numbers on both sides. A wanted size of zero or below is not
  // checked, nor is an output whose shape was not inferred.
  void check_output_shapes() {
    for (const StreamOutput& out : signature_.outputs) {
      if (!out.shape) continue;
      auto it = shapes_.find(out.name);
      if (it == shapes_.end() || it->second.empty()) continue;
      const Shape& actual = it->second;
      if (actual.size() != out.shape->size()) {
        fail("output \"" + out.name + "\" has rank " + std::to_string(actual.size()) + ", expected " +
             std::to_string(out.shape->size()) + " ([" + shape_text(actual) + "])");
      }
      for (std::size_t a = 0; a < actual.size(); ++a) {
        std::int64_t want = (*out.shape)[a];
        if (want > 0 && actual[a].kind == Dim::Kind::Value && actual[a].value != want) {
          fail("output \"" + out.name + "\" has size " + std::to_string(actual[a].value) + " at axis " +
               std::to_string(a) + ", expected " + std::to_string(want));
        }
      }
    }
  }

  // Returns the base name if it is free, else the first free one of base_1, base_2 and so on.
  std::string fresh(const std::string& base) {
    std::string name = base;
    for (int n = 1; producer_.contains(name) || constants_.contains(name) || shapes_.contains(name); ++n) {
      name = base + "_" + std::to_string(n);
    }
    // Reserves the name, so a second call with the same base gives another one. The -1 is no node
    // index; producer_ may be used only for name checks from here on.
    producer_[name] = -1;
    return name;
  }

  // Adds a one-dimensional INT64 initializer, the form in which ONNX takes axes and amounts. It is
  // not entered in constants_, so const_ints does not find it.
  TensorProto* add_ints(const std::string& name, const std::vector<std::int64_t>& values) {
    TensorProto* t = graph_.add_initializer();
    t->set_name(name);
    t->set_data_type(TensorProto::INT64);
    t->add_dims(static_cast<std::int64_t>(values.size()));
    for (auto v : values) t->add_int64_data(v);
    return t;
  }

  void add_state_input(const std::string& name, const std::vector<std::int64_t>& shape) {
    ValueInfoProto* vi = graph_.add_input();
    vi->set_name(name);
    auto* tensor = vi->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(TensorProto::FLOAT);
    for (auto d : shape) tensor->mutable_shape()->add_dim()->set_dim_value(d);
  }

  // Gives only the element type and leaves the shape open.
  void add_output(const std::string& name) {
    ValueInfoProto* vi = graph_.add_output();
    vi->set_name(name);
    vi->mutable_type()->mutable_tensor_type()->set_elem_type(TensorProto::FLOAT);
  }

  // Carries out the plans. Each state gets an input, an output and a first value, and new nodes
  // are collected on the side so that the node indices in the plans stay valid until the list is
  // rebuilt.
  Result apply() {
    Result result;
    std::map<int, std::vector<NodeProto>> before, after;
    // Counts on through both loops, so the states of the convolutions come before those of the
    // GRUs and their numbers do not repeat.
    int k = 0;
    for (const PadConvPlan& plan : pad_conv_) {
      NodeProto& pad = *graph_.mutable_node(plan.pad_node);
      const std::string x = pad.input(0);
      const std::string state_in = fresh("stream_state_in_" + std::to_string(k));
      const std::string state_out = fresh("stream_state_out_" + std::to_string(k));
      const std::string joined = fresh("stream_frames_" + std::to_string(k));
      // Puts the kept frames in front of the new ones. With 2 kept frames and 1 new one the Conv
      // sees 3, and a kernel of 3 makes exactly one output frame from them.
      NodeProto concat;
      concat.set_op_type("Concat");
      concat.set_name(joined);
      concat.add_input(state_in);
      concat.add_input(x);
      concat.add_output(joined);
      AttributeProto* axis = concat.add_attribute();
      axis->set_name("axis");
      axis->set_type(AttributeProto::INT);
      axis->set_i(plan.axis);
      before[plan.pad_node].push_back(concat);

      NodeProto keep;
      keep.set_op_type("Slice");
      keep.set_name(state_out);
      keep.add_input(joined);
      // A negative start counts from the end, so the slice keeps the last frames of the joined
      // tensor, in this example the last 2 of 3, as the next state.
      keep.add_input(add_ints(fresh(state_out + "_starts"), {-plan.frames})->name());
      keep.add_input(add_ints(fresh(state_out + "_ends"), {std::numeric_limits<std::int64_t>::max()})->name());
      keep.add_input(add_ints(fresh(state_out + "_axes"), {plan.axis})->name());
      keep.add_output(state_out);
      before[plan.pad_node].push_back(keep);

      // The Pad keeps its other axes; along the frames the state now stands for its padding.
      pad.set_input(0, joined);
      const int r = static_cast<int>(plan.input_shape.size());
      if (opset_ < 11) {
        for (auto& a : *pad.mutable_attribute()) {
          // Entry plan.axis is the begin of the frame axis. Its end is zero already, as
          // analyse_pad required.
          if (a.name() == "pads") a.set_ints(plan.axis, 0);
        }
      } else {
        // Dereferencing is fine because analyse_pad refused amounts and axes that are not
        // constant. The changed amounts go into a new initializer, since other nodes may share the
        // old one.
        std::vector<std::int64_t> pads = *const_ints(pad.input(1));
        std::vector<std::int64_t> axes;
        if (pad.input_size() > 3 && !pad.input(3).empty()) {
          axes = *const_ints(pad.input(3));
        } else {
          for (int a = 0; a < r; ++a) axes.push_back(a);
        }
        for (std::size_t i = 0; i < axes.size(); ++i) {
          if (normalise(axes[i], r) == plan.axis) pads[i] = 0;
        }
        pad.set_input(1, add_ints(fresh("stream_pads_" + std::to_string(k)), pads)->name());
      }

      std::vector<std::int64_t> state_shape;
      // An input of [1, 16, S, 64] with 2 kept frames on axis 2 gives a state of [1, 16, 2, 64].
      // Analyse_conv has checked that the other sizes are known.
      for (int a = 0; a < r; ++a) state_shape.push_back(a == plan.axis ? plan.frames : plan.input_shape[a].value);
      add_state_input(state_in, state_shape);
      result.state_inputs.push_back(state_in);
      result.state_outputs.push_back(state_out);
      // Zeros are what the Pad put in front of the first frame, so the first run matches the start
      // of the whole sequence.
      result.initial.push_back(Tensor::zeros(state_shape));
      ++k;
    }
    for (const GruPlan& plan : grus_) {
      NodeProto& gru = *graph_.mutable_node(plan.node);
      const std::string state_in = fresh("stream_state_in_" + std::to_string(k));
      const std::string state_out = fresh("stream_state_out_" + std::to_string(k));
      while (gru.input_size() < 6) gru.add_input("");
      // Input 5 is the initial state of a GRU. The positions before it are filled with empty
      // names, which ONNX reads as omitted.
      gru.set_input(5, state_in);
      while (gru.output_size() < 2) gru.add_output("");
      // Output 1 is the state after the frames of this run. If the model left it unnamed it needs
      // a name to be read; an existing name is kept.
      if (gru.output(1).empty()) gru.set_output(1, fresh("stream_last_" + std::to_string(k)));
      // Gives the state a name of the stream_state_out form without renaming the GRU's own output.
      NodeProto out;
      out.set_op_type("Identity");
      out.set_name(state_out);
      out.add_input(gru.output(1));
      out.add_output(state_out);
      after[plan.node].push_back(out);
      add_state_input(state_in, plan.state_shape);
      result.state_inputs.push_back(state_in);
      result.state_outputs.push_back(state_out);
      result.initial.push_back(Tensor{plan.state_shape, plan.initial});
      ++k;
    }

    // The added nodes must stand next to the ones they serve: Concat and Slice before the Pad that
    // reads their result, Identity after the GRU. This keeps the list in topological order.
    google::protobuf::RepeatedPtrField<NodeProto> nodes;
    for (int i = 0; i < graph_.node_size(); ++i) {
      for (NodeProto& n : before[i]) *nodes.Add() = std::move(n);
      *nodes.Add() = graph_.node(i);
      for (NodeProto& n : after[i]) *nodes.Add() = std::move(n);
    }
    // The list now holds copies of the old nodes. Pointers in constants_ to values inside Constant
    // nodes refer to the old ones, so from here on only its names may be used.
    graph_.mutable_node()->Swap(&nodes);

    for (const StreamOutput& out : signature_.outputs) result.outputs.push_back(out.name);
    if (signature_.reduce_first_output) reduce_first_output(result);
    // The states are added after the graph's own outputs, so those keep the first places.
    for (const std::string& name : result.state_outputs) add_output(name);
    return result;
  }

  // Appends a reduction over axis 0 to the first output and makes its result the output instead.
  // The axis stays with size 1, so the rank does not change.
  void reduce_first_output(Result& result) {
    const OutputReduction& red = *signature_.reduce_first_output;
    const std::string source = result.outputs.at(0);
    std::optional<int> r = rank(source);
    const int out_rank = r.value_or(4);
    auto add_reduce = [&](const char* op, const std::string& name, bool axes_as_input) {
      NodeProto n;
      n.set_op_type(op);
      n.set_name(name);
      n.add_input(source);
      n.add_output(name);
      // ReduceSum takes its axes as an input from operator set 13, ReduceMax only from 18. Before
      // that they are an attribute, so each caller passes its own limit.
      if (axes_as_input) {
        n.add_input(add_ints(fresh(name + "_axes"), {0})->name());
      } else {
        AttributeProto* axes = n.add_attribute();
        axes->set_name("axes");
        axes->set_type(AttributeProto::INTS);
        axes->add_ints(0);
      }
      AttributeProto* keep = n.add_attribute();
      keep->set_name("keepdims");
      keep->set_type(AttributeProto::INT);
      keep->set_i(1);
      *graph_.add_node() = std::move(n);
    };
    std::string reduced;
    if (red.kind == OutputReduction::Kind::Max) {
      reduced = red.prefix + "_max";
      add_reduce("ReduceMax", reduced, opset_ >= 18);
    } else {
      const std::string sum = red.prefix + "_sum";
      add_reduce("ReduceSum", sum, opset_ >= 13);
      TensorProto* ch = graph_.add_initializer();
      ch->set_name("ch");
      ch->set_data_type(TensorProto::FLOAT);
      // A constant with one axis of size 1 per output axis broadcasts without raising the rank.
      // For a count of 4 it holds 0.25, so sum times constant is the mean.
      for (int a = 0; a < out_rank; ++a) ch->add_dims(1);
      ch->add_float_data(1.0f / static_cast<float>(red.count));
      reduced = red.prefix + "_div_ch";
      NodeProto mul;
      mul.set_op_type("Mul");
      mul.set_name(reduced);
      mul.add_input(sum);
      mul.add_input("ch");
      mul.add_output(reduced);
      *graph_.add_node() = std::move(mul);
    }
    for (auto& vi : *graph_.mutable_output()) {
      // Only the entry in the output list changes its name. The source tensor is still computed,
      // as the reduction reads it.
      if (vi.name() == source) vi.set_name(reduced);
    }
    result.outputs[0] = reduced;
  }

  // The frame axis becomes one frame; the shapes inferred for "S" go.
  void finish_signature() {
    for (auto& vi : *graph_.mutable_input()) {
      if (!vi.type().has_tensor_type()) continue;
      for (auto& d : *vi.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim()) {
        // Setting the number replaces the symbolic name, since a dimension holds one or the other.
        if (d.has_dim_param() && d.dim_param() == kFrameAxis) d.set_dim_value(1);
      }
    }
    // Shapes known for the whole sequence would contradict a run of one frame, so they are left
    // for the runtime to work out.
    for (auto& vi : *graph_.mutable_output()) {
      if (vi.type().has_tensor_type()) vi.mutable_type()->mutable_tensor_type()->clear_shape();
    }
    graph_.clear_value_info();

    // The Pads' replaced amounts are no longer used: gone, so the runtime has nothing to say.
    std::set<std::string> used;
    for (const auto& node : graph_.node()) used.insert(node.input().begin(), node.input().end());
    // An initializer may itself be a graph output without any node reading it, so the outputs
    // count as uses too.
    for (const auto& vi : graph_.output()) used.insert(vi.name());
    google::protobuf::RepeatedPtrField<TensorProto> kept;
    std::set<std::string> dropped;
    for (auto& init : *graph_.mutable_initializer()) {
      if (used.contains(init.name())) {
        *kept.Add() = std::move(init);
      } else {
        dropped.insert(init.name());
      }
    }
    graph_.mutable_initializer()->Swap(&kept);
    // If a dropped initializer is also listed as an input, that entry has to go with it. Otherwise
    // the runtime would expect the caller to supply a value.
    google::protobuf::RepeatedPtrField<ValueInfoProto> inputs;
    for (auto& vi : *graph_.mutable_input()) {
      if (!dropped.contains(vi.name())) *inputs.Add() = std::move(vi);
    }
    graph_.mutable_input()->Swap(&inputs);
  }

  ModelProto& model_;
  GraphProto& graph_;
  const StreamingGraphSignature& signature_;
  std::int64_t opset_ = 0;
  // Holds only tensors whose rank came out the same in both probes. A missing name means that the
  // shape is unknown.
  std::map<std::string, Shape> shapes_;
  // Points into graph_ and does not own the tensors. The values may be read until apply replaces
  // the node list and finish_signature the initializers.
  std::map<std::string, const TensorProto*> constants_;
  std::map<std::string, std::vector<std::int64_t>> const_ints_;
  std::map<std::string, int> producer_;
  std::map<std::string, std::vector<int>> consumers_;
  std::map<std::string, int> frame_axis_;
  // Names of tensors whose values come from the number of frames. They are kept apart from
  // frame_axis_ because they hold sizes and not frames.
  std::set<std::string> sized_by_frames_;
  // Keyed by the Pad's output, which is the name that the Conv sees as its input 0.
  std::map<std::string, PendingPad> pending_pads_;
  std::vector<PadConvPlan> pad_conv_;
  std::vector<GruPlan> grus_;
};

struct Prepared {
  std::string bytes;
  Rewriter::Result result;
};

Prepared rewrite_model(std::span<const std::byte> model, const StreamingGraphSignature& signature) {
  ModelProto proto;
  // ParseFromArray takes its length as an int, so a larger model is rejected before the cast could
  // change the number.
  if (model.empty() || model.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !proto.ParseFromArray(model.data(), static_cast<int>(model.size()))) {
    throw tavmir::Error("Graph " + signature.name + " cannot be read: it is not an ONNX model");
  }
  if (!proto.has_graph()) throw tavmir::Error("Graph " + signature.name + " cannot be read: it holds no graph");
  // The rewriter keeps references to proto and signature, so both must outlive it. The rewritten
  // graph is proto itself, which is serialized below.
  Rewriter rewriter(proto, signature);
  Prepared prepared;
  prepared.result = rewriter.run();
  if (!proto.SerializeToString(&prepared.bytes)) {
    throw tavmir::Error("Graph " + signature.name + ": the rewritten graph cannot be written");
  }
  return prepared;
}

}  // namespace

std::string StreamingGraph::rewrite(std::span<const std::byte> model, const StreamingGraphSignature& signature) {
  return rewrite_model(model, signature).bytes;
}

std::shared_ptr<const StreamingGraph> StreamingGraph::prepare(std::shared_ptr<Runtime> runtime,
                                                              std::span<const std::byte> model,
                                                              StreamingGraphSignature signature) {
  Prepared prepared = rewrite_model(model, signature);
  auto graph = std::shared_ptr<StreamingGraph>(new StreamingGraph());
  graph->session_ = std::make_unique<Session>(
      std::move(runtime), std::as_bytes(std::span(prepared.bytes.data(), prepared.bytes.size())), signature.name);
  // Own inputs first and then the states; the outputs below follow the same pattern.
  // StreamingGraph::run relies on this order and builds its tensor list to match.
  for (const StreamInput& in : signature.inputs) graph->input_names_.push_back(in.name);
  for (const std::string& s : prepared.result.state_inputs) graph->input_names_.push_back(s);
  graph->output_names_ = prepared.result.outputs;
  for (const std::string& s : prepared.result.state_outputs) graph->output_names_.push_back(s);
  graph->initial_.tensors = std::move(prepared.result.initial);
  // Moved last, because the session's name and the input names above are still read from it.
  graph->signature_ = std::move(signature);
  return graph;
}

// Runs the graph once and replaces the caller's state with the one after these frames. The graph
// itself does not change, so each stream needs its own state, and its frames must be passed in
// order.
std::vector<Tensor> StreamingGraph::run(StreamState& state, std::span<const TensorRef> inputs) const {
  if (inputs.size() != signature_.inputs.size() || state.tensors.size() != initial_.tensors.size()) {
    throw tavmir::Error("Graph " + signature_.name + ": wrong number of inputs or state tensors");
  }
  std::vector<TensorRef> all(inputs.begin(), inputs.end());
  for (const Tensor& t : state.tensors) all.emplace_back(t);
  std::vector<Tensor> outputs = session_->run(input_names_, all, output_names_);
  // The states are the last outputs, one per state tensor. With 5 output names and 3 states the
  // graph's own outputs are the first 2.
  const std::size_t own = output_names_.size() - state.tensors.size();
  // The state is touched only after the session has returned, so a run that throws leaves it as it
  // was.
  for (std::size_t i = 0; i < state.tensors.size(); ++i) state.tensors[i] = std::move(outputs[own + i]);
  outputs.resize(own);
  return outputs;
}

}  // namespace tavmir_onnx
