#!/usr/bin/python3
"""Defines the two diarization networks in PyTorch and writes them with PyTorch's own ONNX exporter.

  export_models.py [--out DIR]               small widths: the committed test fixtures (this folder)
  export_models.py --real-size --out DIR     the real widths (benchmarks; not committed)

Runs with Debian's python3-torch (apt-get install python3-torch; /usr/bin/python3), which the tests
themselves never need: they read the committed files. The layouts follow the public models:
- segmentation (pyannote segmentation-3.0): SincNet front end whose band-pass filters are computed
  from their band parameters in the graph, max-pool / instance-norm / leaky-relu stages, stacked
  bidirectional LSTMs, linear layers, LogSoftmax. input_values [N,1,T] -> logits [N,frames,7].
- embedding (WeSpeaker ResNet34): feats [B,T,80] -> ResNet basic blocks -> temporal statistics pooling
  (mean and unbiased standard deviation over time) -> linear layer -> embs [B,256].
Each network is exported at opsets 11, 14 and 17 with dynamic batch and time axes, some with the
exporter's constant folding and some without, the opset-11 ones with the weights also listed as graph
inputs, as different export scripts of the same network would write them.

For the fixtures it also writes, per network, one random input and PyTorch's output for it as raw
little-endian float32 (<name>.input.f32, <name>.output.f32; every export of a network shares the
weights, so one pair serves all its opsets), and manifest.json describing the files. Also
segmentation-opset17-fixed.onnx: the same network exported for [1,1,160000] only, without dynamic axes.
And embedding-wide-opset17.onnx (with its own input and output): the embedding network four times as
wide, over 200 frames, so that its last stage has as many channels as the real network's first.
"""
import argparse
import json
import math
import os

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

SMALL = dict(sinc=8, conv=8, hidden=8, layers=4, linear=16, channels=1, lstm_gain=3.0)
REAL = dict(sinc=80, conv=60, hidden=128, layers=4, linear=128, channels=32, lstm_gain=1.5)
WIDE_CHANNELS = 4
SAMPLE_RATE = 16000
EMBEDDING = 256
BINS = 80

# (opset, constant folding, batch norm kept as its own node) per export. Folding computes the sinc
# filters and the LSTM weight layout at export time; without it they stay in the graph. PyTorch merges
# batch norms into the convolutions before them unless the export keeps the training-mode setting.
SEGMENTATION_EXPORTS = ((11, True, False), (14, True, False), (17, False, False))
EMBEDDING_EXPORTS = ((11, True, False), (14, True, False), (17, False, True))


