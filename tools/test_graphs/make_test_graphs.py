#!/usr/bin/env python3
"""Makes the ONNX graphs that the tests and benchmarks of the streaming rewrite and of the
deep filtering engine run, with fixed seeds, into one folder:

  onnx/                small graphs for the rewrite: padded and grouped convolutions, a
                       transposed convolution along frequency, a GRU, graphs it must refuse
  df3/                 enc.onnx, erb_dec.onnx, df_dec.onnx and config.ini shaped like
                       DeepFilterNet3 (its layer pattern and sizes) with random weights
  vad/                 graphs with the voice activity model's interface whose probability is
                       the window's largest sample: max.onnx, and max_no_hn.onnx,
                       max_no_cn.onnx, max_no_output.onnx, int_output.onnx that lack an
                       output or give one of another type
  scripted-<name>/     small graphs with known outputs: the encoder's local SNR follows a
                       schedule over the first frames, the ERB decoder's mask and the DF
                       decoder's coefficients are constants

Run with Debian's python3 (python3-onnx, python3-numpy):
  make_test_graphs.py OUT_DIR [--only onnx|df3|vad|scripted]
"""

import argparse
import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


class Graph:
    def __init__(self, name, seed=0):
        self.name = name
        self.nodes = []
        self.initializers = []
        self.inputs = []
        self.outputs = []
        self.rng = np.random.default_rng(seed)
        self.count = 0

    def fresh(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def input(self, name, shape):
        self.inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
        return name

    def output(self, name):
        self.outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, None))

    def const(self, array, base="c"):
        name = self.fresh(base)
        self.initializers.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def ints(self, values):
        return self.const(np.array(values, dtype=np.int64), "i")

    def weight(self, shape, fan_in):
        return self.const((self.rng.standard_normal(shape) / math.sqrt(fan_in)).astype(np.float32), "w")

    def node(self, op, inputs, outputs=1, name=None, **attrs):
        if isinstance(outputs, int):
            outputs = [self.fresh(op.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op, inputs, outputs, name=name or self.fresh(op), **attrs))
        return outputs[0] if len(outputs) == 1 else outputs

    def save(self, path):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = 8
        onnx.save(model, path)


# Layers in the manner of DeepFilterNet3 -------------------------------------------------

