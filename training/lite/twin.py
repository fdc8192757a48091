"""PyTorch twin of the Lite engine's frame analysis.

LiteNetwork computes, for whole sequences of frames at once, exactly what the engine's
analyseFrame computes frame by frame from a reset: the spectrum features with their running
means, the network with its causal temporal blocks and LSTMs, the output nonlinearity and the
fade-in. Sequences start at frame counter 0, the engine's silent warm-up frame. It is
differentiable and batched, so training uses it directly.
"""

import math

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F

from . import newdrv8

NUM_FEATURES = 384
WIDTH = 128
NUM_OUTPUTS = 25
MAX_BROADBAND = 0.87217206


class FrameFeatures(nn.Module):
    """Frames (batch, time, N) to the 384 features of each frame, for one rate's tables."""

    def __init__(self, rate_tables, context_lengths):
        super().__init__()
        self.register_buffer("window", torch.tensor(np.asarray(rate_tables.window), dtype=torch.float32))
        self.register_buffer("filterbank", torch.tensor(np.asarray(rate_tables.filterbank), dtype=torch.float32))
        self.bins = rate_tables.bins
        self.context_lengths = list(context_lengths)

    def log_band_energies(self, frames):
        spectrum = torch.fft.fft(frames * self.window, dim=-1)[..., : self.bins]
        power = spectrum.real ** 2 + spectrum.imag ** 2
        return torch.log1p(power @ self.filterbank.t())

    def forward(self, frames):
        levels = self.log_band_energies(frames)  # (B, T, 64)
        previous = F.pad(levels, (0, 0, 1, 0))[:, :-1]
        change = levels - previous
        features = [levels, change, torch.relu(change)]
        # Running mean over the last R frames, frames before the start counting as zeros.
        total = torch.cumsum(F.pad(levels, (0, 0, 1, 0)), dim=1)
        for r in self.context_lengths:
            lagged = F.pad(total, (0, 0, r, 0))[:, : total.shape[1]]
            window_sum = (total - lagged)[:, 1:]
            features.append(window_sum / r - levels)
        return torch.cat(features, dim=-1)


class TemporalBlock(nn.Module):
    """Causal dilated depthwise convolution (taps at Z - 2d, Z - d, Z), gated dense, residual, norm."""

    def __init__(self, delay, epsilon):
        super().__init__()
        self.delay = delay
        self.taps = nn.Parameter(torch.empty(WIDTH, 3))
        self.conv_bias = nn.Parameter(torch.zeros(WIDTH))
        self.dense = nn.Linear(WIDTH, 2 * WIDTH)
        self.norm = nn.LayerNorm(WIDTH, eps=epsilon)
        nn.init.uniform_(self.taps, -0.5, 0.5)
        with torch.no_grad():
            self.taps[:, 2] += 1.0

    def forward(self, y, history=None):
        """history (B, 2d, 128): the block's inputs just before y, when a sequence goes on from an
        earlier chunk; without it the frames before y count as zeros, as after a reset."""
        d = self.delay
        length = y.shape[1]
        older = F.pad(y, (0, 0, 2 * d, 0)) if history is None else torch.cat([history, y], dim=1)
        c = y * self.taps[:, 2] + self.conv_bias
        c = c + older[:, d : d + length] * self.taps[:, 1]
        c = c + older[:, :length] * self.taps[:, 0]
        g = self.dense(c)
        return self.norm(g[..., :WIDTH] * torch.sigmoid(g[..., WIDTH:]) + y)


def output_nonlinearity(z):
    """Network outputs (..., 25) to [broadband removal, 24 band removals]."""
    z0 = z[..., :1]
    m = torch.tanh(z0) * (MAX_BROADBAND / (1.0 + torch.exp(-4.0 * z0)) - 0.05)
    t = 0.95 * torch.tanh(z[..., 1:])
    mean = t.sum(dim=-1, keepdim=True) * 0.041666668
    band = torch.maximum(torch.minimum(t - mean, 0.95 - m), -0.5 - m)
    return torch.cat([m, band], dim=-1)


def fade_in(length, fade_frames, dtype=torch.float32):
    """(sin(Z pi/2 / F))^2 for the first F frames after reset, then 1."""
    z = torch.arange(length, dtype=dtype)
    if fade_frames <= 0:
        return torch.ones(length, dtype=dtype)
    return torch.where(z < fade_frames, torch.sin(z * 1.5707964 / fade_frames) ** 2, torch.ones_like(z))


class SequenceState:
    """Where a sequence stands between chunks: each temporal block's last 2d inputs, the LSTMs'
    state and the frames seen since the reset."""

    def __init__(self, histories, lstm, frames):
        self.histories, self.lstm, self.frames = histories, lstm, frames

    @staticmethod
    def reset(net, batch, dtype=torch.float32):
        histories = [torch.zeros(batch, 2 * block.delay, WIDTH, dtype=dtype) for block in net.blocks]
        zeros = torch.zeros(net.lstm.num_layers, batch, WIDTH, dtype=dtype)
        return SequenceState(histories, (zeros, zeros.clone()), 0)


