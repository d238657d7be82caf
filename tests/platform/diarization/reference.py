"""A plain numpy evaluator for the ONNX operators our two generated networks use, written from the
operator definitions; it gives the expected outputs the runtime is checked against."""
import numpy as np
from onnx import numpy_helper


def _attrs(node):
    out = {}
    for a in node.attribute:
        if a.type == a.INT:
            out[a.name] = a.i
        elif a.type == a.FLOAT:
            out[a.name] = a.f
        elif a.type == a.INTS:
            out[a.name] = list(a.ints)
        elif a.type == a.STRING:
            out[a.name] = a.s.decode()
    return out


def _conv(x, w, b, strides, pads):
    # x [N, C, *spatial], w [M, C, *kernel]; no groups, no dilation.
    dims = x.ndim - 2
    if pads:
        widths = [(0, 0), (0, 0)] + [(pads[i], pads[i + dims]) for i in range(dims)]
        x = np.pad(x, widths)
    kernel = w.shape[2:]
    out_sizes = [(x.shape[2 + i] - kernel[i]) // strides[i] + 1 for i in range(dims)]
    if dims == 1:
        idx = np.arange(out_sizes[0])[:, None] * strides[0] + np.arange(kernel[0])[None, :]
        cols = x[:, :, idx]  # N, C, L, K
        y = np.einsum("nclk,mck->nml", cols, w, optimize=True)
    else:
        s0, s1 = strides
        view = np.lib.stride_tricks.sliding_window_view(x, kernel, axis=(2, 3))[:, :, ::s0, ::s1]
        view = view[:, :, :out_sizes[0], :out_sizes[1]]
        y = np.einsum("nchwij,mcij->nmhw", view, w, optimize=True)
    if b is not None:
        y = y + b.reshape((1, -1) + (1,) * dims)
    return y.astype(np.float32)


def _lstm(x, w, r, b, hidden):
    seq, batch, _ = x.shape
    dirs = w.shape[0]
    y = np.zeros((seq, dirs, batch, hidden), np.float32)
    sigmoid = lambda v: 1.0 / (1.0 + np.exp(-v))
    for d in range(dirs):
        h = np.zeros((batch, hidden), np.float32)
        c = np.zeros((batch, hidden), np.float32)
        bias = b[d, :4 * hidden] + b[d, 4 * hidden:]
        steps = range(seq) if d == 0 else range(seq - 1, -1, -1)
        for t in steps:
            gates = x[t] @ w[d].T + h @ r[d].T + bias
            i, o, f, g = np.split(gates, 4, axis=1)  # ONNX gate order i, o, f, c
            i, o, f, g = sigmoid(i), sigmoid(o), sigmoid(f), np.tanh(g)
            c = f * c + i * g
            h = o * np.tanh(c)
            y[t, d] = h
    return y


def evaluate(model, feeds):
    values = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    values.update(feeds)
    for node in model.graph.node:
        a = _attrs(node)
        x = [values[n] if n else None for n in node.input]
        op = node.op_type
        if op in ("Add", "Sub", "Mul", "Div"):
            y = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide}[op](x[0], x[1])
        elif op in ("Abs", "Sin", "Cos", "Sqrt", "Relu"):
            y = {"Abs": np.abs, "Sin": np.sin, "Cos": np.cos, "Sqrt": np.sqrt,
                 "Relu": lambda v: np.maximum(v, 0)}[op](x[0])
        elif op == "LeakyRelu":
            y = np.where(x[0] >= 0, x[0], x[0] * a.get("alpha", 0.01))
        elif op == "InstanceNormalization":
            axes = tuple(range(2, x[0].ndim))
            mean = x[0].mean(axis=axes, keepdims=True)
            var = ((x[0] - mean) ** 2).mean(axis=axes, keepdims=True)
            shape = (1, -1) + (1,) * (x[0].ndim - 2)
            y = (x[0] - mean) / np.sqrt(var + a.get("epsilon", 1e-5)) * x[1].reshape(shape) + x[2].reshape(shape)
        elif op == "BatchNormalization":
            shape = (1, -1) + (1,) * (x[0].ndim - 2)
            y = (x[0] - x[3].reshape(shape)) / np.sqrt(x[4].reshape(shape) + a.get("epsilon", 1e-5)) * \
                x[1].reshape(shape) + x[2].reshape(shape)
        elif op == "Conv":
            dims = x[0].ndim - 2
            y = _conv(x[0], x[1], x[2] if len(x) > 2 else None, a.get("strides", [1] * dims), a.get("pads"))
        elif op == "MaxPool":
            k, s = a["kernel_shape"][0], a["strides"][0]
            n = (x[0].shape[2] - k) // s + 1
            idx = np.arange(n)[:, None] * s + np.arange(k)[None, :]
            y = x[0][:, :, idx].max(axis=3)
        elif op == "Transpose":
            y = np.transpose(x[0], a["perm"])
        elif op == "Reshape":
            shape = [x[0].shape[i] if v == 0 else v for i, v in enumerate(x[1].tolist())]
            y = x[0].reshape(shape)
        elif op == "LSTM":
            y = _lstm(x[0], x[1], x[2], x[3], a["hidden_size"])
        elif op == "MatMul":
            y = np.matmul(x[0], x[1])
        elif op == "Gemm":
            y = x[0] @ (x[1].T if a.get("transB") else x[1]) + x[2]
        elif op == "LogSoftmax":
            m = x[0].max(axis=a.get("axis", -1), keepdims=True)
            e = x[0] - m
            y = e - np.log(np.exp(e).sum(axis=a.get("axis", -1), keepdims=True))
        elif op == "Unsqueeze":
            y = np.expand_dims(x[0], tuple(x[1].tolist()))
        elif op == "Squeeze":
            y = np.squeeze(x[0], tuple(x[1].tolist()))
        elif op == "Shape":
            y = np.array(x[0].shape, np.int64)
        elif op == "Gather":
            y = np.take(x[0], x[1], axis=a.get("axis", 0))
        elif op == "Concat":
            y = np.concatenate(x, axis=a["axis"])
        elif op == "ReduceMean":
            y = x[0].mean(axis=tuple(a["axes"]), keepdims=bool(a.get("keepdims", 1)))
        elif op == "ReduceSum":
            y = x[0].sum(axis=tuple(x[1].tolist()), keepdims=bool(a.get("keepdims", 1)))
        elif op == "Cast":
            y = x[0].astype(np.float32)
        else:
            raise ValueError("no reference for " + op)
        y = np.asarray(y)
        values[node.output[0]] = y if y.dtype == np.int64 else y.astype(np.float32)
    return [values[o.name] for o in model.graph.output]
