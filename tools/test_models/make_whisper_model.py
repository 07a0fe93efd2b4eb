#!/usr/bin/env python3
"""Writes a whisper.cpp model file (the ggml format of whisper.cpp 1.x) with random weights
at tiny sizes: the full layout of a multilingual model (80 mel bands, 1500 audio positions,
51865 tokens, timestamp tokens) with 64-wide states, one encoder and one decoder layer.
It loads and runs like a real model; what it writes is noise.

  make_whisper_model.py OUT_FILE [--seed N] [--state N] [--layers N]

Debian's python3 with python3-numpy.
"""

import argparse
import struct

import numpy as np

MAGIC = 0x67676D6C
N_VOCAB = 51865
N_FILE_VOCAB = 50257
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201


def vocabulary():
    words = []
    for i in range(N_FILE_VOCAB):
        if i == 1000:
            words.append(b" \xe2")  # the first half of a character split over two tokens
        elif i == 1001:
            words.append(b"\x82\xac")
        elif i == 220:
            words.append(b" ")  # whisper.cpp suppresses a blank start by this token
        elif i < 94:
            words.append(bytes([33 + i]))  # printable ASCII, which the non-speech rules name
        elif i < 256:
            words.append(bytes([0x61 + i % 26]) * (2 + i // 26))
        else:
            words.append(b" w%d" % i)
    return words


def tensors(rng, state, layers):
    def w(*shape):
        return (rng.standard_normal(shape) / np.sqrt(shape[-1])).astype(np.float32)

    def ones(n):
        return np.ones(n, dtype=np.float32)

    def zeros(n):
        return np.zeros(n, dtype=np.float32)

    out = []
    out.append(("encoder.positional_embedding", w(N_AUDIO_CTX, state)))
    out.append(("encoder.conv1.weight", w(state, N_MELS, 3)))
    out.append(("encoder.conv1.bias", zeros(state).reshape(state, 1)))
    out.append(("encoder.conv2.weight", w(state, state, 3)))
    out.append(("encoder.conv2.bias", zeros(state).reshape(state, 1)))

    def block(prefix, cross):
        parts = [
            ("mlp_ln.weight", ones(state)), ("mlp_ln.bias", zeros(state)),
            ("mlp.0.weight", w(4 * state, state)), ("mlp.0.bias", zeros(4 * state)),
            ("mlp.2.weight", w(state, 4 * state)), ("mlp.2.bias", zeros(state)),
            ("attn_ln.weight", ones(state)), ("attn_ln.bias", zeros(state)),
            ("attn.query.weight", w(state, state)), ("attn.query.bias", zeros(state)),
            ("attn.key.weight", w(state, state)),
            ("attn.value.weight", w(state, state)), ("attn.value.bias", zeros(state)),
            ("attn.out.weight", w(state, state)), ("attn.out.bias", zeros(state)),
        ]
        if cross:
            parts += [
                ("cross_attn_ln.weight", ones(state)), ("cross_attn_ln.bias", zeros(state)),
                ("cross_attn.query.weight", w(state, state)), ("cross_attn.query.bias", zeros(state)),
                ("cross_attn.key.weight", w(state, state)),
                ("cross_attn.value.weight", w(state, state)), ("cross_attn.value.bias", zeros(state)),
                ("cross_attn.out.weight", w(state, state)), ("cross_attn.out.bias", zeros(state)),
            ]
        return [(prefix + name, data) for name, data in parts]

    for i in range(layers):
        out += block("encoder.blocks.%d." % i, False)
    out.append(("encoder.ln_post.weight", ones(state)))
    out.append(("encoder.ln_post.bias", zeros(state)))
    out.append(("decoder.positional_embedding", w(N_TEXT_CTX, state)))
    out.append(("decoder.token_embedding.weight", w(N_VOCAB, state)))
    for i in range(layers):
        out += block("decoder.blocks.%d." % i, True)
    out.append(("decoder.ln.weight", ones(state)))
    out.append(("decoder.ln.bias", zeros(state)))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--state", type=int, default=64)
    parser.add_argument("--layers", type=int, default=1)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    heads = 2
    with open(args.out, "wb") as f:
        f.write(struct.pack("<i", MAGIC))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, args.state, heads, args.layers, N_TEXT_CTX, args.state,
                            heads, args.layers, N_MELS, 0))
        filters = np.abs(rng.standard_normal((N_MELS, N_FFT))).astype(np.float32) * 0.01
        f.write(struct.pack("<2i", N_MELS, N_FFT))
        f.write(filters.tobytes())
        words = vocabulary()
        f.write(struct.pack("<i", len(words)))
        for word in words:
            f.write(struct.pack("<i", len(word)))
            f.write(word)
        for name, data in tensors(rng, args.state, args.layers):
            encoded = name.encode()
            f.write(struct.pack("<3i", data.ndim, len(encoded), 0))
            for k in range(data.ndim):
                f.write(struct.pack("<i", data.shape[data.ndim - 1 - k]))
            f.write(encoded)
            f.write(np.ascontiguousarray(data).tobytes())


if __name__ == "__main__":
    main()
