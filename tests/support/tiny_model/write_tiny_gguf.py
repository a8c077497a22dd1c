#!/usr/bin/env python3
"""Writes a tiny language model in the GGUF format (version 3) for tests of the real model server.

    write_tiny_gguf.py OUT.gguf [--seed N] [--width N] [--layers N] [--text-only]

The model has the llama architecture with 2 layers of 64 dimensions, random weights (a fixed seed, so
the same file every time) and a small sentencepiece vocabulary: the three control tokens, the 256 byte
tokens and a few hundred word pieces. It is about half a megabyte and loads in well under a second. Its
output is noise, but under a JSON grammar it ends its answers: many word pieces carry a closing quote.

For measurements: --width and --layers make it larger (--width 512 --layers 8 is about 90 MB, generation
work of a small real model), and --text-only leaves the byte and control tokens out of its choice, so
that what it writes unconstrained is valid UTF-8 text (llama.cpp's own server refuses an answer that is
not).
"""

import argparse
import random
import struct

ALIGNMENT = 32

# GGUF value types.
T_UINT32, T_INT32, T_FLOAT32, T_STRING, T_ARRAY = 4, 5, 6, 8, 9
# Token types of the llama vocabulary.
NORMAL, UNKNOWN, CONTROL, BYTE = 1, 2, 3, 6

N_HEAD, N_CTX = 4, 16384

WORDS = (
    "the of and to in is you that it he was for on are as with his they at be this have from or one had by "
    "word but not what all were we when your can said there use an each which she do how their if will up "
    "other about out many then them these so some her would make like him into time has look two more "
    "write go see number no way could people my than first water been call who oil its now find long down "
    "day did get come made may part mail meeting friday monday thanks regards hello please team project "
    "report draft send reply note today tomorrow week month soon"
).split()


def string(text):
    data = text.encode("utf-8")
    return struct.pack("<Q", len(data)) + data


def value(kind, item):
    if kind == T_UINT32:
        return struct.pack("<I", item)
    if kind == T_INT32:
        return struct.pack("<i", item)
    if kind == T_FLOAT32:
        return struct.pack("<f", item)
    if kind == T_STRING:
        return string(item)
    raise ValueError(kind)


def entry(key, kind, item, element_kind=None):
    out = string(key) + struct.pack("<I", kind)
    if kind == T_ARRAY:
        out += struct.pack("<IQ", element_kind, len(item))
        out += b"".join(value(element_kind, x) for x in item)
    else:
        out += value(kind, item)
    return out