def causal_conv(g, x, cin, cout, kt, kf, fstride=1, groups=1, out=None):
    """A causal pad along time, a convolution (grouped, then pointwise when grouped), batch
    normalisation and ReLU."""
    pf = kf // 2
    if kt > 1 or pf > 0:
        x = g.node("Pad", [x, g.ints([0, 0, kt - 1, pf, 0, 0, 0, pf])])
    w = g.weight((cout if groups == 1 else cin, cin // groups, kt, kf), cin // groups * kt * kf)
    x = g.node("Conv", [x, w], kernel_shape=[kt, kf], strides=[1, fstride], group=groups)
    if groups > 1:
        x = g.node("Conv", [x, g.weight((cout, cin, 1, 1), cin)], kernel_shape=[1, 1])
    c = cout
    x = g.node("BatchNormalization", [x, g.const(np.ones(c, np.float32)), g.const(np.zeros(c, np.float32)),
                                      g.const((g.rng.standard_normal(c) * 0.1).astype(np.float32)),
                                      g.const(np.ones(c, np.float32))])
    return g.node("Relu", [x], [out] if out else 1)


def transposed_conv(g, x, ch, fstride):
    x = g.node("ConvTranspose", [x, g.weight((ch, 1, 1, 2 * fstride), 2 * fstride)], kernel_shape=[1, 2 * fstride],
               strides=[1, fstride], pads=[0, fstride // 2, 0, fstride // 2], group=ch)
    x = g.node("Conv", [x, g.weight((ch, ch, 1, 1), ch)], kernel_shape=[1, 1])
    return g.node("Relu", [x])


def linear(g, x, n_in, n_out, act="Relu"):
    x = g.node("MatMul", [x, g.weight((n_in, n_out), n_in)])
    return g.node(act, [x]) if act else x


def gru_stack(g, x, n_in, hidden, layers):
    """[B, T, n_in] -> [B, T, hidden] through `layers` GRUs over time."""
    x = g.node("Transpose", [x], perm=[1, 0, 2])
    for _ in range(layers):
        w = g.weight((1, 3 * hidden, n_in), n_in)
        r = g.weight((1, 3 * hidden, hidden), hidden)
        b = g.const((g.rng.standard_normal((1, 6 * hidden)) * 0.1).astype(np.float32))
        y = g.node("GRU", [x, w, r, b], hidden_size=hidden, linear_before_reset=1)
        x = g.node("Squeeze", [y, g.ints([1])])
        n_in = hidden
    return g.node("Transpose", [x], perm=[1, 0, 2])


def squeezed_gru(g, x, n_in, hidden, n_out, layers, skip=False):
    y = linear(g, x, n_in, hidden)
    y = gru_stack(g, y, hidden, hidden, layers)
    y = linear(g, y, hidden, n_out)
    return g.node("Add", [y, x]) if skip else y


def df3_graphs(out, nb_erb=32, nb_df=96, ch=64, hidden=256, df_order=5, seed=3):
    emb_dim = ch * nb_erb // 4

    g = Graph("enc", seed)
    feat_erb = g.input("feat_erb", [1, 1, "S", nb_erb])
    feat_spec = g.input("feat_spec", [1, 2, "S", nb_df])
    e0 = causal_conv(g, feat_erb, 1, ch, 3, 3, out="e0")
    e1 = causal_conv(g, e0, ch, ch, 1, 3, fstride=2, groups=ch, out="e1")
    e2 = causal_conv(g, e1, ch, ch, 1, 3, fstride=2, groups=ch, out="e2")
    e3 = causal_conv(g, e2, ch, ch, 1, 3, groups=ch, out="e3")
    c0 = causal_conv(g, feat_spec, 2, ch, 3, 3, groups=2, out="c0")
    c1 = causal_conv(g, c0, ch, ch, 1, 3, fstride=2, groups=ch)
    cemb = g.node("Reshape", [g.node("Transpose", [c1], perm=[0, 2, 3, 1]), g.ints([0, 0, -1])])
    cemb = linear(g, cemb, ch * nb_df // 2, emb_dim)
    emb = g.node("Reshape", [g.node("Transpose", [e3], perm=[0, 2, 3, 1]), g.ints([0, 0, -1])])
    emb = g.node("Add", [emb, cemb])
    emb = squeezed_gru(g, emb, emb_dim, hidden, emb_dim, 1)
    g.node("Identity", [emb], ["emb"])
    lsnr = g.node("Sigmoid", [linear(g, emb, emb_dim, 1, act=None)])
    g.node("Add", [g.node("Mul", [lsnr, g.const(np.float32(50.0))]), g.const(np.float32(-15.0))], ["lsnr"])
    for name in ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"]:
        g.output(name)
    g.save(os.path.join(out, "enc.onnx"))

    g = Graph("erb_dec", seed + 1)
    emb = g.input("emb", [1, "S", emb_dim])
    e3 = g.input("e3", [1, ch, "S", nb_erb // 4])
    e2 = g.input("e2", [1, ch, "S", nb_erb // 4])
    e1 = g.input("e1", [1, ch, "S", nb_erb // 2])
    e0 = g.input("e0", [1, ch, "S", nb_erb])
    x = squeezed_gru(g, emb, emb_dim, hidden, emb_dim, 2, skip=True)
    x = g.node("Transpose", [g.node("Reshape", [x, g.ints([0, 0, nb_erb // 4, -1])])], perm=[0, 3, 1, 2])

    def pathway(e):
        return g.node("Conv", [e, g.weight((ch, ch, 1, 1), ch)], kernel_shape=[1, 1])

    x = causal_conv(g, g.node("Add", [pathway(e3), x]), ch, ch, 1, 3, groups=ch)
    x = transposed_conv(g, g.node("Add", [pathway(e2), x]), ch, 2)
    x = transposed_conv(g, g.node("Add", [pathway(e1), x]), ch, 2)
    x = g.node("Add", [pathway(e0), x])
    x = g.node("Pad", [x, g.ints([0, 0, 0, 1, 0, 0, 0, 1])])
    x = g.node("Conv", [x, g.weight((1, ch, 1, 3), 3 * ch)], kernel_shape=[1, 3])
    g.node("Sigmoid", [x], ["m"])
    g.output("m")
    g.save(os.path.join(out, "erb_dec.onnx"))

    g = Graph("df_dec", seed + 2)
    emb = g.input("emb", [1, "S", emb_dim])
    c0 = g.input("c0", [1, ch, "S", nb_df])
    c = gru_stack(g, linear(g, emb, emb_dim, hidden), hidden, hidden, 2)
    c0p = causal_conv(g, c0, ch, 2 * df_order, 5, 1)
    c0p = g.node("Transpose", [c0p], perm=[0, 2, 3, 1])
    c = linear(g, c, hidden, nb_df * 2 * df_order, act="Tanh")
    c = g.node("Reshape", [c, g.ints([0, 0, nb_df, 2 * df_order])])
    g.node("Add", [c, c0p], ["coefs"])
    g.output("coefs")
    g.save(os.path.join(out, "df_dec.onnx"))

    write_config(out, nb_erb=nb_erb, nb_df=nb_df, conv_ch=ch, df_order=df_order, conv_lookahead=2, df_lookahead=2)


def write_config(out, nb_erb, nb_df, conv_ch, df_order, conv_lookahead, df_lookahead):
    with open(os.path.join(out, "config.ini"), "w") as f:
        f.write(f"""[deepfilternet]
conv_ch = {conv_ch}
conv_lookahead = {conv_lookahead}
emb_hidden_dim = 256

[df]
sr = 48000
fft_size = 960
hop_size = 480
nb_erb = {nb_erb}
nb_df = {nb_df}
min_nb_erb_freqs = 2
df_order = {df_order}
df_lookahead = {df_lookahead}
norm_tau = 1

[train]
model = deepfilternet3
""")


# Scripted graphs ---------------------------------------------------------------------

def ones_over_time(g, x, rank_axes):
    """[B, 1, T, 1]-like ones from a framed tensor: every value times 0, plus 1, maxed
    over the non-frame axes."""
    z = g.node("Add", [g.node("Mul", [x, g.const(np.float32(0.0))]), g.const(np.float32(1.0))])
    return g.node("ReduceMax", [z], axes=rank_axes, keepdims=1)


def scripted_graphs(out, schedule, gains, coefs, nb_erb=32, nb_df=96, ch=4, df_order=5, conv_lookahead=0,
                    df_lookahead=0):
    emb_dim = ch * nb_erb // 4

    g = Graph("enc")
    feat_erb = g.input("feat_erb", [1, 1, "S", nb_erb])
    g.input("feat_spec", [1, 2, "S", nb_df])
    ones = ones_over_time(g, feat_erb, [1, 3])  # [1, 1, T, 1]
    for name, shape in [("e0", [1, ch, 1, nb_erb]), ("e1", [1, ch, 1, nb_erb // 2]), ("e2", [1, ch, 1, nb_erb // 4]),
                        ("e3", [1, ch, 1, nb_erb // 4]), ("c0", [1, ch, 1, nb_df])]:
        g.node("Mul", [ones, g.const(np.zeros(shape, np.float32))], [name])
    ones3 = g.node("Squeeze", [ones, g.ints([1])])  # [1, T, 1]
    g.node("Mul", [ones3, g.const(np.zeros((1, 1, emb_dim), np.float32))], ["emb"])
    k = len(schedule)
    count = ones
    if k > 1:
        # The frame count, saturating at k: a causal convolution of ones over k frames.
        padded = g.node("Pad", [ones, g.ints([0, 0, k - 1, 0, 0, 0, 0, 0])])
        count = g.node("Conv", [padded, g.const(np.ones((1, 1, k, 1), np.float32))], kernel_shape=[k, 1])
    index = g.node("Cast", [g.node("Sub", [count, g.const(np.float32(1.0))])], to=TensorProto.INT64)
    index = g.node("Squeeze", [index, g.ints([1, 3])])  # [1, T]
    lsnr = g.node("Gather", [g.const(np.array(schedule, np.float32)), index], axis=0)
    g.node("Unsqueeze", [lsnr, g.ints([2])], ["lsnr"])
    for name in ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"]:
        g.output(name)
    g.save(os.path.join(out, "enc.onnx"))

    g = Graph("erb_dec")
    g.input("emb", [1, "S", emb_dim])
    g.input("e3", [1, ch, "S", nb_erb // 4])
    g.input("e2", [1, ch, "S", nb_erb // 4])
    g.input("e1", [1, ch, "S", nb_erb // 2])
    e0 = g.input("e0", [1, ch, "S", nb_erb])
    ones = ones_over_time(g, e0, [1, 3])
    g.node("Mul", [ones, g.const(np.full((1, 1, 1, nb_erb), gains, np.float32))], ["m"])
    g.output("m")
    g.save(os.path.join(out, "erb_dec.onnx"))

    g = Graph("df_dec")
    g.input("emb", [1, "S", emb_dim])
    c0 = g.input("c0", [1, ch, "S", nb_df])
    ones = g.node("Squeeze", [ones_over_time(g, c0, [1, 3]), g.ints([1])])  # [1, T, 1]
    ones = g.node("Unsqueeze", [ones, g.ints([3])])  # [1, T, 1, 1]
    table = np.zeros((1, 1, nb_df, df_order, 2), np.float32)
    if coefs == "identity":
        # The output frame through the deep filter unchanged: 1 at its tap.
        table[..., df_order - 1 - conv_lookahead, 0] = 1.0
    g.node("Mul", [ones, g.const(table.reshape(1, 1, nb_df, 2 * df_order))], ["coefs"])
    g.output("coefs")
    g.save(os.path.join(out, "df_dec.onnx"))

    write_config(out, nb_erb=nb_erb, nb_df=nb_df, conv_ch=ch, df_order=df_order, conv_lookahead=conv_lookahead,
                 df_lookahead=df_lookahead)


SCRIPTED = {
    # Both stages with unit gains and the identity filter: the STFT round trip alone.
    "identity": dict(schedule=[0.0], gains=1.0, coefs="identity"),
    "stages": dict(schedule=[-10.0, 20.0, 30.0, float("nan"), 25.04, 30.5, -10.5, 20.5], gains=0.5, coefs="identity"),
    # One frame with gains, then none.
    "near-silence": dict(schedule=[0.0, 35.0], gains=1.0, coefs="identity"),
    "zero-gains": dict(schedule=[-20.0], gains=1.0, coefs="identity"),
    # No stage runs: the output is the input, conv_lookahead + 1 hops late.
    "delay": dict(schedule=[35.0], gains=1.0, coefs="identity", conv_lookahead=2, df_lookahead=2),
}


# Graphs for the rewrite ----------------------------------------------------------------

def rewrite_graphs(out):
    g = Graph("pad_conv", 11)
    x = g.input("x", [1, 2, "S", 8])
    x = g.node("Pad", [x, g.ints([0, 0, 2, 1, 0, 0, 0, 1])], name="pad_time_and_freq")
    x = g.node("Conv", [x, g.weight((4, 2, 3, 3), 18), g.weight((4,), 1)], kernel_shape=[3, 3])
    g.node("Relu", [x], ["y"])
    g.output("y")
    g.save(os.path.join(out, "pad_conv.onnx"))

    g = Graph("grouped_conv", 12)
    x = g.input("x", [1, 4, "S", 6])
    x = g.node("Pad", [x, g.ints([0, 0, 2, 0, 0, 0, 0, 0])])
    x = g.node("Conv", [x, g.weight((4, 2, 3, 1), 6)], kernel_shape=[3, 1], group=2)
    x = g.node("Pad", [x, g.ints([0, 0, 4, 0, 0, 0, 0, 0])])
    x = g.node("Conv", [x, g.weight((4, 1, 3, 2), 6)], kernel_shape=[3, 2], dilations=[2, 1], group=4,
               pads=[0, 0, 0, 1])
    g.node("Tanh", [x], ["y"])
    g.output("y")
    g.save(os.path.join(out, "grouped_conv.onnx"))

    g = Graph("conv_transpose", 13)
    x = g.input("x", [1, 4, "S", 8])
    x = g.node("ConvTranspose", [x, g.weight((4, 2, 1, 4), 4)], kernel_shape=[1, 4], strides=[1, 2], pads=[0, 1, 0, 1])
    g.node("Conv", [x, g.weight((3, 2, 1, 3), 6)], ["y"], kernel_shape=[1, 3], pads=[0, 1, 0, 1])
    g.output("y")
    g.save(os.path.join(out, "conv_transpose.onnx"))

    g = Graph("gru", 14)
    x = g.input("x", [1, "S", 6])
    y = gru_stack(g, linear(g, x, 6, 5), 5, 5, 2)
    y = g.node("Reshape", [y, g.ints([0, 0, 5, 1])])
    g.node("Squeeze", [y, g.ints([3])], ["y"])
    g.output("y")
    g.save(os.path.join(out, "gru.onnx"))

    g = Graph("mask", 15)
    x = g.input("x", ["C", 1, "S", 4])
    g.node("Relu", [x], ["m"])
    g.output("m")
    g.save(os.path.join(out, "mask.onnx"))

    g = Graph("unused_initializer", 16)
    x = g.input("x", [1, "S", 3])
    g.const(np.ones(7, np.float32), "never_used")
    g.node("Relu", [x], ["y"])
    g.output("y")
    g.save(os.path.join(out, "unused_initializer.onnx"))

    def refused(file, build):
        g = Graph(file, 17)
        x = g.input("x", [1, 1, "S", 4])
        g.node("Identity", [build(g, x)], ["y"])
        g.output("y")
        g.save(os.path.join(out, file + ".onnx"))

    refused("refuse_reduce", lambda g, x: g.node("ReduceMean", [x], name="mean_over_frames", axes=[2], keepdims=1))
    refused("refuse_conv", lambda g, x: g.node("Conv", [x, g.weight((1, 1, 3, 1), 3)], name="valid_conv",
                                               kernel_shape=[3, 1]))
    refused("refuse_pad_after", lambda g, x: g.node(
        "Conv", [g.node("Pad", [x, g.ints([0, 0, 1, 0, 0, 0, 1, 0])], name="centred_pad"),
                 g.weight((1, 1, 3, 1), 3)], kernel_shape=[3, 1]))
    refused("refuse_concat", lambda g, x: g.node("Concat", [x, x], name="frames_twice", axis=2))
    refused("refuse_backwards_gru", lambda g, x: g.node(
        "GRU", [g.node("Transpose", [g.node("Squeeze", [x, g.ints([1])])], perm=[1, 0, 2]),
                g.weight((1, 6, 4), 4), g.weight((1, 6, 2), 2)], name="reverse_gru", hidden_size=2,
        direction="reverse"))


def vad_graphs(out):
    def graph(file, drop=None, int_output=False):
        g = Graph(file, 23)
        x = g.input("input", [1, 480])
        g.inputs.append(helper.make_tensor_value_info("sr", TensorProto.INT64, [1]))
        h = g.input("h", [2, 1, 64])
        c = g.input("c", [2, 1, 64])
        # The rate takes part (times zero), so the graph reads every input of the interface.
        rate = g.node("Mul", [g.node("Cast", ["sr"], to=TensorProto.FLOAT), g.const(np.zeros(1, np.float32))])
        p = g.node("Add", [g.node("ReduceMax", [x], axes=[1], keepdims=1), rate])
        if int_output:
            p = g.node("Cast", [p], to=TensorProto.INT64)
        outputs = {"output": p, "hn": g.node("Add", [h, g.const(np.ones(1, np.float32))]), "cn": c}
        for name, value in outputs.items():
            if name == drop:
                continue
            g.node("Identity", [value], [name])
            if name == "output" and int_output:
                g.outputs.append(helper.make_tensor_value_info(name, TensorProto.INT64, None))
            else:
                g.output(name)
        g.save(os.path.join(out, file + ".onnx"))

    graph("max")
    graph("max_no_hn", drop="hn")
    graph("max_no_cn", drop="cn")
    graph("max_no_output", drop="output")
    graph("int_output", int_output=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--only", choices=["onnx", "df3", "vad", "scripted"])
    args = parser.parse_args()
    if args.only in (None, "onnx"):
        os.makedirs(os.path.join(args.out, "onnx"), exist_ok=True)
        rewrite_graphs(os.path.join(args.out, "onnx"))
    if args.only in (None, "df3"):
        os.makedirs(os.path.join(args.out, "df3"), exist_ok=True)
        df3_graphs(os.path.join(args.out, "df3"))
    if args.only in (None, "vad"):
        os.makedirs(os.path.join(args.out, "vad"), exist_ok=True)
        vad_graphs(os.path.join(args.out, "vad"))
    if args.only in (None, "scripted"):
        for name, params in SCRIPTED.items():
            folder = os.path.join(args.out, "scripted-" + name)
            os.makedirs(folder, exist_ok=True)
            scripted_graphs(folder, **params)


if __name__ == "__main__":
    main()