class ParamSincFB(nn.Module):
    """Sinc band-pass filters from learnable low cut-offs and bandwidths (cosine and sine halves)."""

    def __init__(self, n_filters, kernel_size, min_low_hz=50.0, min_band_hz=50.0):
        super().__init__()
        self.n_filters, self.kernel_size = n_filters, kernel_size
        self.min_low_hz, self.min_band_hz = min_low_hz, min_band_hz
        to_mel = lambda hz: 2595 * np.log10(1 + hz / 700)
        to_hz = lambda mel: 700 * (10 ** (mel / 2595) - 1)
        high_hz = SAMPLE_RATE / 2 - (min_low_hz + min_band_hz)
        hz = to_hz(np.linspace(to_mel(30.0), to_mel(high_hz), n_filters // 2 + 1, dtype="float32"))
        self.low_hz_ = nn.Parameter(torch.from_numpy(hz[:-1].astype(np.float32)).view(-1, 1))
        self.band_hz_ = nn.Parameter(torch.from_numpy(np.diff(hz).astype(np.float32)).view(-1, 1))
        n_lin = torch.linspace(0, kernel_size / 2 - 1, steps=kernel_size // 2)
        self.register_buffer("window_", 0.54 - 0.46 * torch.cos(2 * math.pi * n_lin / kernel_size))
        n = (kernel_size - 1) / 2.0
        self.register_buffer("n_", 2 * math.pi * torch.arange(-n, 0).view(1, -1) / SAMPLE_RATE)

    def make_filters(self, low, high, cosine):
        band = (high - low)[:, 0]
        ft_low = torch.matmul(low, self.n_)
        ft_high = torch.matmul(high, self.n_)
        if cosine:
            left = ((torch.sin(ft_high) - torch.sin(ft_low)) / (self.n_ / 2)) * self.window_
            centre = 2 * band.view(-1, 1)
            right = torch.flip(left, dims=[1])
        else:
            left = ((torch.cos(ft_low) - torch.cos(ft_high)) / (self.n_ / 2)) * self.window_
            centre = torch.zeros_like(band.view(-1, 1))
            right = -torch.flip(left, dims=[1])
        band_pass = torch.cat([left, centre, right], dim=1) / (2 * band[:, None])
        return band_pass.view(self.n_filters // 2, 1, self.kernel_size)

    def filters(self):
        low = self.min_low_hz + torch.abs(self.low_hz_)
        high = torch.clamp(low + self.min_band_hz + torch.abs(self.band_hz_), self.min_low_hz, SAMPLE_RATE / 2)
        return torch.cat([self.make_filters(low, high, True), self.make_filters(low, high, False)], dim=0)


class SincNet(nn.Module):
    def __init__(self, s, stride=10):
        super().__init__()
        self.stride = stride
        self.wav_norm1d = nn.InstanceNorm1d(1, affine=True)
        self.sinc = ParamSincFB(s["sinc"], 251)
        self.conv1d = nn.ModuleList([nn.Conv1d(s["sinc"], s["conv"], 5), nn.Conv1d(s["conv"], s["conv"], 5)])
        self.pool1d = nn.ModuleList([nn.MaxPool1d(3, stride=3) for _ in range(3)])
        self.norm1d = nn.ModuleList([nn.InstanceNorm1d(c, affine=True) for c in (s["sinc"], s["conv"], s["conv"])])

    def forward(self, waveforms):
        outputs = self.wav_norm1d(waveforms)
        for c in range(3):
            if c == 0:
                outputs = torch.abs(F.conv1d(outputs, self.sinc.filters(), stride=self.stride))
            else:
                outputs = self.conv1d[c - 1](outputs)
            outputs = F.leaky_relu(self.norm1d[c](self.pool1d[c](outputs)))
        return outputs


class Segmentation(nn.Module):
    def __init__(self, s):
        super().__init__()
        self.sincnet = SincNet(s)
        self.lstm = nn.LSTM(s["conv"], s["hidden"], num_layers=s["layers"], bidirectional=True, batch_first=True,
                            dropout=0.5)
        self.linear = nn.ModuleList([nn.Linear(2 * s["hidden"], s["linear"]), nn.Linear(s["linear"], s["linear"])])
        self.classifier = nn.Linear(s["linear"], 7)
        self.activation = nn.LogSoftmax(dim=-1)

    def forward(self, waveforms):
        outputs = self.sincnet(waveforms)
        outputs, _ = self.lstm(outputs.permute(0, 2, 1))
        for linear in self.linear:
            outputs = F.leaky_relu(linear(outputs))
        return self.activation(self.classifier(outputs))


class BasicBlock(nn.Module):
    def __init__(self, in_planes, planes, stride=1):
        super().__init__()
        self.conv1 = nn.Conv2d(in_planes, planes, kernel_size=3, stride=stride, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(planes)
        self.conv2 = nn.Conv2d(planes, planes, kernel_size=3, stride=1, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(planes)
        self.shortcut = nn.Sequential()
        if stride != 1 or in_planes != planes:
            self.shortcut = nn.Sequential(nn.Conv2d(in_planes, planes, kernel_size=1, stride=stride, bias=False),
                                          nn.BatchNorm2d(planes))

    def forward(self, x):
        out = F.relu(self.bn1(self.conv1(x)))
        out = self.bn2(self.conv2(out))
        out += self.shortcut(x)
        return F.relu(out)


class TSTP(nn.Module):
    """Temporal statistics pooling: mean and unbiased standard deviation over the last axis."""

    def forward(self, x):
        mean = x.mean(dim=-1)
        std = torch.sqrt(torch.var(x, dim=-1) + 1e-7)
        return torch.cat((mean.flatten(start_dim=1), std.flatten(start_dim=1)), 1)


class ResNet34(nn.Module):
    def __init__(self, m_channels):
        super().__init__()
        self.in_planes = m_channels
        self.conv1 = nn.Conv2d(1, m_channels, kernel_size=3, stride=1, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(m_channels)
        self.layer1 = self._make_layer(m_channels, 3, 1)
        self.layer2 = self._make_layer(m_channels * 2, 4, 2)
        self.layer3 = self._make_layer(m_channels * 4, 6, 2)
        self.layer4 = self._make_layer(m_channels * 8, 3, 2)
        self.pool = TSTP()
        self.seg_1 = nn.Linear(BINS // 8 * m_channels * 8 * 2, EMBEDDING)

    def _make_layer(self, planes, blocks, stride):
        layers = []
        for s in [stride] + [1] * (blocks - 1):
            layers.append(BasicBlock(self.in_planes, planes, s))
            self.in_planes = planes
        return nn.Sequential(*layers)

    def forward(self, x):
        x = x.permute(0, 2, 1)  # (B,T,F) => (B,F,T)
        x = x.unsqueeze_(1)
        out = F.relu(self.bn1(self.conv1(x)))
        out = self.layer4(self.layer3(self.layer2(self.layer1(out))))
        return self.seg_1(self.pool(out))


def randomise(model, seed):
    # Random weights of a trained network's scale; batch-norm statistics that are not the identity.
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("low_hz_") or name.endswith("band_hz_"):
                p.mul_(1.0 + 0.2 * (torch.rand(p.shape, generator=gen) - 0.5))
            elif p.dim() > 1:
                fan_in = p[0].numel()
                p.copy_(torch.randn(p.shape, generator=gen) / math.sqrt(fan_in))
            else:
                scale = 1.0 if name.endswith("weight") and ("norm" in name or "bn" in name or "shortcut.1" in name) else 0.0
                p.copy_(scale + 0.1 * torch.randn(p.shape, generator=gen))
        for name, b in model.named_buffers():
            if name.endswith("running_mean"):
                b.copy_(0.05 * torch.randn(b.shape, generator=gen))
            elif name.endswith("running_var"):
                b.copy_(0.8 + 0.4 * torch.rand(b.shape, generator=gen))
        # Weights on a grid of 2^-8: still random networks, but files that Git stores compactly.
        for p in model.parameters():
            p.copy_(torch.round(p * 256.0) / 256.0)
    return model.eval()


def segmentation_model(s):
    model = randomise(Segmentation(s), 1)
    with torch.no_grad():
        # Scores that follow the input, with speech in most frames and mostly one speaker at a time,
        # as in a conversation.
        for name, p in model.lstm.named_parameters():
            p.mul_(s["lstm_gain"] if name.startswith("weight") else 1.0)
        for linear in model.linear:
            linear.weight.mul_(2.0)
        model.classifier.weight.mul_(4.0)
        model.classifier.bias.copy_(torch.tensor([-2.0, 1.0, 1.0, 1.0, -1.0, -1.0, -1.0]))
    return model


def export(model, example, path, opset, folding, keep_norms, names, axes):
    training = torch.onnx.TrainingMode.PRESERVE if keep_norms else torch.onnx.TrainingMode.EVAL
    # At opset 11 the weights are also listed as graph inputs, as older export scripts wrote them.
    torch.onnx.export(model, example, path, opset_version=opset, do_constant_folding=folding, training=training,
                      input_names=[names[0]], output_names=[names[1]], dynamic_axes=axes,
                      keep_initializers_as_inputs=opset == 11)


def changing_sound(rng, shape):
    # Noise and tones whose pitch and loudness change every few frames, so that the scores move.
    batch, _, samples = shape
    t = np.arange(samples) / SAMPLE_RATE
    out = np.zeros(shape)
    piece = 1600
    for b in range(batch):
        for start in range(0, samples, piece):
            part = slice(start, start + piece)
            tone = rng.uniform(0.0, 0.5) * np.sin(2 * np.pi * rng.uniform(100.0, 4000.0) * t[part])
            out[b, 0, part] = tone + rng.uniform(0.001, 0.1) * rng.normal(size=t[part].shape)
    return out


def changing_features(rng, shape):
    # Filterbank-like features: a spectral profile per item, moving over time, plus noise.
    batch, frames, bins = shape
    profile = rng.normal(0.0, 1.0, (batch, 1, bins))
    drift = np.sin(np.linspace(0, rng.uniform(2, 6), frames))[None, :, None] * rng.normal(0.0, 1.0, (batch, 1, bins))
    return profile + drift + 0.5 * rng.normal(0.0, 1.0, shape)


def grid(values):
    # Inputs on a grid of 2^-10, for the same reason as the weights.
    return (np.round(values * 1024.0) / 1024.0).astype(np.float32)


def write_floats(array, path):
    np.ascontiguousarray(array, dtype="<f4").tofile(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--real-size", action="store_true", help="the public models' widths (large files)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    s = REAL if args.real_size else SMALL
    torch.manual_seed(0)
    rng = np.random.default_rng(7)
    manifest = []

    seg = segmentation_model(s)
    seg_shape = (2, 1, 160000) if args.real_size else (2, 1, 6000)
    audio = torch.from_numpy(grid(changing_sound(rng, seg_shape)))
    seg_axes = {"input_values": {0: "batch_size", 2: "num_samples"}, "logits": {0: "batch_size", 1: "num_frames"}}
    with torch.no_grad():
        seg_out = seg(audio)
    emb = randomise(ResNet34(s["channels"]), 2)
    emb_shape = (2, 200, BINS) if args.real_size else (2, 48, BINS)
    feats = torch.from_numpy(grid(changing_features(rng, emb_shape)))
    emb_axes = {"feats": {0: "B", 1: "T"}, "embs": {0: "B"}}
    with torch.no_grad():
        emb_out = emb(feats)

    for name, model, x, y, names, axes, exports in (
            ("segmentation", seg, audio, seg_out, ("input_values", "logits"), seg_axes, SEGMENTATION_EXPORTS),
            ("embedding", emb, feats, emb_out, ("feats", "embs"), emb_axes, EMBEDDING_EXPORTS)):
        write_floats(x.numpy(), os.path.join(args.out, name + ".input.f32"))
        write_floats(y.numpy(), os.path.join(args.out, name + ".output.f32"))
        for opset, folding, keep_norms in exports:
            file = f"{name}-opset{opset}.onnx"
            export(model, (x,), os.path.join(args.out, file), opset, folding, keep_norms, names, axes)
            manifest.append(dict(kind=name, model=file, opset=opset, folded=folding, input=name + ".input.f32",
                                 input_shape=list(x.shape), output=name + ".output.f32",
                                 output_shape=list(y.shape)))
    if not args.real_size:
        # A wider embedding network (4 base channels, 200 frames): its last stage of 32 channels over
        # 10 x 25 positions runs through the runtime's Winograd products, as the real widths do.
        wide = randomise(ResNet34(WIDE_CHANNELS), 3)
        wide_feats = torch.from_numpy(grid(changing_features(rng, (2, 200, BINS))))
        with torch.no_grad():
            wide_out = wide(wide_feats)
        write_floats(wide_feats.numpy(), os.path.join(args.out, "embedding-wide.input.f32"))
        write_floats(wide_out.numpy(), os.path.join(args.out, "embedding-wide.output.f32"))
        export(wide, (wide_feats,), os.path.join(args.out, "embedding-wide-opset17.onnx"), 17, True, False,
               ("feats", "embs"), emb_axes)
        manifest.append(dict(kind="embedding", model="embedding-wide-opset17.onnx", opset=17, folded=True,
                             input="embedding-wide.input.f32", input_shape=list(wide_feats.shape),
                             output="embedding-wide.output.f32", output_shape=list(wide_out.shape)))
    # An export without dynamic axes, as a script written for one window size would make it.
    export(seg, (torch.zeros(1, 1, 160000),), os.path.join(args.out, "segmentation-opset17-fixed.onnx"), 17, True,
           False, ("input_values", "logits"), None)
    with open(os.path.join(args.out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
