"""The Full engine's analysis in PyTorch: network input, network, gain curve and fade-in.

Computes per frame exactly what the engine's analysis computes, batched over independent streams
and vectorised over time wherever the engine's recursion allows: the encoder and its temporal
blocks see a whole sequence at once (a block's history is just its own input d frames earlier),
only the level tracker and the GRUs step frame by frame. All state that the engine carries from
frame to frame (level tracker, frame counter, block histories, GRU states) is carried in
FullState, so long signals can be processed in pieces with the same result.
"""

import math

import numpy as np
import torch
import torch.nn.functional as F

from full import fused, layout

CLAMPED_SIGMOID_FLOOR = float(np.frombuffer(bytes.fromhex("9cd36e3a"), dtype="<f4")[0])  # value at -7
GAIN_FLOOR = 0.031622775  # -30 dB
LEVEL_REFERENCE = 0.6666667
LEVEL_FACTOR = 2.2222223
FADE_STEP = 0.008


def clamped_sigmoid(x):
    """Logistic gate limited to its values at -7 and 7, as the engine computes it."""
    return torch.where(x <= -7.0, torch.full_like(x, CLAMPED_SIGMOID_FLOOR), torch.sigmoid(torch.clamp(x, max=7.0)))


def two_slope(x, bias, neg_slope, shift, pos_slope, channel_dim):
    """Per-channel two-slope unit; channel_dim says where the channels sit in x."""
    shape = [1] * x.dim()
    shape[channel_dim] = -1
    shifted = x + bias.view(shape)
    return torch.where(shifted < 0, neg_slope.view(shape), pos_slope.view(shape)) * shifted + shift.view(shape)


def fade_in(frame_counter):
    """Fade-in factor of the network output for frame counter Z, in single precision as the engine."""
    position = np.float32(min(max(np.float32(frame_counter) * np.float32(FADE_STEP), 0.0), 1.0))
    return float(np.float32(np.sin(position * np.float32(1.5707964))) ** 2)


class FullState:
    """Everything the analysis carries from one frame to the next, for a batch of streams."""

    def __init__(self, batch, dtype=torch.float32, device="cpu"):
        zeros = lambda *shape: torch.zeros(*shape, dtype=dtype, device=device)
        self.spectrum_level = zeros(batch)
        self.frame_counter = 0
        # Per block, its own inputs of the last d frames, oldest first.
        self.block_history = {(layer, delay): zeros(batch, delay, layout.out_channels(layer), layout.out_width(layer))
                              for layer in range(layout.BLOCK_LAYERS) for delay in layout.BLOCK_DELAYS}
        self.gru = [zeros(batch, layout.GRU_WIDTH), zeros(batch, layout.GRU_WIDTH), zeros(batch, layout.NUM_BANDS)]

    def detach(self):
        """Cuts the gradient history (truncated back-propagation between pieces)."""
        self.spectrum_level = self.spectrum_level.detach()
        self.block_history = {k: v.detach() for k, v in self.block_history.items()}
        self.gru = [h.detach() for h in self.gru]
        return self


