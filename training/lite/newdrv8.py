"""Reading and writing Lite models ("NEWDRV8"): a 60-byte header, 16-byte rate entries, an
18-float parameter block, then the network weights and each rate's tables, all little-endian.
"""

import struct
from dataclasses import dataclass, field

import numpy as np

from common import precision

from . import tables as lite_tables

MAGIC = b"NEWDRV8\0"
VERSION = 2
HEADER_BYTES = 60
ENTRY_BYTES = 16
PARAMETER_FLOATS = 18
SHAPE_CHECKS = (64, 384, 128, 2, 6, 24, 25, 3)


def weight_layout():
    """(name, shape) of every network tensor, in file order."""
    layout = [("input_norm.gamma", (384,)), ("input_norm.beta", (384,)),
              ("input_dense.W", (128, 384)), ("input_dense.b", (128,))]
    for v in range(6):
        layout += [(f"block{v}.taps", (128, 3)), (f"block{v}.conv_bias", (128,)),
                   (f"block{v}.dense.W", (256, 128)), (f"block{v}.dense.b", (256,)),
                   (f"block{v}.norm.gamma", (128,)), (f"block{v}.norm.beta", (128,))]
    for layer in range(2):
        layout += [(f"lstm{layer}.W_ih", (512, 128)), (f"lstm{layer}.W_hh", (512, 128)),
                   (f"lstm{layer}.b_ih", (512,)), (f"lstm{layer}.b_hh", (512,))]
    layout += [("output_dense.W", (25, 128)), ("output_dense.b", (25,))]
    return layout


NETWORK_FLOATS = sum(int(np.prod(shape)) for _, shape in weight_layout())
assert NETWORK_FLOATS == 520217

# The matrices the engine multiplies frame after frame. Where all of them hold half-precision
# values, the engine keeps them in 16 bits and reads half the bytes per frame, with the same
# results to the bit; so the models the program carries store these matrices rounded to halves.
HALF_MATRICES = ("input_dense.W", "output_dense.W", *(f"block{v}.dense.W" for v in range(6)),
                 *(f"lstm{layer}.{part}" for layer in range(2) for part in ("W_ih", "W_hh")))


def with_half_matrices(weights, names=HALF_MATRICES):
    """A copy of weights (name -> array) with the named matrices rounded to halves."""
    return precision.with_half_matrices(weights, names)


@dataclass
class LiteParameters:
    block_delay_ms: tuple = (8.0, 16.0, 32.0, 64.0, 128.0, 256.0)
    context_ms: tuple = (100.0, 400.0, 1600.0)
    reserved_positive: float = 20.0
    reserved_float: float = 0.0
    norm_epsilon: float = 1.0e-5
    hop_ms: float = lite_tables.HOP_MS
    frame_ms: float = lite_tables.FRAME_MS
    fade_in_ms: float = 200.0
    max_frequency_hz: float = lite_tables.MAX_FREQUENCY_HZ
    frequency_range_hz: tuple = (60.0, 16000.0)

    def as_floats(self):
        return [*self.block_delay_ms, *self.context_ms, self.reserved_positive, self.reserved_float,
                self.norm_epsilon, self.hop_ms, self.frame_ms, self.fade_in_ms, self.max_frequency_hz,
                *self.frequency_range_hz]

    @staticmethod
    def from_floats(values):
        v = [float(x) for x in values]
        return LiteParameters(tuple(v[0:6]), tuple(v[6:9]), v[9], v[10], v[11], v[12], v[13], v[14], v[15],
                              (v[16], v[17]))


@dataclass
class FrameCounts:
    """A rate's millisecond parameters in frames, as the engine derives them."""
    fade_in: int
    block_delays: list = field(default_factory=list)
    context_lengths: list = field(default_factory=list)


def frame_counts(params, rate, hop):
    frames_per_ms = 1.0 / ((hop * 1000.0) / rate)
    return FrameCounts(
        max(lite_tables.rint(frames_per_ms * params.fade_in_ms), 0),
        [max(lite_tables.rint(frames_per_ms * ms), 1) for ms in params.block_delay_ms],
        [max(lite_tables.rint(frames_per_ms * ms), 2) for ms in params.context_ms])


@dataclass
class LiteModel:
    weights: dict  # name -> float array of the layout's shape
    parameters: LiteParameters
    rates: list  # of tables.RateTables


def _f32(values):
    return np.ascontiguousarray(np.asarray(values, dtype="<f4").ravel())


def write_model(model):
    """The model as bytes."""
    params = model.parameters.as_floats()
    assert len(params) == PARAMETER_FLOATS
    count_floats = NETWORK_FLOATS + sum(64 * t.bins + t.frame_length + 120 for t in model.rates)

    out = bytearray(MAGIC)
    out += struct.pack("<IIIIIIIiiii", VERSION, count_floats, len(model.rates), *SHAPE_CHECKS)
    out += bytes(8)
    for t in model.rates:
        out += struct.pack("<iiii", t.rate, t.frame_length, t.hop, t.bins)
    out += _f32(params).tobytes()
    for name, shape in weight_layout():
        values = np.asarray(model.weights[name])
        if values.shape != shape:
            raise ValueError(f"{name}: shape {values.shape}, expected {shape}")
        out += _f32(values).tobytes()
    for t in model.rates:
        out += _f32(t.filterbank).tobytes() + _f32(t.window).tobytes() + _f32(t.biquads).tobytes()
    assert len(out) == 132 + 16 * len(model.rates) + 4 * count_floats
    return bytes(out)


def read_model(data):
    """Parses a model written by write_model (structure only; the engine makes every check)."""
    if data[:8] != MAGIC:
        raise ValueError("not a Lite model")
    version, count_floats, count = struct.unpack_from("<III", data, 8)
    entries = [struct.unpack_from("<iiii", data, HEADER_BYTES + ENTRY_BYTES * i) for i in range(count)]
    offset = HEADER_BYTES + ENTRY_BYTES * count
    params = LiteParameters.from_floats(np.frombuffer(data, "<f4", PARAMETER_FLOATS, offset))
    offset += 4 * PARAMETER_FLOATS

    def take(n):
        nonlocal offset
        values = np.frombuffer(data, "<f4", n, offset).astype(np.float32)
        offset += 4 * n
        return values

    weights = {name: take(int(np.prod(shape))).reshape(shape) for name, shape in weight_layout()}
    rates = []
    for rate, n, hop, bins in entries:
        filterbank = take(64 * bins).reshape(64, bins)
        window = take(n)
        biquads = take(120).reshape(24, 5)
        rates.append(lite_tables.RateTables(rate, n, hop, bins, filterbank, window, biquads))
    if offset != len(data):
        raise ValueError("trailing bytes")
    return LiteModel(weights, params, rates)