class LiteNetwork(nn.Module):
    """The Lite analysis for one model's parameters and one rate's tables."""

    def __init__(self, parameters=None, rate_tables=None):
        super().__init__()
        parameters = parameters or newdrv8.LiteParameters()
        self.parameters_ = parameters
        self.input_norm = nn.LayerNorm(NUM_FEATURES, eps=parameters.norm_epsilon)
        self.input_dense = nn.Linear(NUM_FEATURES, WIDTH)
        self.blocks = nn.ModuleList(TemporalBlock(1, parameters.norm_epsilon) for _ in range(6))
        self.lstm = nn.LSTM(WIDTH, WIDTH, num_layers=2, batch_first=True)
        self.output_dense = nn.Linear(WIDTH, NUM_OUTPUTS)
        self.features = None
        self.fade_frames = 0
        if rate_tables is not None:
            self.set_rate(rate_tables)

    def set_rate(self, rate_tables):
        """Uses a rate's tables and the frame counts the engine derives for it."""
        counts = newdrv8.frame_counts(self.parameters_, rate_tables.rate, rate_tables.hop)
        for block, delay in zip(self.blocks, counts.block_delays):
            block.delay = delay
        self.fade_frames = counts.fade_in
        self.features = FrameFeatures(rate_tables, counts.context_lengths).to(self.input_dense.weight.dtype)

    def front(self, features):
        """Features (B, T, 384) to what the LSTMs read (B, T, 128)."""
        v = F.gelu(self.input_dense(self.input_norm(features)))
        for block in self.blocks:
            v = block(v)
        return v

    def head(self, h):
        """The second LSTM's outputs (B, T, 128) to records (B, T, 25)."""
        return output_nonlinearity(self.output_dense(h))

    def network(self, features):
        """Features (B, T, 384) of a sequence from reset to records (B, T, 25), before the fade-in."""
        h, _ = self.lstm(self.front(features))
        return self.head(h)

    def forward(self, frames):
        """Frames (B, T, N) from reset (frame 0 is the warm-up) to the records (B, T, 25)."""
        records = self.network(self.features(frames))
        return records * fade_in(records.shape[1], self.fade_frames, records.dtype)[:, None]

    def forward_chunk(self, features, state=None):
        """Features (B, T, 384) of the next chunk of a sequence to its records (B, T, 25), going on
        from state (None: the chunk starts at the reset): what forward() gives for those frames of
        the whole sequence, while the gradient stops at the chunk's start. Returns the records and
        the state after the chunk (detached)."""
        state = state or SequenceState.reset(self, features.shape[0], features.dtype)
        v = F.gelu(self.input_dense(self.input_norm(features)))
        histories = []
        for block, history in zip(self.blocks, state.histories):
            joined = torch.cat([history, v], dim=1)
            histories.append(joined[:, joined.shape[1] - 2 * block.delay:].detach())
            v = block(v, history)
        h, (hidden, cell) = self.lstm(v, state.lstm)
        records = self.head(h)
        start = state.frames
        fade = fade_in(start + records.shape[1], self.fade_frames, records.dtype)[start:]
        return records * fade[:, None], SequenceState(histories, (hidden.detach(), cell.detach()),
                                                      start + records.shape[1])

    # The model file ----------------------------------------------------------------------------

    def export_weights(self):
        w = {"input_norm.gamma": self.input_norm.weight, "input_norm.beta": self.input_norm.bias,
             "input_dense.W": self.input_dense.weight, "input_dense.b": self.input_dense.bias,
             "output_dense.W": self.output_dense.weight, "output_dense.b": self.output_dense.bias}
        for v, block in enumerate(self.blocks):
            w.update({f"block{v}.taps": block.taps, f"block{v}.conv_bias": block.conv_bias,
                      f"block{v}.dense.W": block.dense.weight, f"block{v}.dense.b": block.dense.bias,
                      f"block{v}.norm.gamma": block.norm.weight, f"block{v}.norm.beta": block.norm.bias})
        for layer in range(2):
            w.update({f"lstm{layer}.W_ih": getattr(self.lstm, f"weight_ih_l{layer}"),
                      f"lstm{layer}.W_hh": getattr(self.lstm, f"weight_hh_l{layer}"),
                      f"lstm{layer}.b_ih": getattr(self.lstm, f"bias_ih_l{layer}"),
                      f"lstm{layer}.b_hh": getattr(self.lstm, f"bias_hh_l{layer}")})
        return {name: tensor.detach().cpu().numpy().astype(np.float32) for name, tensor in w.items()}

    def import_weights(self, weights):
        current = dict(self.named_parameters())
        names = {"input_norm.gamma": "input_norm.weight", "input_norm.beta": "input_norm.bias",
                 "input_dense.W": "input_dense.weight", "input_dense.b": "input_dense.bias",
                 "output_dense.W": "output_dense.weight", "output_dense.b": "output_dense.bias"}
        for v in range(6):
            names.update({f"block{v}.taps": f"blocks.{v}.taps", f"block{v}.conv_bias": f"blocks.{v}.conv_bias",
                          f"block{v}.dense.W": f"blocks.{v}.dense.weight", f"block{v}.dense.b": f"blocks.{v}.dense.bias",
                          f"block{v}.norm.gamma": f"blocks.{v}.norm.weight", f"block{v}.norm.beta": f"blocks.{v}.norm.bias"})
        for layer in range(2):
            names.update({f"lstm{layer}.W_ih": f"lstm.weight_ih_l{layer}", f"lstm{layer}.W_hh": f"lstm.weight_hh_l{layer}",
                          f"lstm{layer}.b_ih": f"lstm.bias_ih_l{layer}", f"lstm{layer}.b_hh": f"lstm.bias_hh_l{layer}"})
        with torch.no_grad():
            for name, target in names.items():
                current[target].copy_(torch.as_tensor(np.asarray(weights[name])))

    def to_model(self, rate_tables_list):
        return newdrv8.LiteModel(self.export_weights(), self.parameters_, list(rate_tables_list))

    @staticmethod
    def from_model(model, rate=48000):
        net = LiteNetwork(model.parameters)
        net.import_weights(model.weights)
        net.set_rate(next(t for t in model.rates if t.rate == rate))
        return net