class FullTwin(torch.nn.Module):
    """The Full network with its parameters named and shaped as in the model file."""

    def __init__(self, fused_kernels=False):
        super().__init__()
        # Training-only: the encoder's two-slope units and temporal blocks run as the fused
        # single-precision kernels of full.fused (same results to float rounding, several times
        # faster); the reference path stays the default.
        self.fused_kernels = fused_kernels
        # Training-only: a list here collects each GRU's input terms of a forward pass.
        self.input_terms = None
        self.weights = torch.nn.ParameterDict(
            {name: torch.nn.Parameter(torch.zeros(shape)) for name, shape in layout.weight_layout()})

    # Parameters -------------------------------------------------------------------------------
    def load_arrays(self, arrays):
        with torch.no_grad():
            for name, _ in layout.weight_layout():
                self.weights[name].copy_(torch.as_tensor(np.asarray(arrays[name])))
        return self

    def arrays(self):
        return {name: self.weights[name].detach().cpu().numpy().astype(np.float32) for name, _ in layout.weight_layout()}

    def w(self, name):
        return self.weights[name]

    # Network input ----------------------------------------------------------------------------
    def features(self, frames, state, level_decay):
        """Frames [B, T, N] (DC-blocked, oldest sample first) -> network input [B, T, 2, 513].

        Updates the level tracker in state. The spectrum is unwindowed and unscaled; bins 1 to 512
        feed the network whatever N is.
        """
        n = frames.shape[-1]
        spectrum = torch.fft.fft(frames.to(torch.complex128 if frames.dtype == torch.float64 else torch.complex64), dim=-1)
        half = n // 2
        levels = spectrum[..., : half + 1].abs().sum(-1) * (LEVEL_FACTOR / (half + 1))  # [B, T]

        scales = []
        level = state.spectrum_level
        for frame_level in levels.unbind(1):
            level = torch.maximum(level * level_decay, frame_level)
            quiet = (level > 0) & (level < 1)
            scales.append(torch.where(quiet, LEVEL_REFERENCE / torch.where(quiet, level, torch.ones_like(level)),
                                      torch.full_like(level, LEVEL_REFERENCE)))
        state.spectrum_level = level
        scale = torch.stack(scales, dim=1).unsqueeze(-1)  # [B, T, 1]

        bins = spectrum[..., 1: layout.SPECTRUM_BINS + 1]
        pad = torch.zeros(bins.shape[:-1] + (1,), dtype=frames.dtype, device=frames.device)
        real = torch.cat([bins.real * scale, pad], dim=-1)
        imag = torch.cat([bins.imag * scale, pad], dim=-1)
        return torch.stack([real, imag], dim=2)

    # Network ----------------------------------------------------------------------------------
    def temporal_block(self, x, layer, delay, state):
        """x [B, T, C, W] -> x + unit(taps on the input d frames back + taps on the current input)."""
        batch, frames, channels, width = x.shape
        prefix = f"block{layer}_{delay}"
        if self.fused_kernels:
            previous = state.block_history[(layer, delay)]
            state.block_history[(layer, delay)] = torch.cat([previous, x[:, -delay:]], dim=1)[:, -delay:]
            return fused.temporal_block(x, previous, self.w(prefix + "_delayedTaps"), self.w(prefix + "_currentTaps"),
                                        *(self.w(f"{prefix}_{p}") for p in layout.TWO_SLOPE_PARTS))
        history = torch.cat([state.block_history[(layer, delay)], x], dim=1)
        delayed = history[:, :frames]
        state.block_history[(layer, delay)] = history[:, frames:]

        depthwise = lambda v, taps: F.conv1d(v.reshape(batch * frames, channels, width), taps.view(channels, 1, 3),
                                             padding=1, groups=channels)
        mixed = depthwise(delayed, self.w(prefix + "_delayedTaps")) + depthwise(x, self.w(prefix + "_currentTaps"))
        mixed = two_slope(mixed, *(self.w(f"{prefix}_{p}") for p in layout.TWO_SLOPE_PARTS), channel_dim=1)
        return x + mixed.view(batch, frames, channels, width)

    def gru(self, inputs, index, state):
        """Clamped-sigmoid GRU over inputs [B, T, I]; r gates the whole recurrent term (W_hn h + b_hn)."""
        name = f"gru{index + 1}"
        sequence_terms = F.linear(inputs, self.w(name + "_weightIh"), self.w(name + "_biasIh"))
        if self.input_terms is not None:
            self.input_terms.append(sequence_terms)
        if self.fused_kernels:
            outputs = fused.gru_sequence(sequence_terms, state.gru[index], self.w(name + "_weightHh"),
                                         self.w(name + "_biasHh"), CLAMPED_SIGMOID_FLOOR)
            state.gru[index] = outputs[:, -1]
            return outputs
        # Unbound once: slicing frame by frame would make the backward pass build a full-size
        # gradient per frame.
        input_terms = sequence_terms.unbind(1)
        h = state.gru[index]
        outputs = []
        for terms in input_terms:
            xr, xz, xn = terms.chunk(3, dim=-1)
            hr, hz, hn = F.linear(h, self.w(name + "_weightHh"), self.w(name + "_biasHh")).chunk(3, dim=-1)
            r = clamped_sigmoid(xr + hr)
            z = clamped_sigmoid(xz + hz)
            n = torch.tanh(xn + r * hn)
            h = (h - n) * z + n
            outputs.append(h)
        state.gru[index] = h
        return torch.stack(outputs, dim=1)

    def gain_curve_db(self, units):
        """GRU-3 units -> dB through the piecewise-linear gain curve, floored at -30 dB.

        The values are the engine's: a unit below 0 reads the first point, one above 1 the last.
        The gradient is that of the curve's end segments carried on beyond 0 and 1. With the
        curve's own gradient, a unit that left [0, 1] got none and could stay out for good: in a
        training run whose output froze to a constant, two thirds of the units sat below 0."""
        curve = self.w("gainCurve")
        # A unit that is no number (weights that overflow the network) reads the first point, as in the engine.
        read = torch.where(units > 0, torch.clamp(units, max=1.0), torch.zeros_like(units))
        units = read.detach() + torch.where(torch.isfinite(units), units - units.detach(), torch.zeros_like(units))
        position = units * (layout.GAIN_CURVE_POINTS - 1)
        index = torch.clamp(torch.floor(position), 0, layout.GAIN_CURVE_POINTS - 2).long()
        low = curve[index]
        gain = low + (curve[index + 1] - low) * (position - index.to(position.dtype))
        return 20.0 * torch.log10(torch.clamp(gain, min=GAIN_FLOOR))

    def encoder_layer(self, maps, layer):
        """Encoder layer's convolution (and, past the first, its two-slope unit): [B, T, C, W] -> [B, T, C', W']."""
        batch, frames = maps.shape[:2]
        cin, cout, width, stride = layout.ENCODER[layer]
        flat = F.conv1d(maps.reshape(batch * frames, cin, width), self.w(f"conv{layer}_weight"),
                        self.w("conv0_bias") if layer == 0 else None, stride=stride)
        if layer > 0 and self.fused_kernels:
            flat = fused.two_slope(flat, *(self.w(f"conv{layer}_{p}") for p in layout.TWO_SLOPE_PARTS))
        elif layer > 0:
            flat = two_slope(flat, *(self.w(f"conv{layer}_{p}") for p in layout.TWO_SLOPE_PARTS), channel_dim=1)
        return flat.view(batch, frames, cout, -1)

    def temporal_blocks(self, maps, layer, state):
        """The layer's temporal blocks, one after the other (none past layer 5)."""
        if layer < layout.BLOCK_LAYERS:
            for delay in layout.BLOCK_DELAYS:
                maps = self.temporal_block(maps, layer, delay, state)
        return maps

    def bottleneck(self, maps):
        """Last encoder maps [B, T, 128, 7] -> GRU-1's input [B, T, 192]; channel-major flattening
        without the middle position."""
        batch, frames = maps.shape[:2]
        kept = maps[..., list(layout.KEPT_POSITIONS)].reshape(batch, frames, layout.BOTTLENECK_IN)
        hidden = F.linear(kept, self.w("bottleneck_weight"))
        return two_slope(hidden, *(self.w(f"bottleneck_{p}") for p in layout.TWO_SLOPE_PARTS), channel_dim=-1)

    def encoder_maps(self, maps, state, layers):
        """The maps after the given encoder layers (each with its temporal blocks), in order."""
        for layer in layers:
            maps = self.temporal_blocks(self.encoder_layer(maps, layer), layer, state)
        return maps

    def encode(self, x, state):
        """Network input [B, T, 2, 513] -> GRU-1's input [B, T, 192]."""
        return self.bottleneck(self.encoder_maps(x, state, range(len(layout.ENCODER))))

    def recurrent(self, encoded, state):
        """GRU-1's input [B, T, 192] -> GRU-3's units [B, T, 128], what the gain curve reads."""
        hidden = self.gru(encoded, 0, state)
        hidden = self.gru(hidden, 1, state)
        return self.gru(F.linear(hidden, self.w("projection_weight")), 2, state)

    def units(self, x, state):
        """Network input [B, T, 2, 513] -> GRU-3's units [B, T, 128]."""
        return self.recurrent(self.encode(x, state), state)

    def head(self, units):
        """GRU-3's units -> band targets in dB (before the fade-in): gain curve, then output map."""
        return F.linear(self.gain_curve_db(units), self.w("outputMap"))

    def network(self, x, state):
        """Network input [B, T, 2, 513] -> band targets in dB [B, T, 128] (before the fade-in)."""
        return self.head(self.units(x, state))

    def forward(self, frames, state, level_decay):
        """Frames [B, T, N] -> result records [B, T, 128]: the faded band targets the engine applies."""
        targets = self.network(self.features(frames, state, level_decay), state)
        fades = [fade_in(state.frame_counter + t) for t in range(frames.shape[1])]
        state.frame_counter += frames.shape[1]
        return targets * torch.tensor(fades, dtype=targets.dtype, device=targets.device).view(1, -1, 1)


def analysis_frames(signal, frame_length, hop, dc_coefficient):
    """The frames the engine analyses for a mono signal, DC-blocked in single precision.

    Frame z ends with sample (z + 1) x hop - 1; samples before the start count as zero.
    """
    signal = np.asarray(signal, dtype=np.float32)
    blocked = np.empty_like(signal)
    previous_in = np.float32(0.0)
    previous_out = np.float32(0.0)
    r = np.float32(dc_coefficient)
    for i, x in enumerate(signal):
        previous_out = np.float32((np.float32(x - previous_in) + previous_out) * r)
        previous_in = x
        blocked[i] = previous_out
    padded = np.concatenate([np.zeros(frame_length, dtype=np.float32), blocked])
    count = len(signal) // hop
    return np.stack([padded[(z + 1) * hop: (z + 1) * hop + frame_length] for z in range(count)])
