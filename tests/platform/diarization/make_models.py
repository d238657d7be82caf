#!/usr/bin/python3
"""Writes ONNX models with the graph structure of the two diarization networks and random weights.

  make_models.py --size small --out DIR     tiny widths (tests)
  make_models.py --size real  --out DIR     the real widths (benchmarks; --responsive for turns)

DIR/segmentation.onnx: x [N,1,T] raw 16 kHz audio -> y [N,frames,7] log-probabilities. Sinc band-pass
front end (filters computed in the graph from band parameters), three conv/pool/norm stages, stacked
bidirectional LSTMs, three linear layers, LogSoftmax. 160,000 samples give 589 frames.
DIR/embedding.onnx: feats [B,T,80] -> embs [B,256]. ResNet34 (3, 4, 6, 3 basic blocks), statistics
pooling (mean and standard deviation over time), linear embedding layer.
With --reference, also DIR/<model>.input.f32 and DIR/<model>.output.f32: a random input and the
output our numpy evaluator (reference.py) computes for it, as raw little-endian float32.
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
SIZES = {
    # sinc filters, conv channels, lstm hidden, lstm layers, linear width, resnet base width
    "small": dict(sinc=8, conv=8, hidden=8, layers=4, linear=16, base=4),
    "real": dict(sinc=80, conv=60, hidden=128, layers=4, linear=128, base=32),
}


class Graph:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, prefix):
        self.count += 1
        return f"{prefix}_{self.count}"

    def const(self, value, prefix="c", dtype=np.float32):
        n = self.name(prefix)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), n))
        return n

    def rand(self, shape, scale, prefix="w"):
        return self.const(self.rng.normal(0.0, scale, size=shape), prefix)

    def op(self, op_type, inputs, outputs=1, **attrs):
        outs = [self.name(op_type.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, **attrs))
        return outs[0] if outputs == 1 else outs


def sinc_filters(g, count, taps=251, rate=16000.0):
    # Band-pass kernels from learnable low and band frequencies, as the sinc front end computes them.
    low = g.const(g.rng.uniform(30.0, 4000.0, size=(count, 1)), "low_hz")
    band = g.const(g.rng.uniform(50.0, 1500.0, size=(count, 1)), "band_hz")
    t = (np.arange(taps, dtype=np.float64) - taps // 2 + 0.5) / rate  # half-sample offset: t never 0
    t_c = g.const(t.reshape(1, taps))
    window = g.const((0.54 - 0.46 * np.cos(2 * np.pi * np.arange(taps) / (taps - 1))).reshape(1, taps))
    two_pi = g.const(2.0 * np.pi)
    f_low = g.op("Add", [g.op("Abs", [low]), g.const(50.0)])
    f_high = g.op("Add", [f_low, g.op("Abs", [band])])
    sin_high = g.op("Sin", [g.op("Mul", [g.op("Mul", [two_pi, f_high]), t_c])])
    sin_low = g.op("Sin", [g.op("Mul", [g.op("Mul", [two_pi, f_low]), t_c])])
    kernel = g.op("Div", [g.op("Sub", [sin_high, sin_low]), g.op("Mul", [g.const(np.pi * rate), t_c])])
    # A cosine taper on top of the window keeps the random filters' gain modest.
    taper = g.op("Cos", [g.op("Mul", [g.const(np.pi / (taps * 4.0 / rate)), t_c])])
    kernel = g.op("Mul", [g.op("Mul", [kernel, window]), taper])
    return g.op("Reshape", [kernel, g.const([count, 1, taps], dtype=np.int64)])


def lstm_layer(g, x, inputs, hidden):
    scale = 1.0 / np.sqrt(hidden)
    w = g.rand((2, 4 * hidden, inputs), scale)
    r = g.rand((2, 4 * hidden, hidden), scale)
    b = g.rand((2, 8 * hidden), scale)
    y = g.op("LSTM", [x, w, r, b], hidden_size=hidden, direction="bidirectional")  # [seq, 2, N, H]
    y = g.op("Transpose", [y], perm=[0, 2, 1, 3])
    return g.op("Reshape", [y, g.const([0, 0, -1], dtype=np.int64)])  # [seq, N, 2H]


def segmentation(size, responsive=False):
    s = SIZES[size]
    g = Graph(1)
    x = g.op("InstanceNormalization", ["x", g.const([1.0]), g.const([0.0])], epsilon=1e-5)
    x = g.op("Conv", [x, sinc_filters(g, s["sinc"])], strides=[10], kernel_shape=[251])
    x = g.op("Abs", [x])
    channels = s["sinc"]
    for stage in range(3):
        if stage > 0:
            x = g.op("Conv", [x, g.rand((s["conv"], channels, 5), 1.0 / np.sqrt(channels * 5)),
                              g.rand((s["conv"],), 0.1)], kernel_shape=[5])
            channels = s["conv"]
        x = g.op("MaxPool", [x], kernel_shape=[3], strides=[3])
        x = g.op("InstanceNormalization", [x, g.const(np.ones(channels)), g.const(np.zeros(channels))],
                 epsilon=1e-5)
        x = g.op("LeakyRelu", [x], alpha=0.01)
    features = x
    x = g.op("Transpose", [x], perm=[2, 0, 1])  # [frames, N, C]
    inputs = channels
    for _ in range(s["layers"]):
        x = lstm_layer(g, x, inputs, s["hidden"])
        inputs = 2 * s["hidden"]
    x = g.op("Transpose", [x], perm=[1, 0, 2])  # [N, frames, 2H]
    for width in (s["linear"], s["linear"]):
        x = g.op("Add", [g.op("MatMul", [x, g.rand((inputs, width), 1.0 / np.sqrt(inputs))]), g.rand((width,), 0.1)])
        x = g.op("LeakyRelu", [x], alpha=0.01)
        inputs = width
    # Speech in most frames, mostly one speaker at a time, as in a conversation: the engine's later
    # stages then see work of a realistic amount.
    bias = g.const(np.array([-3.0, 1.0, 1.0, 1.0, -1.0, -1.0, -1.0]) + g.rng.normal(0.0, 0.2, 7))
    x = g.op("Add", [g.op("MatMul", [x, g.rand((inputs, 7), 2.0 / np.sqrt(inputs))]), bias])
    if responsive:
        # A strong path from the front end's normalised features straight to the scores, so that
        # the classes follow the sound of the input (speaker turns) instead of staying put.
        skip = g.op("Transpose", [features], perm=[0, 2, 1])  # [N, frames, C]
        x = g.op("Add", [x, g.op("MatMul", [skip, g.rand((channels, 7), 3.0 / np.sqrt(channels))])])
    g.nodes.append(helper.make_node("LogSoftmax", [x], ["y"], axis=-1))
    graph = helper.make_graph(
        g.nodes, "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 1, "samples"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", "frames", 7])], g.inits)
    return graph


def batch_norm(g, x, channels):
    return g.op("BatchNormalization", [x, g.const(g.rng.uniform(0.8, 1.2, channels)), g.rand((channels,), 0.05),
                                       g.rand((channels,), 0.05), g.const(g.rng.uniform(0.8, 1.2, channels))],
                epsilon=1e-5)


def conv2d(g, x, cin, cout, kernel, stride):
    w = g.rand((cout, cin, kernel, kernel), np.sqrt(2.0 / (cin * kernel * kernel)))
    pad = kernel // 2
    return g.op("Conv", [x, w], kernel_shape=[kernel, kernel], strides=[stride, stride], pads=[pad] * 4)


def basic_block(g, x, cin, cout, stride):
    y = g.op("Relu", [batch_norm(g, conv2d(g, x, cin, cout, 3, stride), cout)])
    y = batch_norm(g, conv2d(g, y, cout, cout, 3, 1), cout)
    shortcut = x
    if stride != 1 or cin != cout:
        shortcut = batch_norm(g, conv2d(g, x, cin, cout, 1, stride), cout)
    return g.op("Relu", [g.op("Add", [y, shortcut])])


def embedding(size):
    s = SIZES[size]
    g = Graph(2)
    base = s["base"]
    x = g.op("Transpose", ["feats"], perm=[0, 2, 1])  # [B, 80, T]
    x = g.op("Unsqueeze", [x, g.const([1], dtype=np.int64)])  # [B, 1, 80, T]
    x = g.op("Relu", [batch_norm(g, conv2d(g, x, 1, base, 3, 1), base)])
    cin = base
    for blocks, width, stride in ((3, base, 1), (4, 2 * base, 2), (6, 4 * base, 2), (3, 8 * base, 2)):
        for i in range(blocks):
            x = basic_block(g, x, cin, width, stride if i == 0 else 1)
            cin = width
    # Statistics pooling over time of the [B, C*F, T'] view.
    shape = g.op("Shape", [x])
    batch = g.op("Unsqueeze", [g.op("Gather", [shape, g.const(0, dtype=np.int64)], axis=0),
                               g.const([0], dtype=np.int64)])
    frames = g.op("Unsqueeze", [g.op("Gather", [shape, g.const(3, dtype=np.int64)], axis=0),
                                g.const([0], dtype=np.int64)])
    x = g.op("Reshape", [x, g.op("Concat", [batch, g.const([-1], dtype=np.int64), frames], axis=0)])
    mean = g.op("ReduceMean", [x], axes=[-1], keepdims=1)
    centred = g.op("Sub", [x, mean])
    total = g.op("ReduceSum", [g.op("Mul", [centred, centred]), g.const([-1], dtype=np.int64)], keepdims=0)
    count = g.op("Cast", [g.op("Sub", [frames, g.const([1], dtype=np.int64)])], to=TensorProto.FLOAT)
    std = g.op("Sqrt", [g.op("Add", [g.op("Div", [total, count]), g.const(1e-7)])])
    mean = g.op("Squeeze", [mean, g.const([-1], dtype=np.int64)])
    stats = g.op("Concat", [mean, std], axis=1)
    pooled = 8 * base * 10 * 2
    g.nodes.append(helper.make_node("Gemm", [stats, g.rand((256, pooled), 1.0 / np.sqrt(pooled)),
                                             g.rand((256,), 0.01)], ["embs"], transB=1))
    graph = helper.make_graph(
        g.nodes, "embedding",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["B", "T", 80])],
        [helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["B", 256])], g.inits)
    return graph


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="uvo-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)
    return model


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", choices=sorted(SIZES), default="small")
    parser.add_argument("--out", required=True)
    parser.add_argument("--reference", action="store_true")
    parser.add_argument("--responsive", action="store_true",
                        help="segmentation scores that follow the input's sound (speaker turns)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rng = np.random.default_rng(3)
    for name, graph, feed in (
            ("segmentation", segmentation(args.size, args.responsive), ("x", (1, 1, 32000))),
            ("embedding", embedding(args.size), ("feats", (1, 150, 80)))):
        path = os.path.join(args.out, name + ".onnx")
        model = save(graph, path)
        if args.reference:
            sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
            import reference
            x = rng.normal(0.0, 0.3, size=feed[1]).astype(np.float32)
            y = reference.evaluate(model, {feed[0]: x})[0].astype("<f4")
            x.astype("<f4").tofile(os.path.join(args.out, name + ".input.f32"))
            y.tofile(os.path.join(args.out, name + ".output.f32"))


if __name__ == "__main__":
    main()