def vocabulary():
    tokens, scores, types = ["<unk>", "<s>", "</s>"], [0.0, 0.0, 0.0], [UNKNOWN, CONTROL, CONTROL]
    for b in range(256):
        tokens.append("<0x%02X>" % b)
        scores.append(0.0)
        types.append(BYTE)
    pieces = []
    for w in WORDS:
        pieces += ["\u2581" + w, w, "\u2581" + w + '"']
    pieces += ["\u2581", '"', '"}', "{", "}", ":", ",", ".", "\u2581{", '\u2581"', '{"']
    seen = set(tokens)
    for i, p in enumerate(pieces):
        if p in seen:
            continue
        seen.add(p)
        tokens.append(p)
        scores.append(-float(i + 1))
        types.append(NORMAL)
    return tokens, scores, types


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--width", type=int, default=64)
    parser.add_argument("--layers", type=int, default=2)
    parser.add_argument("--text-only", action="store_true")
    args = parser.parse_args()
    N_EMBD, N_LAYER, N_FF = args.width, args.layers, 2 * args.width
    rng = random.Random(args.seed)
    tokens, scores, types = vocabulary()
    n_vocab = len(tokens)

    def matrix(cols, rows, scale):
        return [rng.gauss(0.0, scale) for _ in range(cols * rows)]

    # (name, dims with the fastest-varying first, values)
    tensors = [("token_embd.weight", (N_EMBD, n_vocab), matrix(N_EMBD, n_vocab, 1.0))]
    for layer in range(N_LAYER):
        prefix = "blk.%d." % layer
        tensors += [
            (prefix + "attn_norm.weight", (N_EMBD,), [1.0] * N_EMBD),
            (prefix + "attn_q.weight", (N_EMBD, N_EMBD), matrix(N_EMBD, N_EMBD, 0.125)),
            (prefix + "attn_k.weight", (N_EMBD, N_EMBD), matrix(N_EMBD, N_EMBD, 0.125)),
            (prefix + "attn_v.weight", (N_EMBD, N_EMBD), matrix(N_EMBD, N_EMBD, 0.125)),
            (prefix + "attn_output.weight", (N_EMBD, N_EMBD), matrix(N_EMBD, N_EMBD, 0.125)),
            (prefix + "ffn_norm.weight", (N_EMBD,), [1.0] * N_EMBD),
            (prefix + "ffn_gate.weight", (N_EMBD, N_FF), matrix(N_EMBD, N_FF, 0.125)),
            (prefix + "ffn_up.weight", (N_EMBD, N_FF), matrix(N_EMBD, N_FF, 0.125)),
            (prefix + "ffn_down.weight", (N_FF, N_EMBD), matrix(N_FF, N_EMBD, 0.09)),
        ]
    tensors += [
        ("output_norm.weight", (N_EMBD,), [1.0] * N_EMBD),
        ("output.weight", (N_EMBD, n_vocab), matrix(N_EMBD, n_vocab, 0.25)),
    ]
    if args.text_only:
        # Rows of zeros score 0 against the word pieces' spread of scores: greedy choice never takes them.
        values = tensors[-1][2]
        for token, kind in enumerate(types):
            if kind != NORMAL:
                values[token * N_EMBD:(token + 1) * N_EMBD] = [0.0] * N_EMBD

    metadata = [
        entry("general.architecture", T_STRING, "llama"),
        entry("general.name", T_STRING, "quillpost-tiny-test"),
        entry("general.alignment", T_UINT32, ALIGNMENT),
        entry("llama.context_length", T_UINT32, N_CTX),
        entry("llama.embedding_length", T_UINT32, N_EMBD),
        entry("llama.block_count", T_UINT32, N_LAYER),
        entry("llama.feed_forward_length", T_UINT32, N_FF),
        entry("llama.attention.head_count", T_UINT32, N_HEAD),
        entry("llama.attention.head_count_kv", T_UINT32, N_HEAD),
        entry("llama.rope.dimension_count", T_UINT32, N_EMBD // N_HEAD),
        entry("llama.attention.layer_norm_rms_epsilon", T_FLOAT32, 1e-5),
        entry("llama.vocab_size", T_UINT32, n_vocab),
        entry("tokenizer.ggml.model", T_STRING, "llama"),
        entry("tokenizer.ggml.tokens", T_ARRAY, tokens, T_STRING),
        entry("tokenizer.ggml.scores", T_ARRAY, scores, T_FLOAT32),
        entry("tokenizer.ggml.token_type", T_ARRAY, types, T_INT32),
        entry("tokenizer.ggml.unknown_token_id", T_UINT32, 0),
        entry("tokenizer.ggml.bos_token_id", T_UINT32, 1),
        entry("tokenizer.ggml.eos_token_id", T_UINT32, 2),
    ]

    infos, blobs, offset = [], [], 0
    for name, dims, values in tensors:
        data = struct.pack("<%df" % len(values), *values)
        infos.append(string(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
                     + struct.pack("<IQ", 0, offset))  # type 0: 32-bit floats
        padding = (-len(data)) % ALIGNMENT
        blobs.append(data + b"\0" * padding)
        offset += len(data) + padding

    head = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(metadata)) + b"".join(metadata) + b"".join(infos)
    head += b"\0" * ((-len(head)) % ALIGNMENT)
    with open(args.out, "wb") as out:
        out.write(head)
        for blob in blobs:
            out.write(blob)


if __name__ == "__main__":
    main()
